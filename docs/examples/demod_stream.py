#!/usr/bin/env python3
"""Streams one demodulator over the binary protocol and prints its sample rate, R and phase.

    python3 demod_stream.py [--host 127.0.0.1] [--port 8005] [--device DEV1000]
                            [--demod 0] [--rate 1000] [--seconds 2] [--input N]
                            [--frequency HZ]

Enables the demodulator's stream at --rate samples per second (with --input, on that signal
input; with --frequency, at that frequency of the oscillator it uses), subscribes to DEMODS/n/SAMPLE, reads for
--seconds and prints one line:

    samples 2000  missing 0  rate 1000.0 /s  R 0.707107 V  phase 0.000 deg  frequency 1000000.000 Hz

R and phase are the means over the samples read once the demodulator's filter has settled
(from 20 of its time constants after the first sample on: a change of input or frequency makes
the filter ring into the new value); R = sqrt(X^2 + Y^2), phase = atan2(Y, X)
(the sample's own phase field is the reference oscillator's phase, not the signal's).
The rate is counted from the instruments' time stamps; `missing` counts the samples that the
gaps between them show were lost (a client too slow for the stream loses whole blocks).
While it reads, it only keeps the blocks, so that it keeps up with fast streams (see
binary_client.py); it decodes the samples once the reading is done. Exits 0 when samples arrived at
about the rate asked for, 1 otherwise (with the reason on stderr). Standard library only;
binary_client.py must lie next to it.
"""
import argparse
import math
import sys

from binary_client import CLOCK_HZ, DEMOD_SAMPLE, BinaryClient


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

    demod = "/%s/DEMODS/%d" % (args.device.upper(), args.demod)
    try:
        client = BinaryClient(args.host, args.port)
        client.wait_for_device(args.device)
        if args.input is not None:
            client.set_int(demod + "/ADCSELECT", args.input)
        if args.frequency is not None:
            osc = client.get(demod + "/OSCSELECT")
            client.set_real("/%s/OSCS/%d/FREQ" % (args.device.upper(), osc), args.frequency)
        rate = client.set_real(demod + "/RATE", args.rate)  # the rate the instrument took
        settle = 20.0 * client.get(demod + "/TIMECONSTANT")
        client.set_int(demod + "/ENABLE", 1)
        client.subscribe(demod + "/SAMPLE")
        blocks = []
        for path, kind, values in client.messages(args.seconds):
            if kind == DEMOD_SAMPLE and path == demod + "/SAMPLE" and len(values) > 0:
                blocks.append(values)
        client.unsubscribe(demod + "/SAMPLE")
        client.close()
    except (OSError, LookupError) as failure:
        print("demod_stream: %s" % failure, file=sys.stderr)
        return 1

    count = sum(len(block) for block in blocks)
    if count < 2:
        print("demod_stream: %d samples in %.1f s" % (count, args.seconds), file=sys.stderr)
        return 1
    # Blocks can be lost to a slow client: the rate comes from the time stamps, not the count.
    first, last = blocks[0][0], blocks[-1][-1]
    span = last.seconds - first.seconds
    measured = (count - 1) / span if span > 0 else float("inf")
    # The samples between the first and the last that never arrived: a sample period is
    # CLOCK_HZ / rate clock periods (the rate the instrument took).
    period = CLOCK_HZ / rate
    missing = round((last.timestamp - first.timestamp) / period) + 1 - count
    r_sum = sin_sum = cos_sum = 0.0
    settled = 0
    for block in blocks:
        for s in block:
            if s.seconds - first.seconds < settle:
                continue  # the filter still rings into the settings made above
            settled += 1
            r_sum += s.r
            # The mean of unit vectors, so that phases near +-180 degrees do not cancel.
            sin_sum += math.sin(s.phase)
            cos_sum += math.cos(s.phase)
    print("rate asked %.1f /s, taken %.1f /s" % (args.rate, rate))
    if settled == 0:
        print("demod_stream: no sample after the filter settled (%.3f s); read longer" % settle,
              file=sys.stderr)
        return 1
    print("samples %d  missing %d  rate %.1f /s  R %.6f V  phase %.3f deg  frequency %.3f Hz"
          % (count, missing, measured, r_sum / settled,
             math.degrees(math.atan2(sin_sum, cos_sum)), last.frequency))
    if abs(measured - rate) > 0.05 * rate:
        print("demod_stream: asked for %.1f samples/s, got %.1f" % (rate, measured),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
