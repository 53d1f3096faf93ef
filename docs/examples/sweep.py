#!/usr/bin/env python3
"""Frequency sweep: steps an oscillator and records R and phase of a demodulator at each step.

    python3 sweep.py [--host 127.0.0.1] [--port 8005] [--device DEV1000] [--demod 0]
                     [--input N] --start HZ --stop HZ [--points 11] [--log]
                     [--timeconstant 0.001] [--order 4] [--settle N] [--average 0.05]
                     [--rate 2000]

Sets the demodulator's filter (--timeconstant of each stage, --order stages) and stream
(--rate), then sets its oscillator (DEMODS/n/OSCSELECT) to each frequency in turn; the
demodulator measures at that frequency times its HARMONIC (1..1023), which the script leaves
as it finds it. After each step the script waits until samples carry the new frequency, lets
--settle time constants of instrument time pass, then averages the samples of the next
--average seconds. How long the filter takes to settle depends on its order: by default the
script waits until a step has settled to within 0.1 % (6.9 time constants at order 1, 13.1 at
order 4, 19.6 at order 8). That is 0.1 % of the step at the filter's input, the change of what
the demodulator sees: a point far off a resonance measured right after the peak (or first,
with the oscillator on the peak before) still holds up to 0.1 % of the peak's signal, which
may be far more than its own. With 0.707 V rms at 1 MHz, order 8 and 1 ms, the point at
999 kHz after the one at 1 MHz reads 12 to 21 uV with the default (it differs from run to
run), 0.26 to 0.27 uV with --settle 29.2 (the simulator's test signal on input 1, a Release
build, 30 runs with and without eight busy programs beside it, alike:
bench/server/timing_figures.py --cases sweep). For such points give --settle yourself: 0.01 %
takes 9.2, 15.9 and 23.0 time constants at orders 1, 4 and 8; 1 ppm 13.8, 21.4 and 29.2.
It prints the filter as the instrument took it, then one line per point:

    # order 4  timeconstant 0.00100189 s  settle 0.0130947 s
    frequency_hz R_V phase_deg
    1000.000000 0.70710678 0.000

frequency_hz is the oscillator's frequency as the instrument took it (the demodulator's is
HARMONIC times that). R_V is the mean of R = sqrt(X^2 + Y^2) over the samples, in V rms: the
size of what passes the demodulator's filter at that frequency, also for a signal that does
not follow the oscillator. phase_deg is the phase of the mean of X + jY, atan2(Y, X) in
degrees: the signal's phase against the demodulator's reference while the signal keeps step
with the oscillator (one driven from it, such as signal output 0 or a device under test). A
signal at another frequency turns against the reference at the difference, so its phase
changes from sample to sample and the printed value means nothing.

When it ends, also on Ctrl-C or an error, it writes back every setting it changed
(ADCSELECT, TIMECONSTANT, ORDER, RATE, ENABLE and the oscillator's FREQ).

Exits 0 when every point was measured, 1 otherwise (with the reason on stderr), 130 on
Ctrl-C. Standard library only; binary_client.py must lie next to it.
"""
import argparse
import cmath
import math
import sys
import time

from binary_client import DEMOD_SAMPLE, BinaryClient, SettingsKeeper, wind_up

SETTLED_WITHIN = 1e-3  # the part of a step the filter may still owe


def settle_time_constants(order):
    """Time constants after which a step through `order` equal first-order stages has come
    within SETTLED_WITHIN of its end: the least x with e^-x (1 + x + ... + x^(order-1) /
    (order-1)!) <= SETTLED_WITHIN."""
    x = 0.0
    while True:
        term, owed = 1.0, 0.0
        for k in range(order):
            owed += term
            term *= x / (k + 1)
        if math.exp(-x) * owed <= SETTLED_WITHIN:
            return x
        x += 0.01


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
    parser.add_argument("--order", type=int, default=4, help="filter order, 1..8")
    parser.add_argument("--settle", type=float,
                        help="time constants (default: settled to 0.1 %% of the step at the "
                             "filter's input, at the order; more for points far below the "
                             "one before)")
    parser.add_argument("--average", type=float, default=0.05, help="seconds")
    parser.add_argument("--rate", type=float, default=2000.0, help="samples per second")
    args = parser.parse_args()

    device = "/" + args.device.upper()
    demod = "%s/DEMODS/%d" % (device, args.demod)
    client = keeper = None
    status = 0
    try:
        client = BinaryClient(args.host, args.port)
        client.wait_for_device(args.device)
        keeper = SettingsKeeper(client)
        for name in ("ADCSELECT", "TIMECONSTANT", "ORDER", "RATE", "ENABLE"):
            keeper.note("%s/%s" % (demod, name))  # RATE before ENABLE: see SettingsKeeper
        osc = "%s/OSCS/%d/FREQ" % (device, client.get(demod + "/OSCSELECT"))
        keeper.note(osc)
        if args.input is not None:
            client.set_int(demod + "/ADCSELECT", args.input)
        harmonic = client.get(demod + "/HARMONIC")
        # As the filter took them: the time constant lies on a grid, the order is limited.
        tc = client.set_real(demod + "/TIMECONSTANT", args.timeconstant)
        order = client.set_int(demod + "/ORDER", args.order)
        settle = (args.settle if args.settle is not None else settle_time_constants(order)) * tc
        client.set_real(demod + "/RATE", args.rate)
        client.set_int(demod + "/ENABLE", 1)
        client.subscribe(demod + "/SAMPLE")
        print("# order %d  timeconstant %.6g s  settle %.6g s" % (order, tc, settle))
        print("frequency_hz R_V phase_deg")
        for f in frequencies(args.start, args.stop, args.points, args.log):
            taken = client.set_real(osc, f)
            r, z = measure(client, demod + "/SAMPLE", taken * harmonic, settle, args.average,
                           timeout=10.0 + settle + args.average)
            print("%.6f %.8f %.3f" % (taken, r, math.degrees(cmath.phase(z))), flush=True)
    except KeyboardInterrupt:
        print("sweep: interrupted", file=sys.stderr)
        status = 130
    except (OSError, LookupError) as failure:
        print("sweep: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        status = wind_up("sweep", status, keeper, client)
    return status

if __name__ == "__main__":
    sys.exit(main())
