#!/usr/bin/env python3
"""Streams one demodulator over the binary protocol and prints its sample rate, R and phase.

    python3 demod_stream.py [--host 127.0.0.1] [--port 8005] [--device DEV1000]
                            [--demod 0] [--rate 1000] [--seconds 2] [--input N]
                            [--frequency HZ]

Sets the demodulator's stream to --rate samples per second and switches it on (with --input,
on that signal input; with --frequency, at that frequency of the oscillator it uses),
subscribes to DEMODS/n/SAMPLE, reads for --seconds and prints two lines:

    rate asked 1000.0 /s, taken 899.5 /s
    samples 1799  missing 0  skipped 1  rate 899.5 /s  R 0.707107 V  phase 0.000 deg  frequency 1000000.000 Hz

When it ends, also on Ctrl-C or an error, it writes back every setting it changed (ADCSELECT,
the oscillator's FREQ, RATE, ENABLE): a stream that was off is off again.

Samples from before its own settings are skipped (`skipped`): a stream that another client,
or an earlier run, left on at another rate or frequency keeps coming for a moment. A sample
counts from the first one that follows its predecessor by exactly one period of the rate the
instrument took and, with --frequency, carries the demodulation frequency set (so the very
first sample of a stream is skipped: nothing before it shows its spacing).

The rate is counted from the instrument's time stamps; `missing` counts the samples that the
gaps between them show were lost (a client too slow for the stream loses whole blocks). It
keeps no samples, only running sums: the count and the missing ones from every block's time
stamps, R and phase from fewer than 40 000 samples a second that it decodes (every n-th
sample of a stream faster than that, so that it keeps up with it; see binary_client.py). R and
phase are means over the samples from 20 of the demodulator's time constants after the first
that counts (its filter rings into a change of input or frequency); R = sqrt(X^2 + Y^2), phase
= the mean direction of atan2(Y, X) (the sample's own phase field is the reference
oscillator's phase, not the signal's).

Exits 0 when samples arrived at about the rate the instrument took, 1 otherwise (with the
reason on stderr), 130 on Ctrl-C. Standard library only; binary_client.py must lie next to it.
"""
import argparse
import math
import sys
import time

from binary_client import CLOCK_HZ, DEMOD_SAMPLE, BinaryClient, SettingsKeeper, wind_up

DECODED_PER_SECOND = 20000  # every n-th sample is decoded for R and phase above this rate
START_WAIT = 10.0  # seconds for the stream to show the settings


