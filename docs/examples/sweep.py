#!/usr/bin/env python3
"""Frequency sweep: steps an oscillator and records R and phase of a demodulator at each step.

    python3 sweep.py [--host 127.0.0.1] [--port 8005] [--device DEV1000] [--demod 0]
                     [--input N] --start HZ --stop HZ [--points 11] [--log]
                     [--timeconstant 0.001] [--settle 10] [--average 0.05]

The demodulator's oscillator (DEMODS/n/OSCSELECT) is set to each frequency in turn. After
each step the script waits until samples carry the new frequency, lets --settle time
constants of instrument time pass (the filter settles), then averages the samples of the
next --average seconds. It prints one line per point:

    frequency_hz R_V phase_deg
    1000.000000 0.70710678 0.000

R_V is the mean of R = sqrt(X^2 + Y^2) over the samples, in V rms: the size of what passes
the demodulator's filter at that frequency, also for a signal that does not follow the
oscillator. phase_deg is the phase of the mean of X + jY, atan2(Y, X) in degrees: the
signal's phase against the demodulator's reference while the signal keeps step with the
oscillator (one driven from it, such as signal output 0 or a device under test). A signal
at another frequency turns against the reference at the difference, so its phase changes
from sample to sample and the printed value means nothing.

Exits 0 when every point was measured, 1 otherwise (with the reason on stderr). Standard
library only; binary_client.py must lie next to it.
"""
import argparse
import cmath
import math
import sys
import time

from binary_client import DEMOD_SAMPLE, BinaryClient


def frequencies(start, stop, points, logarithmic):
    if points == 1:
        return [start]
    if logarithmic:
        ratio = (stop / start) ** (1.0 / (points - 1))
        return [start * ratio ** k for k in range(points)]
    return [start + (stop - start) * k / (points - 1) for k in range(points)]


def measure(client, path, frequency, settle, average, timeout):
    """Mean R and mean X + jY of the samples taken `settle` to `settle` + `average` seconds of
    instrument time after the first sample at `frequency`."""
    first = None
    r_total, z_total, count = 0.0, 0j, 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for got, kind, values in client.messages(0.1):
            if kind != DEMOD_SAMPLE or got != path:
                continue
            for s in values:
                if abs(s.frequency - frequency) > 1e-6 * max(frequency, 1.0):
                    continue  # still the previous step
                if first is None:
                    first = s.seconds
                age = s.seconds - first
                if settle <= age < settle + average:
                    # R per sample: off the signal's frequency X + jY turns at the
                    # offset, and its mean shrinks towards 0 however large R is.
                    z = complex(s.x, s.y)
                    r_total += abs(z)
                    z_total += z
                    count += 1
                elif age >= settle + average and count:
                    return r_total / count, z_total / count
    raise TimeoutError("no settled samples at %.6f Hz within %.0f s" % (frequency, timeout))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8005)
    parser.add_argument("--device", default="DEV1000")
    parser.add_argument("--demod", type=int, default=0)
    parser.add_argument("--input", type=int, help="signal input to demodulate (ADCSELECT)")
    parser.add_argument("--start", type=float, required=True)
    parser.add_argument("--stop", type=float, required=True)
    parser.add_argument("--points", type=int, default=11)
    parser.add_argument("--log", action="store_true", help="logarithmic steps")
    parser.add_argument("--timeconstant", type=float, default=0.001, help="seconds")
    parser.add_argument("--settle", type=float, default=10.0, help="time constants")
    parser.add_argument("--average", type=float, default=0.05, help="seconds")
    parser.add_argument("--rate", type=float, default=2000.0, help="samples per second")
    args = parser.parse_args()

    device = "/" + args.device.upper()
    demod = "%s/DEMODS/%d" % (device, args.demod)
    try:
        client = BinaryClient(args.host, args.port)
        client.wait_for_device(args.device)
        if args.input is not None:
            client.set_int(demod + "/ADCSELECT", args.input)
        osc = client.get(demod + "/OSCSELECT")
        harmonic = client.get(demod + "/HARMONIC")
        tc = client.set_real(demod + "/TIMECONSTANT", args.timeconstant)  # as the filter took it
        client.set_real(demod + "/RATE", args.rate)
        client.set_int(demod + "/ENABLE", 1)
        client.subscribe(demod + "/SAMPLE")
        print("frequency_hz R_V phase_deg")
        for f in frequencies(args.start, args.stop, args.points, args.log):
            taken = client.set_real("%s/OSCS/%d/FREQ" % (device, osc), f)
            r, z = measure(client, demod + "/SAMPLE", taken * harmonic, args.settle * tc,
                           args.average, timeout=10.0 + args.settle * tc + args.average)
            print("%.6f %.8f %.3f" % (taken, r, math.degrees(cmath.phase(z))), flush=True)
        client.unsubscribe(demod + "/SAMPLE")
        client.close()
    except (OSError, LookupError) as failure:
        print("sweep: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
