#!/usr/bin/env python3
"""Stream data against the sessions' memory budget: lagging, silent, slow and resetting clients
of demodulator streams, with a Release server and the simulated instrument.

    python3 stream_memory_load.py --build BUILD [--build OTHER ...] [--cases NAME,...]
                                  [--runs N] [--seconds 20] [--steady-seconds 120]
                                  [--budget 16] [--streams 1,2,6,18] [--rates 4096,300000]
                                  [--kinds ascii,binary,mixed] [--every 0.9,0.5]
                                  [--crowds idle300,silent300,bursty16,readstop16,pace60]
                                  [--greet-rates full,460k] [--comers 300] [--hold 0.5,2.5]
                                  [--slow-rate 4096]

BUILD is a build folder holding src/app/veRodove and src/app/veRodoveSim (a Release build:
-DCMAKE_BUILD_TYPE=Release). For each case, variant and run it starts the simulator and the
server of each build in turn (interleaved: build A, build B, build A, ...), each in a folder
of its own on a free port, and prints one line of figures per run. Every line ends with the
cores the server used, the simulated instruments' own dropped samples (dev_drop: samples the
server took too late for the instrument to keep, not the server's loss), the load average
(1 min) at the run's end and the run's wall time. Every case but pause and giveback/nobody
runs with VERODOVE_SESSION_MEMORY=--budget (16 MiB); those two run at the server's default
budget.

A client counts as ended when the server has closed its connection: the server's end of it has
left ESTABLISHED (from /proc/net/tcp), or the client has read its end. A client that does not
read would not see the end itself: the server's side of the close waits behind the data still
queued for it.

The cases (--cases takes their names; default all):
  lagging     1, 2, 6 or 18 streams (demodulators 0-2 of each instrument at 460 kSa/s, as many
              instruments as that takes), one slow reader on each, at 4 KiB/s or 300 KB/s;
              all ASCII, all binary, or mixed (binary and ASCII by stream, and the same for
              the non-readers); the 18-stream runs add 50 clients that subscribe (one stream
              each, in turn) and never read. --seconds long. Figures: peak_MiB, the growth of
              the server's peak resident memory over its resident memory before the clients
              came (the bound to judge it by: the budget + slack, 32 MiB, plus the fixed
              charges); logged_use_MiB, the highest budget use the server logged ("used up (N
              of M MiB)"), and use_lines, how many such lines; sessions and refused; ended,
              the clients whose connection the server closed, and terminated, its "forcibly
              terminated" lines; reader_kBps, what a slow reader read on average.
  nonreaders  Three clients subscribe to one full-rate stream (1.84 MSa/s) and never read:
              ASCII, binary and throttled binary ("proto bin 0"). --seconds long. Figures:
              when each was ended (s after they came; - if not), the budget use in the
              server's lines ("used up (N of M MiB)", in order), peak_MiB.
  takers      16 binary clients take 64 KiB of a full-rate stream every 0.9 s or 0.5 s
              (--every), beside a fast binary reader of it. --seconds long. Figures: ended of
              the 16 (and the server's "forcibly terminated" lines); the takes, while their
              session lived, that returned a whole 64 KiB (whole_takes) or less
              (short_takes); the fast reader's lost samples in that time.
  steady      300 binary clients read a full-rate stream at 300 KB/s each, beside a fast
              reader, for --steady-seconds. Figures: connected and refused, ended, what a
              reader read on average (read_kBps), the fast reader's lost samples, peak_MiB.
  pause       At the default budget, a full-rate binary reader reads 3 s, stops reading for
              1 s, then reads 4 s more: the samples it lost (in all and after the pause), and
              where (gaps: seconds after subscribing, samples missing).
  resets      20 clients each connect, subscribe to a full-rate stream (ASCII and binary in
              turn), read for 50 ms and reset the connection (SO_LINGER 0), again and again
              for --seconds. Figures: connections tried, the share refused ("Connection
              refused" greeting) and those that failed otherwise; the server's log lines in
              that time, in all (log_lines, log_kB) and by kind: read_error ("READ ERROR"),
              terminated ("forcibly terminated"), fifo ("Session write FIFO"), no_memory ("No
              memory"), used_up ("used up ("), summed (" in the last ") and other.
  crowds      A fast binary reader of a full-rate stream subscribes first, and a second
              binary client connects; then a crowd comes: 300 idle connections (idle300), 300
              binary subscribers that never read (silent300), 16 bursty readers (as fast as
              they can for 100 ms between pauses of 0.3, 0.6 and 1 s; bursty16), 16 readers
              that read 1 s as fast as they can and then stop (readstop16), or 2 readers at
              60 % of the stream's pace (pace60). 4 s after the crowd is in, the second
              client subscribes and reads 5 s (the late reader); the fast reader reads on
              until 10 s after the crowd came. Figures: the crowd's connections and refused,
              ended; the fast reader's lost samples from the crowd's arrival on; the late
              reader's share of those 5 s of the stream (samples got / 5 s of samples), its
              lost samples, and the delays of its subscription's answer and its first sample
              after its request (ms).
  greetings   Three instruments stream demodulators 0-2 each (nine streams, at the full rate
              or 460 kSa/s: --greet-rates), each with a fast binary reader and a slow one
              (4 KiB/s, or --slow-rate bytes/s); then --comers ASCII clients come and go for --seconds: each connects,
              waits for its greeting, subscribes to one of the nine streams, reads nothing
              for a time drawn from --hold (seconds, from and to) and closes, again and again.
              Figures: greetings, and their delay from the connect to the greeting's end
              (greet_p50_ms, greet_p99_ms, greet_max_ms; a refusal's line counts as its
              greeting), refused, failed (no line: closed, or none within 30 s); tree_timeouts,
              the server's "Can't get exclusive access to the tree within timeout" lines;
              overflow, its "Can't write to tree -> OVERFLOW" lines; throttled, the blocks
              its device loops dropped for a full stream buffer ("throttle device loop", each
              summed line counted by its count), throttle_lines, the lines that told them, and
              log_kB, what the server wrote to its console in that time; fast_lost, the
              samples the fast readers lost while the clients came and went (all nine
              together).
  giveback    Three instruments stream demodulators 0-5 each at the full rate for 8 s, with
              nobody on them (nobody) or with a binary client on each instrument subscribed to
              its six streams that never reads (silent; --budget); then every stream is stopped
              and every client closed. Figures: the server's resident memory (MiB) when idle
              before, at the end of the 8 s, and 1, 2, 4, 8 and 12 s after the stop
              (rss_idle, rss_on, rss_1s ...), and above_idle_12s, what it held 12 s after the
              stop beyond its idle memory.

Every client and the simulator run at the highest priority the system grants (run as root),
so that on a computer busy with other programs the figures measure the server, not a starved
client (as bench_demod_stream_processes does). The server and the simulator each run in a
session of their own: where the system shares the processor out by session (Linux's
autogroups), the clients would otherwise take the server's time, and on a busy computer the
server got less than a core. Two figures show a client that was kept
waiting all the same: a fast reader's lag (lag_s: the time it spent reading less the stream
time its samples span: it fell behind without losing), and crowd_stall_ms, the longest time
a crowd's 10 ms step came late (a slow reader that stalls takes nothing meanwhile).
STREAM_LOAD_KEEP=1 keeps each run's folder (the server's and simulator's output) and names it.

Examples (a baseline and a new build, interleaved):
    python3 bench/server/stream_memory_load.py --build /work/base/build/bench \\
        --build build/bench --cases takers,pause,crowds --runs 3
    python3 bench/server/stream_memory_load.py --build A --build B --cases lagging \\
        --streams 18 --rates 4096 --kinds mixed
    python3 bench/server/stream_memory_load.py --build A --build B --cases greetings --runs 3

Standard library only; uses docs/examples/binary_client.py (through load_clients.py).
"""
import argparse
import multiprocessing
import os
import random
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from load_clients import (BinaryClient, Crowd, Member, Refused, connect,  # noqa: E402
                          cpu_seconds, free_port, message, path_body, private_environment,
                          raise_priority, status_kib, subscribe)