class StreamTally:
    """Running sums over the samples of a stream from the first that shows the settings."""

    def __init__(self, rate, frequency, settle=0.0):
        self.period = round(CLOCK_HZ / rate)  # clock periods between two samples
        self.frequency = frequency  # the demodulation frequency to wait for, or None
        # Clock periods after the first sample that counts before R and phase are taken: the
        # demodulator's filter rings into a change of input or frequency.
        self.settle = round(settle * CLOCK_HZ)
        self.step = max(1, int(rate // DECODED_PER_SECOND))
        self.previous = None  # time stamp of the last sample skipped
        self.skipped = 0
        self.first = self.last = None
        self.count = 0
        self.decoded = 0
        self.r_sum = self.sin_sum = self.cos_sum = 0.0
        self.last_frequency = float("nan")

    def _shows_settings(self, sample):
        return self.frequency is None or (
            abs(sample.frequency - self.frequency) <= 1e-6 * max(abs(self.frequency), 1.0))

    def _start(self, block, stamps):
        """Index of the first sample that shows the settings, or None."""
        for i in range(len(block)):
            previous = stamps[i - 1] if i > 0 else self.previous
            if (previous is not None and stamps[i] - previous == self.period
                    and self._shows_settings(block[i])):
                return i
            self.skipped += 1
        self.previous = stamps[-1]
        return None

    def add(self, block):
        stamps = block.timestamps
        start = 0
        if self.first is None:
            start = self._start(block, stamps)
            if start is None:
                return
            self.first = stamps[start]
        before = self.count
        self.count += len(block) - start
        self.last = stamps[-1]
        # Every step-th sample of the stream, counted from the first that counts.
        for i in range(start + (-before) % self.step, len(block), self.step):
            if stamps[i] - self.first < self.settle:
                continue  # the filter still rings into the settings made
            s = block[i]
            self.r_sum += s.r
            # The mean of unit vectors, so that phases near +-180 degrees do not cancel.
            self.sin_sum += math.sin(s.phase)
            self.cos_sum += math.cos(s.phase)
            self.last_frequency = s.frequency
            self.decoded += 1


def read(stream, path, tally, seconds):
    """Feeds the tally for `seconds` from the first sample that counts."""
    give_up = time.monotonic() + START_WAIT
    end = None
    for got, kind, values in stream.messages(START_WAIT + seconds):
        if kind == DEMOD_SAMPLE and got == path and len(values) > 0:
            tally.add(values)
            if end is None and tally.first is not None:
                end = time.monotonic() + seconds
        now = time.monotonic()
        if (end is not None and now >= end) or (end is None and now >= give_up):
            return


def report(args, rate, tally):
    """Prints the result; 0 when the samples came at about the rate taken, else 1."""
    if tally.count < 2 or tally.decoded == 0:
        print("demod_stream: %d samples in %.1f s (%d skipped as from before the settings,"
              " none after the filter settled in %.3f s)"
              % (tally.count, args.seconds, tally.skipped, tally.settle / CLOCK_HZ),
              file=sys.stderr)
        return 1
    span = (tally.last - tally.first) / CLOCK_HZ
    measured = (tally.count - 1) / span if span > 0 else float("inf")
    missing = round((tally.last - tally.first) / tally.period) + 1 - tally.count
    print("rate asked %.1f /s, taken %.1f /s" % (args.rate, rate))
    print("samples %d  missing %d  skipped %d  rate %.1f /s  R %.6f V  phase %.3f deg"
          "  frequency %.3f Hz"
          % (tally.count, missing, tally.skipped, measured, tally.r_sum / tally.decoded,
             math.degrees(math.atan2(tally.sin_sum, tally.cos_sum)), tally.last_frequency))
    if abs(measured - rate) > 0.05 * rate:
        print("demod_stream: asked for %.1f samples/s, got %.1f" % (rate, measured),
              file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8005)
    parser.add_argument("--device", default="DEV1000")
    parser.add_argument("--demod", type=int, default=0)
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--input", type=int, help="signal input to demodulate (ADCSELECT)")
    parser.add_argument("--frequency", type=float, help="oscillator frequency to set, Hz")
    args = parser.parse_args()
    if not args.rate > 0:
        parser.error("--rate must be above 0 (0 stops a stream)")

    device = "/" + args.device.upper()
    demod = "%s/DEMODS/%d" % (device, args.demod)
    control = stream = keeper = None
    status = 0
    try:
        control = BinaryClient(args.host, args.port)
        control.wait_for_device(args.device)
        keeper = SettingsKeeper(control)
        if args.input is not None:
            keeper.note(demod + "/ADCSELECT")
            control.set_int(demod + "/ADCSELECT", args.input)
        frequency = None
        if args.frequency is not None:
            osc = "%s/OSCS/%d/FREQ" % (device, control.get(demod + "/OSCSELECT"))
            keeper.note(osc)
            frequency = control.set_real(osc, args.frequency) * control.get(demod + "/HARMONIC")
        keeper.note(demod + "/RATE")
        keeper.note(demod + "/ENABLE")
        rate = control.set_real(demod + "/RATE", args.rate)  # the rate the instrument took
        settle = 20.0 * control.get(demod + "/TIMECONSTANT")
        control.set_int(demod + "/ENABLE", 1)
        # The stream on a connection of its own: the requests above and below never wait
        # behind its samples.
        stream = BinaryClient(args.host, args.port)
        stream.subscribe(demod + "/SAMPLE")
        tally = StreamTally(rate, frequency, settle)
        read(stream, demod + "/SAMPLE", tally, args.seconds)
        stream.close()  # ends the subscription
        stream = None
        status = report(args, rate, tally)
    except KeyboardInterrupt:
        print("demod_stream: interrupted", file=sys.stderr)
        status = 130
    except (OSError, LookupError) as failure:
        print("demod_stream: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        status = wind_up("demod_stream", status, keeper, stream, control)
    return status


if __name__ == "__main__":
    sys.exit(main())
