#!/usr/bin/env python3
"""Streams one demodulator over the binary protocol and prints its sample rate, R and phase.

    python3 demod_stream.py [--host 127.0.0.1] [--port 8005] [--device DEV1000]
                            [--demod 0] [--rate 1000] [--seconds 2] [--input N]
                            [--frequency HZ]

Enables the demodulator's stream at --rate samples per second (with --input, on that signal
input; with --frequency, at that frequency of the oscillator it uses), subscribes to DEMODS/n/SAMPLE, reads for
--seconds and prints one line:

    samples 2000  rate 1000.0 /s  R 0.707107 V  phase 0.000 deg  frequency 1000000.000 Hz

R and phase are the means over the samples read; R = sqrt(X^2 + Y^2), phase = atan2(Y, X)
(the sample's own phase field is the reference oscillator's phase, not the signal's).
The rate is counted from the instruments' time stamps. Exits 0 when samples arrived at
about the rate asked for, 1 otherwise (with the reason on stderr). Standard library only;
binary_client.py must lie next to it.
"""
import argparse
import math
import sys

from binary_client import DEMOD_SAMPLE, BinaryClient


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
        client.set_int(demod + "/ENABLE", 1)
        client.subscribe(demod + "/SAMPLE")
        samples = []
        for path, kind, values in client.messages(args.seconds):
            if kind == DEMOD_SAMPLE and path == demod + "/SAMPLE":
                samples.extend(values)
        client.unsubscribe(demod + "/SAMPLE")
        client.close()
    except (OSError, LookupError) as failure:
        print("demod_stream: %s" % failure, file=sys.stderr)
        return 1

    if len(samples) < 2:
        print("demod_stream: %d samples in %.1f s" % (len(samples), args.seconds),
              file=sys.stderr)
        return 1
    # Blocks can be lost to a slow client: the rate comes from the time stamps, not the count.
    span = samples[-1].seconds - samples[0].seconds
    measured = (len(samples) - 1) / span if span > 0 else float("inf")
    r = sum(s.r for s in samples) / len(samples)
    # The mean of unit vectors, so that phases near +-180 degrees do not cancel.
    phase = math.atan2(sum(math.sin(s.phase) for s in samples),
                       sum(math.cos(s.phase) for s in samples))
    print("rate asked %.1f /s, taken %.1f /s" % (args.rate, rate))
    print("samples %d  rate %.1f /s  R %.6f V  phase %.3f deg  frequency %.3f Hz"
          % (len(samples), measured, r, math.degrees(phase), samples[-1].frequency))
    if abs(measured - rate) > 0.05 * rate:
        print("demod_stream: asked for %.1f samples/s, got %.1f" % (rate, measured),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
