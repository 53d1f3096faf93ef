#!/usr/bin/env python3
"""The timing a client sees, on a quiet computer and on one busy with other programs: figures
docs/clients.md gives, measured against a Release server and the simulated instrument. (How
late impedance records come: bench/modules/bench_imps_record_cost.cpp.)

    python3 timing_figures.py --build BUILD [--cases harmonic,pid,lag] [--runs 3]
                              [--busy N] [--seconds 10] [--sim-nice -20]

BUILD is a build folder holding src/app/veRodove and src/app/veRodoveSim. Every run starts the
simulator (by default at the highest priority the system grants: it stands in for hardware,
which the computer's load does not slow down; --sim-nice 0 runs it as the other programs) and
the server, each in a folder of its own; the clients run at normal priority, as a lab's script
does. --busy N runs N processes that spin on a core each, from the moment the clocks' offset
is taken (below) to the end of the run. Every line ends with the load: the mean number of
tasks that wanted a core (running or runnable) while it ran, sampled every 0.2 s.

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
            range of the means over the runs.
  lag       A binary reader of demodulator 0 at the full rate, then at 460 kSa/s, beside a
            subscriber of it that never reads (the server's default budget), with STATUS/TIME
            on a second connection read in the same loop, for --seconds: at each block, how far
            the delay that the latest TIME gives ((TIME - newest time stamp) / 210 MHz) was
            off the delay measured with the offset (p1, p50, p99, least, most), and that delay.

Standard library only; uses docs/examples/binary_client.py.
"""
import argparse
import array
import os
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
sys.path.insert(0, os.path.join(HERE, "..", "..", "docs", "examples"))
from binary_client import DEMOD_SAMPLE, BinaryClient, _value_path  # noqa: E402
from load_clients import free_port, private_environment  # noqa: E402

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


def load_average():
    """The mean number of tasks that wanted a core since the run began."""
    return meter.mean() if meter else float("nan")


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Spinners:
    """N processes that keep a core busy each, until stop()."""

    def __init__(self, count):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                      for _ in range(count)]

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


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

def case_pid(build, args):
    lines = []
    settings = ((1, 0.001), (2, 0.001), (4, 0.001), (8, 0.001), (1, 0.01))
    means = {s: [] for s in settings}
    for run in range(args.runs):
        rig = Rig(build, (), args.sim_nice)
        try:
            client = rig.client()
            pid = DEVICE + "/PIDS/0"
            demod = DEVICE + "/DEMODS/0"
            client.set_real(DEVICE + "/OSCS/0/FREQ", 1000.0)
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
            for name, value in (("P", 0.0), ("I", 100.0), ("D", 0.0), ("CENTER", 0.0),
                                ("RANGE", 0.7), ("SETPOINT", 0.2)):
                client.set_real(pid + "/" + name, value)
            client.set_int(pid + "/ENABLE", 1)
            client.subscribe(demod + "/SAMPLE")
            for order, tc in settings:
                client.set_int(demod + "/ORDER", order)
                client.set_real(demod + "/TIMECONSTANT", tc)
                after = client.instrument_time(DEVICE.strip("/"))
                settled = after + int(1.5 * CLOCK_HZ)
                total, count, low, high = 0.0, 0, float("inf"), 0.0
                for path, kind, values in client.messages(4.5):
                    if kind != DEMOD_SAMPLE:
                        continue
                    for sample in values:
                        if settled <= sample.timestamp < settled + 2 * CLOCK_HZ:
                            total += sample.r
                            count += 1
                            low, high = min(low, sample.r), max(high, sample.r)
                mean = total / count if count else float("nan")
                means[(order, tc)].append(mean)
                print("pid run %d ORDER %d TIMECONSTANT %g  R mean %.5f V (%d samples, %.4f to "
                      "%.4f V)  load %.1f" % (run, order, tc, mean, count, low, high,
                                              load_average()), flush=True)
            client.close()
        finally:
            rig.close()
    for (order, tc), values in means.items():
        lines.append("pid ORDER %d TIMECONSTANT %g  R mean %.5f to %.5f V over %d runs  load %.1f"
                     % (order, tc, min(values), max(values), len(values), load_average()))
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
    return [lag_at(rig, args, offset, rate) for rate in (FULL_RATE, 460000)]


def lag_at(rig, args, offset, rate):
    sample_path = DEVICE + "/DEMODS/0/SAMPLE"
    setup = rig.client()
    taken = setup.set_real(DEVICE + "/DEMODS/0/RATE", rate)
    setup.set_int(DEVICE + "/DEMODS/0/ENABLE", 1)
    silent = rig.client()
    silent.subscribe(sample_path)
    reader = rig.client()
    reader.subscribe(sample_path)
    status = rig.client()
    status.subscribe(DEVICE + "/STATUS/TIME")
    frames = {c.sock: Frames(c) for c in (reader, status)}
    selector = selectors.DefaultSelector()
    for s in frames:
        selector.register(s, selectors.EVENT_READ)
    last_time = None
    errors, delays = array.array("d"), array.array("d")
    until = time.monotonic() + args.seconds
    while time.monotonic() < until:
        for key, _ in selector.select(0.5):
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
    for c in (silent, reader, status, setup):
        c.close()
    line = ("lag %7.0f Sa/s  recipe off by p1 %+.3f  p50 %+.3f  p99 %+.3f  least %+.3f  most %+.3f s;  "
            "delay p50 %.3f  p99 %.3f  max %.3f s  (%d blocks)  load %.1f"
            % (taken, percentile(errors, 0.01), percentile(errors, 0.5), percentile(errors, 0.99),
               min(errors), max(errors), percentile(delays, 0.5), percentile(delays, 0.99),
               max(delays), len(delays), load_average()))
    print(line, flush=True)
    return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--cases", default="harmonic,pid,lag")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--busy", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--sim-nice", type=int, default=-20,
                        help="the simulator's niceness (0: as the other programs)")
    args = parser.parse_args()
    global meter
    lines = []
    for case in args.cases.split(","):
        if case == "pid":
            spinners, meter = Spinners(args.busy), LoadMeter()
            try:
                lines += case_pid(args.build, args)
            finally:
                spinners.stop()
                meter.stop()
            continue
        for run in range(args.runs):
            rig = Rig(args.build, (), args.sim_nice)
            spinners = None
            try:
                # The clocks' offset before the load starts.
                offset = rig.offset()
                spinners, meter = Spinners(args.busy), LoadMeter()
                time.sleep(1.0)
                lines += {"harmonic": case_harmonic, "lag": case_lag}[case](rig, args, offset)
            finally:
                if spinners:
                    spinners.stop()
                    meter.stop()
                rig.close()
    print("\n".join(["", "busy %d" % args.busy] + lines))


if __name__ == "__main__":
    main()
