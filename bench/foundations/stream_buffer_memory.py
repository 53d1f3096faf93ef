#!/usr/bin/env python3
"""What running streams cost the server: resident memory and CPU with N instruments of M
demodulator streams each, before any client and beside one lagging reader, build against build.

    python3 stream_buffer_memory.py --build BUILD [--build OTHER ...] [--cases grid,slowdown]
                                    [--instruments 1,3,12] [--streams 1,3,6]
                                    [--rates low,middle,full] [--budgets 16,0]
                                    [--most-msa 12] [--settle 3] [--seconds 5] [--runs N]

BUILD is a build folder holding src/app/veRodove and src/app/veRodoveSim (a Release build). For
each case, variant and run it starts the simulated instruments and the server of each build in
turn (interleaved: build A, build B, build A, ...), each in a folder of its own on a free port
(the rig of stream_memory_load.py), and prints one line of figures per run, ending with the
load average (1 min) at the run's end.

The cases (--cases takes their names; default both):
  grid      For each number of instruments, of streams per instrument (demodulators 0 to M-1)
            and rate (low 28.8 kSa/s, middle 230 kSa/s, full 1.84 MSa/s; configurations of more
            than --most-msa MSa/s in all are left out: the simulated instruments cannot make
            them) and each budget (VERODOVE_SESSION_MEMORY, MiB; 0 the server's default): the
            streams run --settle s, then idle_MiB, the server's resident memory with no client,
            and idle_cores, its CPU over --seconds; then a binary client subscribes to the
            first stream and reads 300 kB/s (it falls behind at every rate) for --seconds:
            lag_MiB, the server's peak resident memory meanwhile (sampled every 20 ms), and
            lag_cores. dev_drop: samples the instruments dropped (the server took them late).
  slowdown  One instrument, demodulators 0-5 at the full rate for --seconds (full_MiB), then at
            28.8 kSa/s for 6 s (slow_MiB: what the fast rate made resident given back once the
            streams' laps have shrunk, some 4 s on), then stopped for 6 s (stopped_MiB).

Example (the last landed main and this build, interleaved):
    python3 bench/foundations/stream_buffer_memory.py --build /work/base/build/release \\
        --build build/release --cases grid --instruments 1,3 --streams 1,6 --rates low,full

Standard library only; uses bench/server/stream_memory_load.py.
"""
import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
from load_clients import BinaryClient, status_kib  # noqa: E402
from stream_memory_load import (SERIAL, Crowd, Member, Rig, load_average, run_cases,  # noqa: E402
                                sample_path)

RATES = {"low": 7296, "middle": 912, "full": 114}  # clock periods between samples
LAGGING_BYTES_PER_S = 300e3


def rate_of(period):
    return 210e6 / period


def mib(kib):
    return round(kib / 1024.0, 1)


def case_grid(build, variant, args):
    instruments, streams, rate, budget = variant
    period = RATES[rate]
    rig = Rig(build, budget, instruments,
              [(i, d, period) for i in range(instruments) for d in range(streams)])
    try:
        time.sleep(args.settle)
        rig.start_measuring()
        time.sleep(args.seconds)
        out = dict(idle_MiB=mib(status_kib(rig.pid, "VmRSS")),
                   idle_cores=round(rig.server_cores(), 2))
        rig.peak_growth_mib()
        rig.start_measuring()
        crowd = Crowd(rig.port, [Member("binary", "rate", sample_path(0, 0),
                                        rate=LAGGING_BYTES_PER_S)], args.seconds)
        crowd.start()
        crowd.go()
        got = crowd.results()["got"]
        out.update(lag_MiB=round(rig.before / 1024.0 + rig.peak_growth_mib(), 1),
                   lag_cores=round(rig.server_cores(), 2),
                   reader_kBps=round(got / args.seconds / 1e3), dev_drop=rig.device_drops())
        return out
    finally:
        rig.stop()


def set_streams(rig, period, enable):
    client = BinaryClient(port=rig.port, timeout=10)
    for d in range(6):
        base = "/dev%d/demods/%d/" % (SERIAL, d)
        if enable:
            client.set_real(base + "rate", rate_of(period))
        client.set_int(base + "enable", 1 if enable else 0)
    client.close()


def case_slowdown(build, variant, args):
    rig = Rig(build, 0, 1, [(0, d, RATES["full"]) for d in range(6)])
    try:
        time.sleep(args.seconds)
        out = dict(full_MiB=mib(status_kib(rig.pid, "VmRSS")))
        set_streams(rig, RATES["low"], True)
        time.sleep(6)
        out["slow_MiB"] = mib(status_kib(rig.pid, "VmRSS"))
        set_streams(rig, RATES["low"], False)
        time.sleep(6)
        out["stopped_MiB"] = mib(status_kib(rig.pid, "VmRSS"))
        out["dev_drop"] = rig.device_drops()
        return out
    finally:
        rig.stop()


CASES = {"grid": case_grid, "slowdown": case_slowdown}


def variants(case, args):
    """(label, variant) of each run of `case`."""
    if case == "grid":
        return [("%d instruments x %d streams %s budget %s" % (n, m, r, b or "default"),
                 (n, m, r, b))
                for n in args.instruments for m in args.streams for r in args.rates
                for b in args.budgets if n * m * rate_of(RATES[r]) / 1e6 <= args.most_msa]
    return [("", None)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--runs", type=int, default=1, help="runs of each case and variant")
    parser.add_argument("--instruments", default="1,3,12")
    parser.add_argument("--streams", default="1,3,6", help="streams per instrument")
    parser.add_argument("--rates", default="low,middle,full")
    parser.add_argument("--budgets", default="16,0", help="MiB; 0: the server's default")
    parser.add_argument("--most-msa", type=float, default=12.0,
                        help="leaves out configurations of more MSa/s in all")
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    args.instruments = [int(n) for n in args.instruments.split(",")]
    args.streams = [int(n) for n in args.streams.split(",")]
    args.rates = args.rates.split(",")
    args.budgets = [int(n) for n in args.budgets.split(",")]
    run_cases(CASES, variants, args, fmt=str, extra=lambda: {"load": load_average()})


if __name__ == "__main__":
    main()
