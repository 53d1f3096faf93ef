#!/usr/bin/env python3
"""The timing a client sees, on a quiet computer and on one busy with other programs: figures
docs/clients.md gives, measured against a Release server and the simulated instrument.

    python3 timing_figures.py --build BUILD [--cases harmonic,pid,lag,imps,sweep] [--runs 3]
                              [--busy N] [--seconds 10] [--sim-nice -20] [--reader-nice -20]

BUILD is a build folder holding src/app/veRodove and src/app/veRodoveSim. Every run starts the
simulator (by default at the highest priority the system grants: it stands in for hardware,
which the computer's load does not slow down; --sim-nice 0 runs it as the other programs) and
the server, each in a folder of its own; the clients run at normal priority, as a lab's script
does (but for the impedance records' reader, below). --busy N runs N processes that spin on a
core each (each under `timeout`, so that none outlives a run that was killed), from the moment
the clocks' offset is taken (below) to the end of the run. Every line ends with the load: the
mean number of tasks that wanted a core (running or runnable) while it ran, sampled every
0.2 s.

The instrument's clock runs with the computer's (the simulator counts its time stamps from
the monotonic clock), so the clocks' offset is taken once per run, before the spinning starts:
the least (arrival - time / 210 MHz) over 4 s of STATUS/TIME updates on a connection of their
own. A delay is then (arrival - time stamp / 210 MHz - offset).

The cases (--cases takes their names; default all):
  harmonic  Demodulator 0 on oscillator 0 (1 kHz) at 1.8, 14.4 and 57.6 kSa/s, HARMONIC
            written 600 and 2 in turn (16 changes to 2 at each rate): after the answer to the
            write of 2, the samples taken at 600 that came with 511.99 times the oscillator's
            frequency (converted with the new harmonic) and those that came with 600 times it
            (converted before the write, handed on after its answer); the most after one
            change, and the instrument's time they span.
  pid       PID 0 on demodulator 0's R driving signal output 0 (looped to input 0), SETPOINT
            0.2 V, P 0, I 100, 1 kHz, TIMECONSTANT 1 ms at ORDER 1, 2, 4, 8 and 10 ms at
            ORDER 1: R's mean over 2 s once settled, with a new instrument each run, and the
            range of the means over the runs, each checked against the ripple's bound
            SETPOINT / (1 -+ |1 + j 2 pi 2f TIMECONSTANT|^-ORDER) (f the signal's frequency)
            and, where it lies above, against its upper end times the ripple's own mean
            (1 + a^2 / 4 + ..., a the ripple's part): how far outside that those lie that do.
  lag       With no stream, then a binary reader of demodulator 0 at the full rate, then at
            460 kSa/s, beside a subscriber of it that never reads (the server's default
            budget): STATUS/TIME on a second connection and, on a third, an ASCII get of it
            every 50 ms, all read in the same loop, for --seconds. At each block, how far the
            delay that the latest TIME gives ((TIME - newest time stamp) / 210 MHz) was off
            the delay measured with the offset (p1, p50, p99, least, most), and that delay;
            at each answer to a get, how old the time it answers is (now - offset - TIME /
            210 MHz: p50, p99, most).
  imps      Impedance channel 0 on a device under test (R=1k||C=100n) at DEMOD/RATE 0.22, 0.44,
            0.88, 1.76, 3.51 Sa/s, 57.6, 115, 230, 460 and 921 kSa/s and the full 1.84 MSa/s
            (the demodulators' grid next to them), one binary subscriber of its SAMPLE reading
            on a thread of its own (at niceness --reader-nice, by default -20: the figure is
            how late the server hands records on, not how fast a script keeps up). Of the
            records stamped in a span of the instrument's time that begins 2 s (two records'
            time at the slow rates) after the rate was taken and lasts --seconds or eight
            records' time, whichever is longer, waiting up to a minute for the last of them:
            how long after its time stamp each came (p50, p99, most; above 200 kSa/s of every
            n-th record of each message), the records, those missing from the sequence of
            their time stamps, and the pace they came at (the instrument's time they span
            over the time they took to come: below 1 while they come later and later).
  sweep     docs/examples/sweep.py on signal input 1 (the simulator's test signal, 0.707 V rms
            at 1 MHz), ORDER 8, from 1 MHz to 999 kHz in two points, five times with its
            default settling and twice with --settle 29.2: R at 999 kHz.

Standard library only; uses docs/examples/binary_client.py.
"""
import argparse
import array
import math
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "docs", "examples"))
from binary_client import (DEMOD_SAMPLE, IMPEDANCE_SAMPLE, BinaryClient,  # noqa: E402
                           _value_path)
