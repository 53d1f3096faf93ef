#!/usr/bin/env python3
"""Reads the impedance of the device under test on impedance channel 0 (binary protocol).

    python3 impedance.py [--host 127.0.0.1] [--port 8005] [--device DEV1000] [--channel 0]
                         [--frequency 1000] [--rate 200] [--seconds 3]
                         [--expect-ohm OHM [--tolerance 0.03]]
                         [--expect-phase DEG] [--phase-tolerance 1]

Sets the channel's frequency, its demodulators' rate and the model "R parallel C" (MODEL 0),
sets the drive's mixer channel to a sine wave, enables the channel, subscribes to
IMPS/n/SAMPLE and waits for the first record (none come while the automatic input ranges
step and the amplifier settles), then reads for --seconds. The first half of that time lets
the ranges and the bandwidth settle; the records of the second half are averaged:

    records 300  |Z| 846.7 Ohm  phase -32.14 deg  R 1000.0 Ohm  C 1.000e-07 F  f 1000.000 Hz  flags 0x0 (none)

With the simulator, start it with a device under test, for example
VERODOVE_SIM_ARGS='--dut R=1k||C=100n' bash scripts/run.sh
(--expect-ohm 846.7 --expect-phase -32.14 then holds).

Enabling the channel sets up the instrument for it: its two demodulators (input, oscillator,
filter, rate, stream on), the oscillator's frequency, signal output 0 (range, amplitude, on),
the signal inputs (range, coupling; the voltage input differential) and the gains of a
transimpedance amplifier on accessory port 0; the automatic ranges and bandwidth then move
some of them while it runs. When the script ends, also on Ctrl-C or an error, it switches the
channel off and writes back all of these, the drive's wave form and the channel's own
settings it changed.

The reading is printed, and followed by a warning (exit status 1) when the averaged records
cannot be trusted: fewer than ten of them (the ranges kept stepping), any of them flagged
with a flag that doubts it (every flag of docs/clients.md but the two that say a
calibration was applied: an overload, an unknown overload, an underflow, a suppressed part,
an unreliable quantity, open terminals), any at another frequency, records that differ from
their mean by more than 1 % (the channel had not settled), or a phase beyond +-90 degrees
(by more than --phase-tolerance): a passive device has no negative resistance, so Z has
turned its sign (an inverted input). With --expect-ohm it also warns when |Z| is not within
--tolerance of it; with --expect-phase, when the phase is more than --phase-tolerance
degrees from it. Exits 0 when records arrived and none of that holds, 1 otherwise, 130 on
Ctrl-C. Standard library only; binary_client.py must lie next to it.
"""
import argparse
import cmath
import math
import sys

from binary_client import IMPEDANCE_SAMPLE, BinaryClient, SettingsKeeper, wind_up

FLAG_NAMES = {
    0x1: "internal calibration",
    0x2: "user calibration",
    0x10: "voltage overload",
    0x20: "current overload",
    0x40: "voltage underflow",
    0x80: "current underflow",
    0x100: "overload unknown",
    0x200: "drive changing",
    0x1000: "suppression (R small against X)",
    0x2000: "suppression (X small against R)",
    0x10000: "first quantity unreliable",
    0x20000: "second quantity unreliable",
    0x1000000: "open terminals",
}


def describe(flags):
    names = [name for bit, name in FLAG_NAMES.items() if flags & bit]
    return ", ".join(names) if names else "none"


def note_what_the_channel_sets(client, keeper, device, imps):
    """Notes what enabling channel `imps` and running it changes, in the order to write it
    back: the channel's switch first (off, it leaves the instrument alone), then the
    instrument's settings, then the channel's own (written back while it is off, they are
    only kept). Returns the drive's mixer channel node, whose wave form the script sets."""
    keeper.note(imps + "/ENABLE")
    demods = [client.get(imps + "/CURRENT/DEMODSELECT"), client.get(imps + "/VOLTAGE/DEMODSELECT")]
    inputs = [client.get(imps + "/CURRENT/INPUTSELECT"), client.get(imps + "/VOLTAGE/INPUTSELECT")]
    output = "%s/SIGOUTS/%d" % (device, client.get(imps + "/OUTPUT/SELECT"))
    channel = client.get(imps + "/OUTPUT/DEMOD")  # the output's mixer channel
    for demod in demods:
        # RATE before ENABLE: see SettingsKeeper.
        for name in ("ADCSELECT", "OSCSELECT", "HARMONIC", "PHASESHIFT", "ORDER",
                     "TIMECONSTANT", "SINC", "RATE", "ENABLE"):
            keeper.note("%s/DEMODS/%d/%s" % (device, demod, name))
    keeper.note("%s/OSCS/%d/FREQ" % (device, client.get(imps + "/DEMOD/OSCSELECT")))
    for name in ("RANGE", "OFFSET", "AMPLITUDES/%d" % channel, "ENABLES/%d" % channel,
                 "WAVEFORMS/%d" % channel, "ON"):
        keeper.note("%s/%s" % (output, name))
    for sigin in inputs:
        for name in ("AC", "IMP50", "DIFF", "RANGE"):  # AC moves RANGE: AC first
            keeper.note("%s/SIGINS/%d/%s" % (device, sigin, name))
    amplifier = device + "/XPORTS/0/TAMP"
    if client.get(amplifier + "/AVAILABLE"):  # without one its settings take no write
        for name in ("CURRENTGAIN", "VOLTAGEGAIN", "OFFSET"):
            keeper.note("%s/0/%s" % (amplifier, name))
    for name in ("FREQ", "DEMOD/RATE", "DEMOD/TIMECONSTANT", "MODEL", "CURRENT/RANGE",
                 "VOLTAGE/RANGE", "OUTPUT/AMPLITUDE"):
        keeper.note("%s/%s" % (imps, name))
    return "%s/WAVEFORMS/%d" % (output, channel)