SERIAL = 4410
CLOCK_HZ = 210e6
FULL = 114  # clock periods between samples at the full rate, 1.84 MSa/s
QUARTER = 456  # 460 kSa/s
SAMPLE_BYTES = 64  # a demodulator sample in binary


def sample_path(instrument=0, demod=0):
    return "/dev%d/demods/%d/sample" % (SERIAL + instrument, demod)


def rate_of(period):
    return CLOCK_HZ / period


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


# --- the server and the simulated instruments -------------------------------------------

class Rig:
    """The simulated instruments (`instruments` of them, serials from SERIAL on, at the highest
    priority) and the server of `build` on a free port, in a folder of their own, with the
    streams (instrument, demodulator, period) running. `budget_mib` 0 leaves the server's
    default budget."""

    def __init__(self, build, budget_mib, instruments, streams):
        self.folder, env = private_environment("stream-load-", budget_mib)
        app = os.path.join(build, "src", "app")
        self.log_path = os.path.join(self.folder, "server.log")
        self.sim_log_path = os.path.join(self.folder, "sim.log")
        self.log = open(self.log_path, "w")
        self.sim_log = open(self.sim_log_path, "w")
        self.sim = subprocess.Popen(
            ["nice", "-n", "-20", os.path.join(app, "veRodoveSim"), "--serial", str(SERIAL),
             "--count", str(instruments), "--control", os.path.join(self.folder, "sim.ctl")],
            env=env, stdout=self.sim_log, stderr=subprocess.STDOUT, start_new_session=True)
        self.port = free_port()
        self.server = subprocess.Popen(
            [os.path.join(app, "veRodove"), "--port", str(self.port)], env=env,
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = self.server.pid
        self._wait_for_instruments(instruments)
        client = BinaryClient(port=self.port, timeout=10)
        for instrument, demod, period in streams:
            base = "/dev%d/demods/%d/" % (SERIAL + instrument, demod)
            client.set_real(base + "rate", rate_of(period))
            client.set_int(base + "enable", 1)
        client.close()
        self.cpu_from = (time.monotonic(), cpu_seconds(self.pid)[0])

    def _wait_for_instruments(self, count):
        """Until the server has announced every instrument on /QX/TREES."""
        deadline = time.monotonic() + 90
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline or self.server.poll() is not None:
                    raise
                time.sleep(0.1)
        s.settimeout(90)
        s.sendall(b"subs /qx/trees\n")
        text = b""
        wanted = [("/QX/TREES: add DEV%d\r\n" % (SERIAL + i)).encode() for i in range(count)]
        try:
            while not all(w in text for w in wanted):
                part = s.recv(65536)
                if not part:
                    raise ConnectionError("the server closed the connection")
                text += part
        finally:
            s.close()

    def start_measuring(self):
        """The resident memory now, and the peak from now on (sampled every 20 ms, and the
        kernel's own peak where it can be reset)."""
        self.before = status_kib(self.pid, "VmRSS")
        try:
            with open("/proc/%d/clear_refs" % self.pid, "w") as f:
                f.write("5")
            self.hwm_reset = True
        except OSError:
            self.hwm_reset = False
        self.sampled = self.before
        self.sampling = True
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()
        self.log_from = self.log_size()
        self.cpu_from = (time.monotonic(), cpu_seconds(self.pid)[0])

    def _sample(self):
        while self.sampling:
            self.sampled = max(self.sampled, status_kib(self.pid, "VmRSS"))
            time.sleep(0.02)

    def peak_growth_mib(self):
        self.sampling = False
        self.sampler.join()
        peak = self.sampled
        if self.hwm_reset:
            peak = max(peak, status_kib(self.pid, "VmHWM"))
        return (peak - self.before) / 1024.0

    def server_cores(self):
        began, cpu = self.cpu_from
        return (cpu_seconds(self.pid)[0] - cpu) / max(time.monotonic() - began, 1e-3)

    def log_size(self):
        self.log.flush()
        return os.path.getsize(self.log_path)

    def log_text(self, start=0, end=None):
        with open(self.log_path, "rb") as f:
            f.seek(start)
            data = f.read() if end is None else f.read(end - start)
        return data.decode("utf-8", "replace")

    def device_drops(self):
        try:
            with open(self.sim_log_path, errors="replace") as f:
                return sum(int(n) for n in re.findall(r"(\d+) demodulator samples dropped",
                                                      f.read()))
        except OSError:
            return -1

    def stop(self):
        for p in (self.server, self.sim):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()
        self.sim_log.close()
        if os.environ.get("STREAM_LOAD_KEEP"):
            print("kept %s" % self.folder, flush=True)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def logged_use(text):
    """The budget use the server logged in `text`: (highest N of "used up (N of M MiB)", lines)."""
    uses = [int(n) for n in re.findall(r"used up \((\d+) of \d+ MiB\)", text)]
    return (max(uses) if uses else "-"), len(uses)


# --- clients --------------------------------------------------------------------------------


class StreamCounter:
    """Counts the samples of one demodulator stream in binary messages and the samples missing
    from the gaps between their time stamps, from each message's first and last time stamp."""

    def __init__(self, period, began, keep_arrivals):
        self.period = period
        self.began = began
        self.keep_arrivals = keep_arrivals
        self.samples = 0
        self.lost = 0
        self.first_ts = self.last_ts = None
        self.first_arrival = None
        self.gaps = []  # (s after `began` the sample after the gap arrived, samples missing)
        self.arrivals = []  # (s after `began`, samples so far), when kept

    def block(self, buf, offset, count, now):
        first = struct.unpack_from("<Q", buf, offset)[0]
        last = struct.unpack_from("<Q", buf, offset + (count - 1) * SAMPLE_BYTES)[0]
        missing = 0
        if self.last_ts is None:
            self.first_ts = first
            self.first_arrival = now
        elif (first - self.last_ts) * 2 >= self.period * 3:
            missing = int(round((first - self.last_ts) / self.period)) - 1
        inner = int(round((last - first) / self.period)) - (count - 1)
        missing += max(inner, 0)
        if missing > 0:
            self.lost += missing
            if len(self.gaps) < 5000:
                self.gaps.append((now - self.began, missing))
        self.samples += count
        self.last_ts = last
        if self.keep_arrivals:
            self.arrivals.append((now - self.began, self.samples))

    def stream_seconds(self):
        return 0.0 if self.first_ts is None else (self.last_ts - self.first_ts) / CLOCK_HZ


def fast_reader(port, path, period, subscribe_at, stop_at, pause, keep_arrivals, result):
    """A binary client that connects at once, subscribes at the time in the shared value
    `subscribe_at` (monotonic) and reads as fast as it can until the time in the shared value
    `stop_at` (either may be set later), except
    during `pause` (from, to: monotonic times) if given. Puts a dict: samples, lost, gaps, the
    delays of the subscription's answer and of the first sample after it (ms), its lag."""
    raise_priority()
    out = dict(samples=0, lost=-1, gaps=[])
    try:
        s = connect(port, "binary")
        while time.monotonic() < subscribe_at.value:
            time.sleep(min(0.01, max(0.0, subscribe_at.value - time.monotonic())))
        asked = time.monotonic()
        s.sendall(message(11, 1, path_body(path)))
        counter = StreamCounter(period, asked, keep_arrivals)
        answered = None
        buf = bytearray(32 << 20)
        view = memoryview(buf)
        start = end = 0
        closed = False
        s.settimeout(0.1)
        until, checked = stop_at.value, asked
        while True:
            now = time.monotonic()
            if now - checked > 0.1:
                until, checked = stop_at.value, now
            if now >= until:
                break
            if pause and pause[0] <= now < pause[1]:
                time.sleep(pause[1] - now)
                continue
            try:
                got = s.recv_into(view[end:])
            except socket.timeout:
                continue
            except OSError:
                closed = True
                break
            if got == 0:
                closed = True
                break
            end += got
            while end - start >= 12:
                kind, length = struct.unpack_from("<H2xI", buf, start)
                if end - start < length:
                    break
                if kind == 15:
                    vtype, count, plen = struct.unpack_from("<HIH", buf, start + 12)
                    if vtype == 3 and count > 0:
                        counter.block(buf, start + 20 + plen, count, now)
                elif kind == 12 and answered is None:
                    answered = now
                start += length
            if start == end:
                start = end = 0
            elif len(buf) - end < (1 << 20):
                waiting = end - start
                buf[:waiting] = buf[start:end]
                start, end = 0, waiting
        read_s = time.monotonic() - asked
        s.close()
        out = dict(samples=counter.samples, lost=counter.lost, gaps=counter.gaps,
                   asked=asked, answered=answered, first_arrival=counter.first_arrival,
                   arrivals=counter.arrivals, closed=closed,
                   lag_s=round(read_s - counter.stream_seconds(), 2))
    except (OSError, Refused) as failure:
        out["failure"] = str(failure)
    result.put(out)


class FastReader:
    """fast_reader in a process of its own; stop() sets its end, result() waits for it."""

    def __init__(self, port, period=FULL, path=None, subscribe_at=None, until=3600.0,
                 pause=None, keep_arrivals=False):
        now = time.monotonic()
        self.subscribe_at = multiprocessing.Value("d", now if subscribe_at is None
                                                  else subscribe_at)
        self.stop_at = multiprocessing.Value("d", now + until)
        self.queue = multiprocessing.Queue()
        self.process = multiprocessing.Process(target=fast_reader, args=(
            port, path or sample_path(), period, self.subscribe_at, self.stop_at, pause,
            keep_arrivals, self.queue))
        self.process.start()

    def subscribe(self, at, until):
        """Subscribes at `at` and reads until `until` (monotonic times)."""
        self.stop_at.value = until
        self.subscribe_at.value = at

    def stop(self, at=None):
        self.stop_at.value = time.monotonic() if at is None else at

    def result(self, timeout=60):
        r = self.queue.get(timeout=timeout)
        self.process.join(10)
        return r


def lost_between(reader, start, end):
    """Samples missing from the gaps whose next sample arrived within [start, end) (monotonic
    times); -1 when the reader failed."""
    if "failure" in reader or reader.get("lost", -1) < 0:
        return -1
    return sum(n for t, n in reader["gaps"] if start <= reader["asked"] + t < end)


def common_figures(rig):
    return dict(server_cores=round(rig.server_cores(), 2), dev_drop=rig.device_drops(),
                load=load_average())


# --- the cases ------------------------------------------------------------------------------

def case_lagging(build, variant, args):
    streams_n, rate, kind = variant
    streams = [(i // 3, i % 3, QUARTER) for i in range(streams_n)]
    rig = Rig(build, args.budget, (streams_n + 2) // 3, streams)
    try:
        def kind_of(i):
            return kind if kind != "mixed" else ("binary", "ascii")[i % 2]

        def path_of(i):
            return sample_path((i % streams_n) // 3, (i % streams_n) % 3)

        members = [Member(kind_of(i), "rate", path_of(i), rate=rate) for i in range(streams_n)]
        members += [Member(kind_of(j), "silent", path_of(j))
                    for j in range(50 if streams_n == 18 else 0)]
        time.sleep(1)
        rig.start_measuring()
        c = Crowd(rig.port, members, args.seconds)
        connected, refused, failed = c.start()
        c.go()
        summary = c.results()
        log = rig.log_text(rig.log_from)
        use, use_lines = logged_use(log)
        return dict(peak_MiB=round(rig.peak_growth_mib(), 1), logged_use_MiB=use,
                    use_lines=use_lines, sessions=connected, refused=refused + failed,
                    ended=summary["ended_count"], crowd_stall_ms=summary["stall_ms"],
                    terminated=log.count("forcibly terminated"),
                    reader_kBps=round(summary["got"] / args.seconds / streams_n / 1e3, 1),
                    **common_figures(rig))
    finally:
        rig.stop()


def case_nonreaders(build, variant, args):
    rig = Rig(build, args.budget, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        rig.start_measuring()
        c = Crowd(rig.port, [Member(k, "silent", sample_path())
                             for k in ("ascii", "binary", "throttled")], args.seconds,
                  per_process=1)
        connected, refused, failed = c.start()
        c.go()
        summary = c.results()
        log = rig.log_text(rig.log_from)
        uses = re.findall(r"used up \((\d+) of \d+ MiB\)", log)
        ended = {k: ("-" if t is None else round(t, 1)) for k, t in summary["ended"]}
        return dict(ended_ascii_s=ended.get("ascii", "refused"),
                    ended_binary_s=ended.get("binary", "refused"),
                    ended_throttled_s=ended.get("throttled", "refused"),
                    logged_use_MiB=",".join(uses[:8]) or "-",
                    terminated=log.count("forcibly terminated"),
                    crowd_stall_ms=summary["stall_ms"],
                    peak_MiB=round(rig.peak_growth_mib(), 1), **common_figures(rig))
    finally:
        rig.stop()


def with_fast_reader(rig, members, seconds, late_after=None):
    """A fast reader subscribes, then `members` connect and go. With `late_after`, a second
    reader subscribes that long after they went and reads 5 s. The fast reader reads until
    `seconds` after they went. Returns (fast reader, late reader or None, crowd summary,
    connected, refused, the members' start)."""
    fast = FastReader(rig.port)
    # The late reader is connected before the crowd comes; it subscribes late.
    late = None if late_after is None else FastReader(rig.port, subscribe_at=time.monotonic()
                                                      + 3600, keep_arrivals=True)
    time.sleep(1.5)
    rig.start_measuring()
    c = Crowd(rig.port, members, seconds)
    connected, refused, failed = c.start()
    went = c.go()
    if late:
        late.subscribe(went + late_after, went + late_after + 5.0)
    fast.stop(went + seconds)
    summary = c.results()
    return fast.result(), late.result() if late else None, summary, connected, \
        refused + failed, went


def case_takers(build, every, args):
    rig = Rig(build, args.budget, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        members = [Member("binary", "takes", sample_path(), every=every) for _ in range(16)]
        fast, _, summary, connected, refused, went = with_fast_reader(rig, members,
                                                                      args.seconds)
        log = rig.log_text(rig.log_from)
        return dict(takers=connected, refused=refused, ended=summary["ended_count"],
                    crowd_stall_ms=summary["stall_ms"],
                    terminated=log.count("forcibly terminated"), whole_takes=summary["full"],
                    short_takes=summary["short"],
                    fast_lost=lost_between(fast, went, went + args.seconds),
                    fast_lag_s=fast.get("lag_s"), peak_MiB=round(rig.peak_growth_mib(), 1),
                    **common_figures(rig))
    finally:
        rig.stop()


def case_steady(build, variant, args):
    rig = Rig(build, args.budget, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        members = [Member("binary", "rate", sample_path(), rate=300e3) for _ in range(300)]
        fast, _, summary, connected, refused, went = with_fast_reader(
            rig, members, args.steady_seconds)
        log = rig.log_text(rig.log_from)
        return dict(connected=connected, refused=refused, ended=summary["ended_count"],
                    crowd_stall_ms=summary["stall_ms"],
                    terminated=log.count("forcibly terminated"),
                    read_kBps=round(summary["got"] / args.steady_seconds / max(connected, 1)
                                    / 1e3, 1),
                    fast_lost=lost_between(fast, went, went + args.steady_seconds),
                    fast_lag_s=fast.get("lag_s"), peak_MiB=round(rig.peak_growth_mib(), 1),
                    **common_figures(rig))
    finally:
        rig.stop()


def case_pause(build, variant, args):
    rig = Rig(build, 0, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        rig.start_measuring()
        now = time.monotonic()
        reader = FastReader(rig.port, subscribe_at=now, until=8.0, pause=(now + 3, now + 4))
        r = reader.result()
        if "failure" in r:
            return dict(failure=r["failure"])
        gaps = [(round(t, 2), n) for t, n in r["gaps"]]
        return dict(lost=r["lost"], lost_after_pause=lost_between(r, now + 4, now + 8),
                    samples=r["samples"], gaps=gaps[:6], lag_s=r["lag_s"],
                    budget=re.search(r"Client sessions may hold (\d+) MiB",
                                     rig.log_text()).group(1) + " MiB",
                    peak_MiB=round(rig.peak_growth_mib(), 1), **common_figures(rig))
    finally:
        rig.stop()


def case_giveback(build, variant, args):
    rig = Rig(build, args.budget if variant == "silent" else 0, 3, [])
    try:
        time.sleep(2)
        idle = status_kib(rig.pid, "VmRSS")
        control = BinaryClient(port=rig.port, timeout=10)
        streams = [(i, d) for i in range(3) for d in range(6)]
        silent = []
        if variant == "silent":
            for i in range(3):
                s = connect(rig.port, "binary", rcvbuf=16384)
                for d in range(6):
                    subscribe(s, "binary", sample_path(i, d))
                silent.append(s)
        for i, d in streams:
            base = "/dev%d/demods/%d/" % (SERIAL + i, d)
            control.set_real(base + "rate", rate_of(FULL))
            control.set_int(base + "enable", 1)
        time.sleep(8)
        on = status_kib(rig.pid, "VmRSS")
        for i, d in streams:
            control.set_int("/dev%d/demods/%d/enable" % (SERIAL + i, d), 0)
        control.close()
        for s in silent:
            s.close()
        stopped = time.monotonic()
        figures = dict(rss_idle=round(idle / 1024.0), rss_on=round(on / 1024.0))
        for after in (1, 2, 4, 8, 12):
            time.sleep(max(0.0, stopped + after - time.monotonic()))
            figures["rss_%ds" % after] = round(status_kib(rig.pid, "VmRSS") / 1024.0)
        figures["above_idle_12s"] = figures["rss_12s"] - figures["rss_idle"]
        figures.update(common_figures(rig))
        return figures
    finally:
        rig.stop()


def resetter(port, until, index, result):
    """Connects, subscribes (ASCII and binary in turn), reads a little and resets the
    connection, until `until`; puts (tried, refused, failed)."""
    tried = refused = failed = 0
    linger = struct.pack("ii", 1, 0)
    n = index
    while time.monotonic() < until:
        tried += 1
        n += 1
        kind = "ascii" if n % 2 else "binary"
        try:
            s = connect(port, kind, timeout=5)
        except Refused:
            refused += 1
            continue
        except OSError:
            failed += 1
            time.sleep(0.01)
            continue
        try:
            subscribe(s, kind, sample_path())
            s.settimeout(0.05)
            try:
                s.recv(65536)
            except OSError:
                pass
        except OSError:
            pass
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()
    result.put((tried, refused, failed))


LOG_KINDS = [("read_error", "READ ERROR"), ("terminated", "forcibly terminated"),
             ("fifo", "Session write FIFO"), ("no_memory", "No memory"),
             ("used_up", "used up ("), ("summed", " in the last ")]


def case_resets(build, variant, args):
    rig = Rig(build, args.budget, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        rig.start_measuring()
        q = multiprocessing.Queue()
        began = time.monotonic()
        workers = [multiprocessing.Process(target=resetter, args=(
            rig.port, began + args.seconds, i, q)) for i in range(20)]
        for w in workers:
            w.start()
        totals = [0, 0, 0]
        for _ in workers:
            for i, n in enumerate(q.get(timeout=args.seconds + 60)):
                totals[i] += n
        for w in workers:
            w.join(10)
        time.sleep(0.5)  # the lines of the last resets
        end = rig.log_size()
        lines = rig.log_text(rig.log_from, end).splitlines()
        kinds = {name: 0 for name, _ in LOG_KINDS}
        kinds["other"] = 0
        for line in lines:
            for name, text in LOG_KINDS:
                if text in line:
                    kinds[name] += 1
                    break
            else:
                kinds["other"] += 1
        tried, refused, failed = totals
        return dict(tried=tried, refused_pct=round(100.0 * refused / max(tried, 1), 1),
                    failed=failed,
                    log_lines=len(lines), log_kB=round((end - rig.log_from) / 1e3, 1),
                    **kinds, peak_MiB=round(rig.peak_growth_mib(), 1), **common_figures(rig))
    finally:
        rig.stop()


def crowd_members(name):
    path = sample_path()
    if name == "idle300":
        return [Member("binary", "idle") for _ in range(300)]
    if name == "silent300":
        return [Member("binary", "silent", path) for _ in range(300)]
    if name == "bursty16":
        return [Member("binary", "bursts", path, pause=(0.3, 0.6, 1.0)[i % 3])
                for i in range(16)]
    if name == "readstop16":
        return [Member("binary", "readstop", path, read_s=1.0) for _ in range(16)]
    if name == "pace60":
        return [Member("binary", "rate", path, rate=0.6 * rate_of(FULL) * SAMPLE_BYTES)
                for _ in range(2)]
    raise ValueError(name)


def case_crowds(build, name, args):
    rig = Rig(build, args.budget, 1, [(0, 0, FULL)])
    try:
        time.sleep(1)
        seconds = 4.0 + 5.0 + 1.0
        fast, late, summary, connected, refused, went = with_fast_reader(
            rig, crowd_members(name), seconds, late_after=4.0)
        figures = dict(crowd=connected, refused=refused, ended=summary["ended_count"],
                       crowd_stall_ms=summary["stall_ms"],
                       fast_lost=lost_between(fast, went, went + seconds),
                       fast_lag_s=fast.get("lag_s"))
        if "failure" in late or late["answered"] is None:
            figures["late"] = late.get("failure", "no answer to its subscription")
        else:
            within = [n for t, n in late["arrivals"] if t <= late["answered"] - late["asked"] + 5]
            got = within[-1] if within else 0
            figures.update(late_share_pct=round(100.0 * got / (5.0 * rate_of(FULL)), 1),
                           late_lost=late["lost"],
                           late_answer_ms=round((late["answered"] - late["asked"]) * 1000, 1),
                           late_first_ms=round((late["first_arrival"] - late["asked"])
                                               * 1000, 1) if late["first_arrival"] else "-")
        figures.update(peak_MiB=round(rig.peak_growth_mib(), 1), **common_figures(rig))
        return figures
    finally:
        rig.stop()


def percentiles(values):
    """(median, 99th percentile, maximum) of `values`; zeros when there are none."""
    if not values:
        return 0.0, 0.0, 0.0
    ordered = sorted(values)
    return (ordered[len(ordered) // 2], ordered[min(len(ordered) - 1, len(ordered) * 99 // 100)],
            ordered[-1])


def comers(port, paths, slots, seconds, hold, seed, result):
    """`slots` ASCII clients that come and go for `seconds`: each connects, waits for its
    greeting, subscribes to one of `paths`, reads nothing for a time drawn from `hold` (from,
    to: seconds) and closes, and at once connects again. One thread waits for them all, so
    that a greeting is timed as it arrives. Puts the greetings' delays (ms; refusals
    included), refused, failed."""
    raise_priority()
    rnd = random.Random(seed)
    selector = selectors.DefaultSelector()
    delays = []
    refused = failed = 0
    end = time.monotonic() + seconds
    slot_list = [dict(s=None, state="closed", at=0.0, text=b"") for _ in range(slots)]

    def come(slot, now):
        s = socket.socket()
        s.setblocking(False)
        slot.update(s=s, state="greeting", at=now, text=b"")
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            go(slot, now, failure=True)
            return
        selector.register(s, selectors.EVENT_READ, slot)

    def go(slot, now, failure=False, later=False):
        nonlocal failed
        if slot["s"] is not None:
            if slot["state"] == "greeting":
                try:
                    selector.unregister(slot["s"])
                except (KeyError, ValueError):
                    pass
            slot["s"].close()
        failed += 1 if failure else 0
        # A refused or failed client tries again a little later; the others at once.
        slot.update(s=None, state="closed", at=now + (0.1 if failure or later else 0.0))

    for i, slot in enumerate(slot_list):  # they come spread over the first half second
        slot["at"] = time.monotonic() + 0.5 * i / slots
    while True:
        now = time.monotonic()
        if now >= end:
            break
        for slot in slot_list:
            if slot["state"] == "closed" and now >= slot["at"]:
                come(slot, now)
            elif slot["state"] == "holding" and now >= slot["at"]:
                go(slot, now)
            elif slot["state"] == "greeting" and now - slot["at"] > 30:
                go(slot, now, failure=True)
        for key, _ in selector.select(0.005):
            slot = key.data
            arrived = time.monotonic()
            try:
                part = slot["s"].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                part = b""
            if not part:
                go(slot, arrived, failure=True)
                continue
            slot["text"] += part
            if b"\r\n" not in slot["text"]:
                continue
            delays.append((arrived - slot["at"]) * 1000.0)
            if slot["text"].lower().startswith(b"connection refused"):
                refused += 1
                go(slot, arrived, later=True)
                continue
            selector.unregister(slot["s"])
            try:
                slot["s"].sendall(("subs %s\n" % rnd.choice(paths)).encode())
            except OSError:
                go(slot, arrived, failure=True)
                continue
            slot.update(state="holding", at=arrived + rnd.uniform(*hold))
    for slot in slot_list:
        if slot["s"] is not None:
            slot["s"].close()
    result.put(dict(delays=delays, refused=refused, failed=failed))


def throttles(text):
    """The blocks the device loops dropped for a full stream buffer, by the server's lines in
    `text`: one per line of its own, N per summed line ("... and throttled N times ...")."""
    summed = [int(n) for n in re.findall(r"and throttled (\d+) times", text)]
    return text.count("throttle device loop") - len(summed) + sum(summed)


def case_greetings(build, period, args):
    streams = [(i, d, period) for i in range(3) for d in range(3)]
    paths = [sample_path(i, d) for i, d, _ in streams]
    rig = Rig(build, args.budget, 3, streams)
    try:
        time.sleep(1)
        rig.start_measuring()
        fast = [FastReader(rig.port, period=period, path=p) for p in paths]
        slow = Crowd(rig.port, [Member("binary", "rate", p, rate=args.slow_rate) for p in paths],
                     args.seconds + 3, per_process=len(paths))
        slow.start()
        slow.go()
        time.sleep(1.5)
        queue = multiprocessing.Queue()
        per_process = 30
        groups = [min(per_process, args.comers - n) for n in range(0, args.comers, per_process)]
        log_from = rig.log_size()
        came = time.monotonic()
        workers = [multiprocessing.Process(target=comers, args=(
            rig.port, paths, n, args.seconds, args.hold, i, queue)) for i, n in enumerate(groups)]
        for w in workers:
            w.start()
        delays, refused, failed = [], 0, 0
        for _ in workers:
            r = queue.get(timeout=args.seconds + 120)
            delays += r["delays"]
            refused += r["refused"]
            failed += r["failed"]
        for w in workers:
            w.join(10)
        went = time.monotonic()
        for reader in fast:
            reader.stop()
        lost = [lost_between(reader.result(), came, went) for reader in fast]
        slow.results()
        log_bytes = rig.log_size() - log_from
        log = rig.log_text(log_from)
        p = percentiles(delays)
        return dict(greetings=len(delays), greet_p50_ms=round(p[0], 1),
                    greet_p99_ms=round(p[1], 1), greet_max_ms=round(p[2], 1), refused=refused,
                    failed=failed,
                    tree_timeouts=log.count("Can't get exclusive access to the tree"),
                    overflow=log.count("Can't write to tree -> OVERFLOW"),
                    throttled=throttles(log),
                    throttle_lines=sum("throttle device loop" in l for l in log.splitlines()),
                    log_kB=round(log_bytes / 1000.0, 1),
                    fast_lost=-1 if min(lost) < 0 else sum(lost),
                    peak_MiB=round(rig.peak_growth_mib(), 1), **common_figures(rig))
    finally:
        rig.stop()


CASES = {
    "lagging": case_lagging,
    "nonreaders": case_nonreaders,
    "takers": case_takers,
    "steady": case_steady,
    "pause": case_pause,
    "resets": case_resets,
    "crowds": case_crowds,
    "greetings": case_greetings,
    "giveback": case_giveback,
}


def variants(case, args):
    """(label, variant) of each run of `case`."""
    if case == "lagging":
        return [("%d streams %s %s" % (n, "4KiBps" if r == 4096 else "%dkBps" % (r // 1000), k),
                 (n, r, k)) for n in args.streams for r in args.rates for k in args.kinds]
    if case == "takers":
        return [("every %.1f s" % e, e) for e in args.every]
    if case == "crowds":
        return [(c, c) for c in args.crowds]
    if case == "greetings":
        return [(r, {"full": FULL, "460k": QUARTER}[r]) for r in args.greet_rates]
    if case == "giveback":
        return [(v, v) for v in ("nobody", "silent")]
    return [("", None)]


def text(value):
    return ("%.1f" % value) if isinstance(value, float) else str(value)


def run_cases(cases, variants, args, fmt=text, extra=None):
    """Runs every variant of each of args.cases (named in `cases`; `variants(case, args)` gives
    them) args.runs times on each of args.build in turn, interleaved, and prints one line of
    figures per run (values through `fmt`); a run that fails does not end the others.
    `extra()`, when given, adds figures taken at each run's end."""
    for case in args.cases.split(","):
        for label, variant in variants(case, args):
            for run in range(args.runs):
                for build in args.build:
                    began = time.monotonic()
                    try:
                        r = cases[case](build, variant, args)
                    except Exception as failure:  # one failed run does not end the others
                        r = dict(failure="%s: %s" % (type(failure).__name__, failure))
                    if extra is not None:
                        r.update(extra())
                    r["wall_s"] = round(time.monotonic() - began)
                    print("%s%s run %d %s: %s" % (case, " " + label if label else "", run + 1,
                                                  build, "  ".join("%s %s" % (k, fmt(v))
                                                                   for k, v in r.items())),
                          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--runs", type=int, default=1, help="runs of each case and variant")
    parser.add_argument("--budget", type=int, default=16,
                        help="VERODOVE_SESSION_MEMORY (MiB) of every case but pause")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--steady-seconds", type=float, default=120.0)
    parser.add_argument("--streams", default="1,2,6,18", help="lagging: stream counts")
    parser.add_argument("--rates", default="4096,300000", help="lagging: bytes/s of a reader")
    parser.add_argument("--kinds", default="ascii,binary,mixed", help="lagging: client kinds")
    parser.add_argument("--every", default="0.9,0.5", help="takers: seconds between takes")
    parser.add_argument("--crowds", default="idle300,silent300,bursty16,readstop16,pace60")
    parser.add_argument("--greet-rates", default="full", help="greetings: full and/or 460k")
    parser.add_argument("--comers", type=int, default=300, help="greetings: clients")
    parser.add_argument("--slow-rate", type=int, default=4096,
                        help="greetings: bytes/s of each stream's slow reader")
    parser.add_argument("--hold", default="0.5,2.5",
                        help="greetings: seconds a client stays, from and to")
    args = parser.parse_args()
    args.streams = [int(n) for n in args.streams.split(",")]
    args.rates = [int(n) for n in args.rates.split(",")]
    args.kinds = args.kinds.split(",")
    args.every = [float(n) for n in args.every.split(",")]
    args.crowds = args.crowds.split(",")
    args.greet_rates = args.greet_rates.split(",")
    args.hold = tuple(float(n) for n in args.hold.split(","))
    run_cases(CASES, variants, args)


if __name__ == "__main__":
    main()