from load_clients import Spinners, free_port, private_environment  # noqa: E402

SERIAL = "4450"
DEVICE = "/DEV" + SERIAL
CLOCK_HZ = 210e6
FULL_RATE = 210e6 / 114


class LoadMeter:
    """The tasks that wanted a core (running or runnable, from /proc/loadavg), sampled every
    0.2 s from construction on: their mean so far."""

    def __init__(self):
        self.samples = []
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            with open("/proc/loadavg") as f:
                self.samples.append(int(f.read().split()[3].split("/")[0]))
            time.sleep(0.2)

    def mean(self):
        return sum(self.samples) / max(1, len(self.samples))

    def stop(self):
        self.stopped = True
        self.thread.join()


meter = None


def global_meter(m):
    global meter
    meter = m


def load_average():
    """The mean number of tasks that wanted a core since the run began."""
    return meter.mean() if meter else float("nan")


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Rig:
    """The simulated instrument (nice -20) and the server, on a free port in a folder of
    their own."""

    def __init__(self, build, sim_args=(), sim_nice=-20):
        self.folder, env = private_environment("timing-figures-", 0)
        app = os.path.join(build, "src", "app")
        self.control_path = os.path.join(self.folder, "sim.ctl")
        self.sim = subprocess.Popen(
            ["nice", "-n", str(sim_nice), os.path.join(app, "veRodoveSim"), "--serial", SERIAL,
             "--control", self.control_path] + list(sim_args),
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = free_port()
        self.log = open(os.path.join(self.folder, "server.log"), "w")
        self.server = subprocess.Popen(
            [os.path.join(app, "veRodove"), "--port", str(self.port)], env=env,
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                client = BinaryClient(port=self.port, timeout=10)
                break
            except OSError:
                if time.monotonic() > deadline or self.server.poll() is not None:
                    raise
                time.sleep(0.1)
        client.wait_for_device(DEVICE.strip("/"), seconds=60)
        client.close()

    def client(self, timeout=10):
        return BinaryClient(port=self.port, timeout=timeout)

    def control(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(10)
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                part = s.recv(4096)
                if not part:
                    break
                answer += part
        return answer.decode()

    def offset(self, seconds=4.0):
        """The least (arrival - instrument time) of the STATUS/TIME updates over `seconds`."""
        least = float("inf")
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"subs %s/status/time\n" % DEVICE.encode())
            text = b""
            prefix = ("%s/STATUS/TIME: " % DEVICE).encode()
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                s.settimeout(max(0.01, until - time.monotonic()))
                try:
                    part = s.recv(65536)
                except socket.timeout:
                    break
                now = time.monotonic()
                text += part
                *lines, text = text.split(b"\n")
                for line in lines:
                    if line.startswith(prefix):
                        least = min(least, now - int(line[len(prefix):]) / CLOCK_HZ)
        return least

    def log_tail(self, lines=5):
        with open(self.log.name, errors="replace") as f:
            return " | ".join(f.read().splitlines()[-lines:])

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(20)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        self.sim.terminate()
        try:
            self.sim.wait(10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


# --- harmonic ----------------------------------------------------------------------------

def case_harmonic(rig, args, offset):
    lines = []
    client = rig.client()
    demod = DEVICE + "/DEMODS/0"
    client.set_real(DEVICE + "/OSCS/0/FREQ", 1000.0)
    oscillator = client.get(DEVICE + "/OSCS/0/FREQ")
    wrong = 511.99 * oscillator
    for rate in (1800, 14400, 57600):
        taken = client.set_real(demod + "/RATE", rate)
        client.set_int(demod + "/HARMONIC", 600)
        client.set_int(demod + "/ENABLE", 1)
        client.subscribe(demod + "/SAMPLE")
        counts, spans, olds, old_spans = [], [], [], []
        for change in range(16):
            client.set_int(demod + "/HARMONIC", 600)
            for _ in client.messages(0.3):
                pass
            client.set_int(demod + "/HARMONIC", 2)
            stamps, old = [], []
            for path, kind, values in client.messages(1.0):
                if kind != DEMOD_SAMPLE:
                    continue
                for sample in values:
                    if abs(sample.frequency - wrong) < 0.01 * oscillator:
                        stamps.append(sample.timestamp)
                    elif abs(sample.frequency - 600 * oscillator) < 0.01 * oscillator:
                        old.append(sample.timestamp)
            counts.append(len(stamps))
            spans.append((max(stamps) - min(stamps)) / CLOCK_HZ if stamps else 0.0)
            olds.append(len(old))
            old_spans.append((max(old) - min(old)) / CLOCK_HZ if old else 0.0)
        client.unsubscribe(demod + "/SAMPLE")
        most = max(range(len(counts)), key=lambda k: counts[k])
        oldest = max(range(len(olds)), key=lambda k: olds[k])
        lines.append("harmonic %8.1f Sa/s  at 511.99: none in %2d of %d, most %6d (%.3f s);  "
                     "at 600 after the answer: most %6d (%.3f s)  load %.1f"
                     % (taken, counts.count(0), len(counts), counts[most], spans[most],
                        olds[oldest], old_spans[oldest], load_average()))
        print(lines[-1], flush=True)
    client.close()
    return lines


# --- pid ---------------------------------------------------------------------------------

MEAN_SECONDS = 2.0  # R's mean is taken over this much of the instrument's time


def ripple_bound(setpoint, frequency, timeconstant, order):
    """The range R's mean may settle in when the PID meets the filter's ripple at twice the
    signal's frequency at the same point at every update: SETPOINT / (1 -+ a), a = |1 + j 2 pi
    2f TIMECONSTANT|^-ORDER, the part of the mixer's product at 2f that the filter leaves.
    (a, low, high)."""
    a = abs(1 + 2j * math.pi * 2 * frequency * timeconstant) ** -order
    return a, setpoint / (1 + a), setpoint / (1 - a)


def ripple_mean(a):
    """The mean of |1 + a e^(j phi)| over a turn of phi (1 + a^2 / 4 + ...): R's mean over the
    ripple against R where its phase is 0."""
    steps = 3600
    return sum(abs(1 + a * complex(math.cos(2 * math.pi * k / steps),
                                   math.sin(2 * math.pi * k / steps)))
               for k in range(steps)) / steps


def outside(value, low, high, mean_high):
    """"within" [low, high], "within ... ripple's mean" [low, mean_high], or how far outside
    the latter `value` lies."""
    if low <= value <= high:
        return "within"
    if low <= value <= mean_high:
        return "within with the ripple's mean (%+.2g V above)" % (value - high)
    return "OUTSIDE by %+.2g V" % (value - mean_high if value > high else value - low)


def case_pid(build, args):
    lines = []
    settings = ((1, 0.001), (2, 0.001), (4, 0.001), (8, 0.001), (1, 0.01))
    means = {s: [] for s in settings}
    bounds = {}
    for run in range(args.runs):
        spinners, meter = Spinners(args.busy), LoadMeter()
        global_meter(meter)
        rig = None
        try:
            rig = Rig(build, (), args.sim_nice)
            client = rig.client()
            pid = DEVICE + "/PIDS/0"
            demod = DEVICE + "/DEMODS/0"
            frequency = client.set_real(DEVICE + "/OSCS/0/FREQ", 1000.0)
            client.set_int(pid + "/INPUT", 2)
            client.set_int(pid + "/INPUTCHANNEL", 0)
            client.set_int(pid + "/OUTPUT", 0)
            channel = client.set_int(pid + "/OUTPUTCHANNEL", 0)
            client.set_real(DEVICE + "/SIGOUTS/0/RANGE", 1.0)
            client.set_int(DEVICE + "/SIGOUTS/0/ENABLES/%d" % channel, 1)
            client.set_int(DEVICE + "/SIGOUTS/0/ON", 1)
            client.set_int(demod + "/ADCSELECT", 0)
            client.set_real(demod + "/RATE", 14400)
            client.set_int(demod + "/ENABLE", 1)
            taken = {}
            for name, value in (("P", 0.0), ("I", 100.0), ("D", 0.0), ("CENTER", 0.0),
                                ("RANGE", 0.7), ("SETPOINT", 0.2)):
                taken[name] = client.set_real(pid + "/" + name, value)
            client.set_int(pid + "/ENABLE", 1)
            client.subscribe(demod + "/SAMPLE")
            for order, tc in settings:
                order_taken = client.set_int(demod + "/ORDER", order)
                tc_taken = client.set_real(demod + "/TIMECONSTANT", tc)
                a, low_bound, high_bound = ripple_bound(taken["SETPOINT"], frequency, tc_taken,
                                                        order_taken)
                mean_high = high_bound * ripple_mean(a)
                bounds[(order, tc)] = (low_bound, high_bound, mean_high)
                after = client.instrument_time(DEVICE.strip("/"))
                settled = after + int(1.5 * CLOCK_HZ)
                total, count, low, high = 0.0, 0, float("inf"), 0.0
                for path, kind, values in client.messages(4.5):
                    if kind != DEMOD_SAMPLE:
                        continue
                    for sample in values:
                        if settled <= sample.timestamp < settled + MEAN_SECONDS * CLOCK_HZ:
                            total += sample.r
                            count += 1
                            low, high = min(low, sample.r), max(high, sample.r)
                mean = total / count if count else float("nan")
                means[(order, tc)].append(mean)
                print("pid run %d ORDER %d TIMECONSTANT %g  R mean %.7f V (%d samples, %.7f to "
                      "%.7f V), bound %.7f to %.7f V: %s  load %.1f"
                      % (run, order, tc, mean, count, low, high, low_bound, high_bound,
                         outside(mean, low_bound, high_bound, mean_high),
                         load_average()), flush=True)
            client.close()
        finally:
            if rig:
                rig.close()
            spinners.stop()
            meter.stop()
    for (order, tc), values in means.items():
        low_bound, high_bound, mean_high = bounds.get((order, tc), (float("nan"),) * 3)
        inside = sum(1 for v in values if low_bound <= v <= high_bound)
        with_mean = sum(1 for v in values if high_bound < v <= mean_high)
        beyond = [v - mean_high if v > high_bound else v - low_bound for v in values
                  if not low_bound <= v <= mean_high]
        lines.append("pid ORDER %d TIMECONSTANT %g  R mean %.7f to %.7f V over %d runs: %d within "
                     "the bound %.7f to %.7f V, %d more within %.7f V with the ripple's mean, "
                     "%d outside%s"
                     % (order, tc, min(values), max(values), len(values), inside, low_bound,
                        high_bound, with_mean, mean_high, len(beyond),
                        " (by %s V)" % " ".join("%+.2g" % b for b in beyond) if beyond else ""))
        print(lines[-1], flush=True)
    return lines


# --- lag ---------------------------------------------------------------------------------

class Frames:
    """Binary messages from a socket read in a select loop."""

    def __init__(self, client):
        """Takes over `client`'s socket and what it has received and not yet taken."""
        self.sock = client.sock
        self.sock.setblocking(False)
        self.buffer = bytearray(32 << 20)
        self.end = client.end - client.start
        self.buffer[:self.end] = client.buffer[client.start:client.end]
        self.start = 0

    def read(self):
        if len(self.buffer) - self.end < (4 << 20):
            waiting = self.end - self.start
            self.buffer[:waiting] = self.buffer[self.start:self.end]
            self.start, self.end = 0, waiting
        with memoryview(self.buffer) as view:
            n = self.sock.recv_into(view[self.end:])
        if n == 0:
            raise ConnectionError("closed")
        self.end += n
        out = []
        while self.end - self.start >= 12:
            kind, length = struct.unpack_from("<H2xI", self.buffer, self.start)
            if self.end - self.start < length:
                break
            out.append((kind, bytes(self.buffer[self.start + 12:self.start + length])))
            self.start += length
        return out


def case_lag(rig, args, offset):
    return [lag_at(rig, args, offset, rate) for rate in (0, FULL_RATE, 460000)]


def spread(values, unit=1.0):
    """p1, p50, p99, least and most of `values` times `unit` (nan without any)."""
    if not values:
        return (float("nan"),) * 5
    return tuple(unit * v for v in (percentile(values, 0.01), percentile(values, 0.5),
                                    percentile(values, 0.99), min(values), max(values)))


def lag_at(rig, args, offset, rate):
    """Rate 0: no stream, only STATUS/TIME and its gets."""
    sample_path = DEVICE + "/DEMODS/0/SAMPLE"
    setup = rig.client()
    clients = [setup]
    taken = 0.0
    read = []  # the clients read in the loop
    if rate:
        taken = setup.set_real(DEVICE + "/DEMODS/0/RATE", rate)
        setup.set_int(DEVICE + "/DEMODS/0/ENABLE", 1)
        silent = rig.client()
        silent.subscribe(sample_path)
        reader = rig.client()
        reader.subscribe(sample_path)
        clients += [silent, reader]
        read.append(reader)
    status = rig.client()
    status.subscribe(DEVICE + "/STATUS/TIME")
    clients.append(status)
    read.append(status)
    frames = {c.sock: Frames(c) for c in read}
    asker = socket.create_connection(("127.0.0.1", rig.port), timeout=10)
    asker.recv(4096)  # the greeting
    asker.setblocking(False)
    question = ("%s/STATUS/TIME ?\n" % DEVICE).encode()
    answer_prefix = ("%s/STATUS/TIME: " % DEVICE).encode()
    selector = selectors.DefaultSelector()
    for s in list(frames) + [asker]:
        selector.register(s, selectors.EVENT_READ)
    last_time = None
    errors, delays, ages = array.array("d"), array.array("d"), array.array("d")
    asked, text = False, b""
    next_question = time.monotonic()
    until = time.monotonic() + args.seconds
    while time.monotonic() < until:
        if not asked and time.monotonic() >= next_question:
            asker.sendall(question)
            asked, next_question = True, time.monotonic() + 0.05
        for key, _ in selector.select(0.05):
            if key.fileobj is asker:
                try:
                    part = asker.recv(65536)
                except BlockingIOError:
                    continue
                now = time.monotonic()
                text += part
                *answers, text = text.split(b"\n")
                for answer in answers:
                    if answer.startswith(answer_prefix):
                        ages.append(now - offset - int(answer[len(answer_prefix):]) / CLOCK_HZ)
                        asked = False
                continue
            try:
                messages = frames[key.fileobj].read()
            except BlockingIOError:
                continue
            now = time.monotonic()
            for kind, body in messages:
                if kind != 15:
                    continue
                path = _value_path(body)
                vkind, count, plen = struct.unpack_from("<HIH", body)
                data = memoryview(body)[8 + plen:]
                if path.endswith("/STATUS/TIME"):
                    last_time = struct.unpack_from("<q", data, (count - 1) * 8)[0]
                elif vkind == DEMOD_SAMPLE and count:
                    newest = struct.unpack_from("<Q", data, (count - 1) * 64)[0]
                    delay = now - offset - newest / CLOCK_HZ
                    delays.append(delay)
                    if last_time is not None:
                        errors.append((last_time - newest) / CLOCK_HZ - delay)
    asker.close()
    for c in clients:
        c.close()
    if rate:
        line = ("lag %7.0f Sa/s  recipe off by p1 %+.3f  p50 %+.3f  p99 %+.3f  least %+.3f  "
                "most %+.3f s;  delay p50 %.3f  p99 %.3f  max %.3f s  (%d blocks);  "
                % ((taken,) + spread(errors) + spread(delays)[1:3] + (spread(delays)[4],
                                                                        len(delays))))
    else:
        line = "lag no stream  "
    line += ("get of TIME %.0f to %.0f ms old, p50 %.0f  p99 %.0f ms (%d gets)  load %.1f"
             % (spread(ages, 1e3)[3], spread(ages, 1e3)[4], spread(ages, 1e3)[1],
                spread(ages, 1e3)[2], len(ages), load_average()))
    print(line, flush=True)
    return line


# --- imps --------------------------------------------------------------------------------

IMPS = DEVICE + "/IMPS/0"
IMPS_RATES = (0.22, 0.44, 0.88, 1.76, 3.51, 57600, 115000, 230000, 460000, 921000, FULL_RATE)
IMPS_DUT = ("--dut", "R=1k||C=100n")
KEPT_A_SECOND = 200000  # records a second whose delays are kept: every n-th above it
IMPS_PATIENCE = 60.0  # seconds a span's last records may come late


def grid_rate(rate):
    """The demodulators' rate next to `rate`: 210 MHz / (114 x 2^k)."""
    grid = FULL_RATE
    while grid / 2 >= rate or grid - rate > rate - grid / 2:
        grid /= 2
    return grid


class RecordTimer:
    """Reads the impedance records of a subscribed client on a thread of its own, all the
    time. For a span of the instrument's time given to start(), keeps how late its records
    came (every `stride`-th of each message, its oldest first), counts them and notes their
    first and last time stamps and arrivals; `done` is set when a record stamped after the
    span comes."""

    def __init__(self, client, offset, nice=0):
        self.frames = Frames(client)
        self.offset = offset
        self.nice = nice
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.since = self.until = None
        self.stopped = False
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def start(self, stride, since, until):
        """Times the records stamped from `since` up to `until` (instrument time)."""
        with self.lock:
            self.delays = array.array("d")
            self.records = 0
            self.first = self.last = self.first_arrival = self.last_arrival = None
            self.stride, self.since, self.until = stride, since, until
            self.done.clear()

    def stop(self):
        """(delays, records, (first, last) time stamp, (first, last) arrival) of the span."""
        with self.lock:
            self.since = self.until = None
            if self.failure:
                raise self.failure
            return (self.delays, self.records, (self.first, self.last),
                    (self.first_arrival, self.last_arrival))

    def close(self):
        self.stopped = True
        self.thread.join()

    def _run(self):
        if self.nice:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), self.nice)
        selector = selectors.DefaultSelector()
        selector.register(self.frames.sock, selectors.EVENT_READ)
        try:
            while not self.stopped:
                if not selector.select(0.2):
                    continue
                try:
                    messages = self.frames.read()
                except BlockingIOError:
                    continue
                now = time.monotonic()
                with self.lock:
                    if self.since is not None:
                        self._take(messages, now)
        except (OSError, ConnectionError) as failure:
            self.failure = failure
            self.done.set()
        finally:
            selector.close()

    def _take(self, messages, now):
        base = now - self.offset
        for kind, body in messages:
            if kind != 15:
                continue
            vkind, count, plen = struct.unpack_from("<HIH", body)
            if vkind != IMPEDANCE_SAMPLE or not count:
                continue
            words = memoryview(body)[8 + plen:8 + plen + 80 * count].cast("Q")
            stamps = words[::10].tolist()
            if stamps[-1] >= self.until:
                self.done.set()
            if stamps[-1] < self.since or stamps[0] >= self.until:
                continue
            if stamps[0] < self.since or stamps[-1] >= self.until:
                stamps = [t for t in stamps if self.since <= t < self.until]
            kept = stamps[::self.stride]
            self.delays.extend([base - t / CLOCK_HZ for t in kept])
            self.records += len(stamps)
            if self.first is None:
                self.first, self.first_arrival = stamps[0], now
            self.last, self.last_arrival = stamps[-1], now


def take_rate(rig, client, rate):
    """Writes DEMOD/RATE and waits until the demodulators run at the rate of their grid next to
    it; that rate."""
    grid = grid_rate(rate)
    for attempt in range(5):
        try:
            client.set_real(IMPS + "/DEMOD/RATE", rate)
            break
        except LookupError:
            # The write went unanswered: the channel did not take it.
            print("imps: DEMOD/RATE %g unanswered, written again; the server's log ends: %s"
                  % (rate, rig.log_tail()), flush=True)
            time.sleep(1.0)
    deadline = time.monotonic() + 30
    while abs(client.get(DEVICE + "/DEMODS/0/RATE") - grid) > 1e-3 * grid:
        if time.monotonic() > deadline:
            raise TimeoutError("the channel did not take %g Sa/s" % rate)
        time.sleep(0.1)
    return grid


def case_imps(rig, args, offset):
    client = rig.client()
    # The instrument's gain-range tables come through its command channel after it is
    # announced: the channel is enabled once they are surely in.
    client.get(IMPS + "/FREQ")
    time.sleep(3.0)
    client.set_int(IMPS + "/MODEL", 0)
    client.set_int(IMPS + "/ENABLE", 1)
    subscriber = rig.client()
    subscriber.subscribe(IMPS + "/SAMPLE")
    timer = RecordTimer(subscriber, offset, args.reader_nice)
    lines = []
    try:
        for rate in IMPS_RATES:
            grid = take_rate(rig, client, rate)
            # The span: from two records' time (at least 2 s) after the rate was taken, for
            # --seconds or eight records' time; then wait for its last records.
            warm_up, window = max(2.0, 2.0 / grid), max(args.seconds, 8.0 / grid)
            since = client.instrument_time(DEVICE.strip("/")) + int(warm_up * CLOCK_HZ)
            timer.start(max(1, int(grid // KEPT_A_SECOND)), since,
                        since + int(window * CLOCK_HZ))
            complete = timer.done.wait(warm_up + window + IMPS_PATIENCE)
            delays, records, (first, last), (came, ended) = timer.stop()
            missing = pace = 0
            if records > 1:
                missing = max(0, round((last - first) * grid / CLOCK_HZ) + 1 - records)
                if ended > came:
                    pace = (last - first) / CLOCK_HZ / (ended - came)
            _, p50, p99, _, most = spread(delays)
            lines.append("imps %10.2f Sa/s  delay p50 %.3f  p99 %.3f  most %.3f s  (%d records "
                         "of %.0f s, %d missing, came at %.2f x real time%s)  load %.1f"
                         % (grid, p50, p99, most, records, window, missing, pace,
                            "" if complete else "; the span's end did not come",
                            load_average()))
            print(lines[-1], flush=True)
    finally:
        timer.close()
        subscriber.close()
        client.close()
    return lines


# --- sweep -------------------------------------------------------------------------------

def case_sweep(rig, args, offset):
    script = os.path.join(HERE, "..", "..", "docs", "examples", "sweep.py")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    lines = []
    for settle, times in ((None, 5), (29.2, 2)):
        values = []
        for _ in range(times):
            command = [sys.executable, script, "--port", str(rig.port), "--device",
                       DEVICE.strip("/"), "--input", "1", "--start", "1e6", "--stop", "999e3",
                       "--points", "2", "--order", "8"]
            if settle is not None:
                command += ["--settle", str(settle)]
            done = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
            points = [line.split() for line in done.stdout.splitlines()
                      if line and line[0].isdigit()]
            if done.returncode != 0 or len(points) != 2:
                raise RuntimeError("sweep.py failed: %s%s" % (done.stdout, done.stderr))
            values.append(float(points[1][1]))
        lines.append("sweep 999 kHz after 1 MHz, ORDER 8, 1 ms, settle %s:  R %s uV  load %.1f"
                     % ("default" if settle is None else settle,
                        " ".join("%.2f" % (v * 1e6) for v in values), load_average()))
        print(lines[-1], flush=True)
    return lines


CASES = {"harmonic": case_harmonic, "lag": case_lag, "imps": case_imps, "sweep": case_sweep}
SIM_ARGS = {"imps": IMPS_DUT}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--cases", default="harmonic,pid,lag,imps,sweep")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--sim-nice", type=int, default=-20,
                        help="the simulator's niceness (0: as the other programs)")
    parser.add_argument("--reader-nice", type=int, default=-20,
                        help="the niceness of the impedance records' reader (0: as the "
                             "other programs)")
    args = parser.parse_args()
    # A stop, also one from a shell that started this in the background (which ignores
    # Ctrl-C there), ends the run through its clean-ups: the processes it started stop.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, signal.default_int_handler)
    lines = []
    for case in args.cases.split(","):
        if case == "pid":
            lines += case_pid(args.build, args)
            continue
        for run in range(args.runs):
            rig = Rig(args.build, SIM_ARGS.get(case, ()), args.sim_nice)
            spinners = meter = None
            try:
                # The clocks' offset before the load starts.
                offset = rig.offset()
                spinners, meter = Spinners(args.busy), LoadMeter()
                global_meter(meter)
                time.sleep(1.0)
                lines += CASES[case](rig, args, offset)
            finally:
                if spinners:
                    spinners.stop()
                    meter.stop()
                rig.close()
    print("\n".join(["", "busy %d" % args.busy] + lines))


if __name__ == "__main__":
    main()