# Flags that say a record's value may be wrong: all of FLAG_NAMES but the two calibrations,
# which only say what was applied.
DOUBT = sum(FLAG_NAMES) & ~(0x1 | 0x2)
# Fewer averaged records than this, or records that differ from their mean by more than
# SPREAD of it, mean the channel did not hold still while it was read.
FEWEST = 10
SPREAD = 0.01


def doubts(settled, frequency, phase_tolerance):
    """Why the averaged records may not give the device's impedance (empty: they do)."""
    why = []
    if len(settled) < FEWEST:
        why.append("only %d records in the second half (the ranges kept changing)" % len(settled))
    flagged = [r for r in settled if r.flags & DOUBT]
    if flagged:
        flags = 0
        for r in flagged:
            flags |= r.flags
        why.append("%d of %d records flagged: %s" % (len(flagged), len(settled),
                                                     describe(flags & DOUBT)))
    elsewhere = [r for r in settled if abs(r.frequency - frequency) > 1e-6 * frequency]
    if elsewhere:
        why.append("%d records at %.3f Hz, asked for %.3f Hz"
                   % (len(elsewhere), elsewhere[-1].frequency, frequency))
    z = sum(r.z for r in settled) / len(settled)
    spread = max(abs(r.z - z) for r in settled) / abs(z) if z else float("inf")
    if spread > SPREAD:
        why.append("the records differ from their mean by up to %.1f %%" % (100 * spread))
    phase = math.degrees(cmath.phase(z))
    if abs(phase) > 90 + phase_tolerance:
        why.append("the phase %.2f deg lies beyond +-90 deg: a negative resistance, so Z has "
                   "turned its sign (an input inverted?)" % phase)
    return why


def unexpected(z, args):
    """Where the mean impedance `z` is not what --expect-ohm and --expect-phase say."""
    why = []
    phase = math.degrees(cmath.phase(z))
    expect = args.expect_ohm
    if expect is not None and abs(abs(z) - expect) > args.tolerance * expect:
        why.append("|Z| %.4g Ohm is not within %.0f %% of %.4g Ohm"
                   % (abs(z), 100 * args.tolerance, expect))
    if args.expect_phase is not None:
        off = (phase - args.expect_phase + 180) % 360 - 180
        if abs(off) > args.phase_tolerance:
            why.append("the phase %.2f deg is %.2f deg from %.2f deg"
                       % (phase, off, args.expect_phase))
    return why


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8005)
    parser.add_argument("--device", default="DEV1000")
    parser.add_argument("--channel", type=int, default=0)
    parser.add_argument("--frequency", type=float, default=1000.0)
    parser.add_argument("--rate", type=float, default=200.0, help="records per second")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--timeout", type=float, default=30.0, help="for the first record")
    parser.add_argument("--expect-ohm", type=float, help="|Z| the reading must give")
    parser.add_argument("--tolerance", type=float, default=0.03, help="share of --expect-ohm")
    parser.add_argument("--expect-phase", type=float, help="phase of Z (degrees) the reading "
                        "must give")
    parser.add_argument("--phase-tolerance", type=float, default=1.0, help="degrees")
    args = parser.parse_args()

    device = "/" + args.device.upper()
    imps = "%s/IMPS/%d" % (device, args.channel)
    client = keeper = None
    records = []
    status = 0
    try:
        client = BinaryClient(args.host, args.port)
        client.wait_for_device(args.device)
        keeper = SettingsKeeper(client)
        waveform = note_what_the_channel_sets(client, keeper, device, imps)
        # The reading takes the drive for a sine: a square wave's edges drive current spikes
        # through a capacitance that clip the current input.
        client.set_int(waveform, 0)
        frequency = client.set_real(imps + "/FREQ", args.frequency)
        client.set_real(imps + "/DEMOD/RATE", args.rate)
        client.set_int(imps + "/MODEL", 0)  # param0 = parallel R, param1 = parallel C
        client.set_int(imps + "/ENABLE", 1)
        client.subscribe(imps + "/SAMPLE")
        # The first record, then --seconds of them.
        for first, wait in ((True, args.timeout), (False, args.seconds)):
            for path, kind, values in client.messages(wait):
                if kind == IMPEDANCE_SAMPLE and path == imps + "/SAMPLE":
                    records.extend(values)
                    if first:
                        break
            if not records:
                break
    except KeyboardInterrupt:
        print("impedance: interrupted", file=sys.stderr)
        status = 130
    except (OSError, LookupError) as failure:
        print("impedance: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        status = wind_up("impedance", status, keeper, client)
    if status:
        return status

    if not records:
        print("impedance: no impedance record within %.1f s" % args.timeout, file=sys.stderr)
        return 1
    start = records[0].timestamp + (records[-1].timestamp - records[0].timestamp) // 2
    settled = [r for r in records if r.timestamp >= start]
    z = sum(r.z for r in settled) / len(settled)
    last = settled[-1]
    print("records %d  |Z| %.4g Ohm  phase %.2f deg  R %.4g Ohm  C %.4g F  f %.3f Hz  "
          "flags 0x%x (%s)" % (len(settled), abs(z), math.degrees(cmath.phase(z)),
                               last.param0, last.param1, last.frequency, last.flags,
                               describe(last.flags)))
    why = doubts(settled, frequency, args.phase_tolerance)
    if why:
        print("impedance: the reading above may be wrong: %s" % "; ".join(why), file=sys.stderr)
    off = unexpected(z, args)
    if off:
        print("impedance: the reading above is not what was expected: %s" % "; ".join(off),
              file=sys.stderr)
    return 1 if why or off else 0


if __name__ == "__main__":
    sys.exit(main())
