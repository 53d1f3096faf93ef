#!/usr/bin/env python3
"""Clients that hold the sessions' memory, beside well-behaved ones: a load run against a
Release server and the simulated instrument.

    python3 session_memory_load.py --build BUILD [--build OTHER ...] [--budget MIB ...]
                                   [--cases 1,2,3,4,5] [--seconds 8] [--runs 1]

For each budget and case it starts the simulator and the server of each build in turn
(interleaved: build A, build B, build A, ... per case), with VERODOVE_SESSION_MEMORY set
(0: the machine's default), and prints one line per run:

    peak resident memory over the server's resident memory before the load (MiB), the
    well-behaved stream reader's lost samples, the p99 of a well-behaved client's get/set
    round trips (ms), and connections refused (of those tried during the load), plus what
    the case measures of its own; the cores the server (and its busiest threads) and the
    simulator used, and the load average. Case 5 also gives, for the late subscriber and the
    well-behaved reader, their gaps (seconds after subscribing, samples missing), and the
    stream time their samples cover against the time they read (less without gaps: the
    stream came late, it was not dropped), and the server's budget refusal lines.

The cases:
  1  16 clients send "tr /" 3,000 times each and never read.
  2  Connections that each send one binary header declaring 8 MiB and nothing more.
  3  Clients of case 1 fill the budget; then a client sends 4,000 "tr /" and reads only
     3 s later: did it get every answer?
  4  Three more full-rate stream readers and one subscriber that never reads.
  5  Subscribers that never read, and 64 binary requests of 1 MiB held one byte short of
     their end; then a client connected before subscribes: how much of its stream it gets.
  6  20 (--count) ASCII clients "subs" the first CPU's user registers (4 KiB receive
     buffers) and never read, while one client sets all 64 of them 150,000 times (--sets;
     pipelined in chunks, for --seconds at most) and reads its answers: the answers it got
     of those it asked for, and how long that took.
  7  As 6 with 30 (--count) binary subscribers.
  8  100 (--count) binary subscribers of the demodulator stream (4 KiB receive buffers) that
     never read, the stream at 460 kSa/s beside the well-behaved reader (--count 0 is the
     control): the resident memory at the end over that before the load (steady growth).

Cases 6 to 8 do without the get/set client, and the well-behaved reader of 8 reads its
stream at 460 kSa/s.

Cases 9 to 12 (run at --budget 16 to see them at the smallest budget) have no well-behaved
clients of their own; each gives peak (the growth over the server's resident memory before the
load, MiB), the highest budget use the server logged ("used up (N of M MiB)", and how many such
lines) and the clients it closed (ended):
  9  Four instruments; 150 ASCII clients (4 KiB receive buffers) each pipeline 300 listings of
     the whole tree ("tr /") and read about 20 KB/s, for --seconds: the clients admitted of
     150 and what they read.
  10 300 binary clients read a full-rate stream at 300 KB/s each; once they are in, a new client tries to connect every 0.5 s for --seconds, and each one
     greeted sends a 4 MiB binary request: the readers admitted of 300, the new clients greeted
     of those tried, the 4 MiB requests refused (0x8002) of those sent.
  11 As 10 with 300 binary subscribers of the stream that never read.
  12 50 (--count) clients (4 KiB receive buffers) each pipeline 2,000 requests, gets of a
     demodulator's rate and listings of the whole tree in turn, and never read, for --seconds.

Standard library only; uses docs/examples/binary_client.py (through load_clients.py, which
holds what this and the other load scripts share). Stream data against the budget (lagging
streams, silent and slow readers, resets): stream_memory_load.py beside this file.
"""
import argparse
import multiprocessing
import os
import shutil
import socket
import struct
import subprocess
import time

from load_clients import (BinaryClient, Crowd, Member, cpu_seconds, free_port, message,
                          path_body, private_environment, status_kib)

SERIAL = "4410"
DEVICE = "/dev" + SERIAL
SAMPLE = DEVICE + "/demods/0/sample"
USERREGS = DEVICE + "/cpus/0/userregs"
PERIOD = 32 * 64  # clock periods between samples at the rate the cases set
RATE = 210e6 / PERIOD
FAST_PERIOD = 456  # 460 kSa/s


class Server:
    def __init__(self, build, budget_mib, period=PERIOD, instruments=1):
        self.folder, env = private_environment("session-load-", budget_mib)
        app = os.path.join(build, "src", "app")
        control = os.path.join(self.folder, "sim.ctl")
        self.log = open(os.path.join(self.folder, "server.log"), "w")
        self.sim = subprocess.Popen([os.path.join(app, "veRodoveSim"), "--serial", SERIAL,
                                     "--count", str(instruments), "--control", control], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = free_port()
        self.server = subprocess.Popen([os.path.join(app, "veRodove"), "--port", str(self.port)],
                                       env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                client = BinaryClient(port=self.port, timeout=5)
                for i in range(instruments):
                    client.wait_for_device("dev%d" % (int(SERIAL) + i), seconds=60)
                client.set_real(DEVICE + "/demods/0/rate", 210e6 / period)
                client.set_int(DEVICE + "/demods/0/enable", 1)
                client.close()
                break
            except (OSError, LookupError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    def stop(self):
        for p in (self.server, self.sim):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def lost_samples(stamps, period=PERIOD):
    lost = 0
    for a, b in zip(stamps, stamps[1:]):
        step = b - a
        if step * 2 >= period * 3:
            lost += (step + period // 2) // period - 1
    return lost


def gaps(stamps, began):
    """Gaps in a stream: (seconds after `began` the sample after the gap arrived, samples
    missing), from (arrival time, timestamp) pairs."""
    found = []
    for (_, a), (t, b) in zip(stamps, stamps[1:]):
        step = b - a
        if step * 2 >= PERIOD * 3:
            found.append((round(t - began, 2), (step + PERIOD // 2) // PERIOD - 1))
    return found


def fast_stream_reader(port, seconds, result):
    """Subscribes and reads for `seconds` a stream at 460 kSa/s, keeping the time stamps
    only; puts (samples, lost)."""
    try:
        client = BinaryClient(port=port, timeout=10)
        client.subscribe(SAMPLE)
        flat = []
        for path, kind, values in client.messages(seconds):
            if kind == 3 and path.lower() == SAMPLE:
                flat.extend(values.timestamps)
        client.close()
        result.put((len(flat), lost_samples(flat, FAST_PERIOD), {}))
    except (OSError, LookupError) as failure:
        result.put((0, -1, dict(failure=str(failure))))


def setter(port, sets, seconds, result):
    """Sets every user register of the first CPU up to `sets` times within `seconds`,
    pipelined 500 lines at a time with up to two such chunks unanswered, and reads the
    answers; puts (answers got, answers expected for the sets sent, seconds)."""
    answers = wanted = 0
    try:
        s = raw_client(port, rcvbuf=1 << 20)
        s.settimeout(30)
        s.sendall(("%s/* ?\n" % USERREGS).encode())
        got = s.recv(1 << 16)
        s.settimeout(0.5)
        try:
            while True:  # until the answers have stopped for 0.5 s
                part = s.recv(1 << 16)
                if not part:
                    break
                got += part
        except socket.timeout:
            pass
        registers = got.count(b"\r\n")
        s.settimeout(30)
        began = time.monotonic()
        chunk, sent, pending = 500, 0, b""
        while answers < wanted or (sent < sets and time.monotonic() < began + seconds):
            while (sent < sets and time.monotonic() < began + seconds
                   and wanted - answers < 2 * chunk * registers):
                n = min(chunk, sets - sent)
                s.sendall("".join("%s/* %d\n" % (USERREGS, (sent + i) % 1000)
                                  for i in range(n)).encode())
                sent += n
                wanted += n * registers
            if answers >= wanted:
                continue
            part = s.recv(1 << 20)
            if not part:
                raise ConnectionError("closed")
            pending += part
            answers += pending.count(b"\r\n")
            pending = pending[pending.rfind(b"\r\n") + 2:] if b"\r\n" in pending else pending
        s.close()
        result.put((answers, wanted, round(time.monotonic() - began, 1)))
    except OSError as failure:
        result.put((answers, wanted, str(failure)))


def stream_reader(port, seconds, start_after, result):
    """Subscribes (after `start_after` s) and reads for `seconds`; puts (samples, lost,
    details): the gaps, how long the subscription took, and how far the last sample read
    lagged behind the stream (stream time covered against the time spent reading: a reader
    short of a core falls behind without losing anything)."""
    try:
        client = BinaryClient(port=port, timeout=10)
        time.sleep(start_after)
        asked = time.monotonic()
        client.subscribe(SAMPLE)
        began = time.monotonic()
        stamps = []
        for path, kind, values in client.messages(seconds):
            if kind == 3 and path.lower() == SAMPLE:
                now = time.monotonic()
                stamps.extend((now, t) for t in values.timestamps)
        ended = time.monotonic()
        client.close()
        flat = [t for _, t in stamps]
        covered = (flat[-1] - flat[0]) / (RATE * PERIOD) if len(flat) > 1 else 0.0
        details = dict(subscribe_s=round(began - asked, 2), read_s=round(ended - began, 2),
                       stream_s=round(covered, 2), gaps=gaps(stamps, began))
        result.put((len(flat), lost_samples(flat), details))
    except (OSError, LookupError) as failure:
        result.put((0, -1, dict(failure=str(failure))))


def budget_lines(log_path):
    """What the server logged of its sessions' budget: the refusal lines, by kind, with the
    use they report (MiB), first and last."""
    kinds = {"given up": "gaveUp", "dropped": "dropped", "refused": "refused"}
    seen = {}
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                if "memory for client sessions is used up" not in line:
                    continue
                kind = next((v for k, v in kinds.items() if k in line), "other")
                use = line.split("used up (", 1)[1].split(" MiB", 1)[0]
                entry = seen.setdefault(kind, [0, use, use])
                entry[0] += 1
                entry[2] = use
    except OSError:
        pass
    return ";".join("%s %d lines %s..%s MiB" % (k, v[0], v[1], v[2]) for k, v in seen.items())


def get_set_client(port, seconds, result):
    """Sets and gets a node all the time; puts the round trips (s) and the failures."""
    trips, failures = [], 0
    try:
        client = BinaryClient(port=port, timeout=10)
        end = time.monotonic() + seconds
        value = 1000.0
        while time.monotonic() < end:
            value = 2000.0 if value == 1000.0 else 1000.0
            began = time.monotonic()
            try:
                client.set_real(DEVICE + "/oscs/1/freq", value)
                client.get(DEVICE + "/oscs/1/freq")
                trips.append(time.monotonic() - began)
            except (OSError, LookupError):
                failures += 1
                break
            time.sleep(0.02)
    except OSError:
        failures += 1
    result.put((trips, failures))


def prober(port, seconds, result):
    """Tries a new connection every 0.25 s; puts (tried, refused)."""
    tried = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tried += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.settimeout(5)
                greeting = b""
                while b"\r\n" not in greeting:
                    part = s.recv(4096)
                    if not part:
                        break
                    greeting += part
                if greeting.startswith(b"Connection refused") or b"\r\n" not in greeting:
                    refused += 1
        except OSError:
            refused += 1
        time.sleep(0.25)
    result.put((tried, refused))


def raw_client(port, rcvbuf=4096, binary=False):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    greeting = b""
    while b"\r\n" not in greeting:
        part = s.recv(4096)
        if not part:
            raise ConnectionError("closed")
        greeting += part
    if b"refused" in greeting.lower():
        raise ConnectionError("refused")
    if binary:
        s.sendall(b"proto bin\n")
        hello = b""
        while len(hello) < 18:
            part = s.recv(18 - len(hello))
            if not part:
                raise ConnectionError("closed")
            hello += part
    return s


def clients_that_send(port, count, request, binary):
    """`count` clients (4 KiB receive buffers) that each send `request` and then nothing,
    as far as the server lets them in."""
    clients = []
    for _ in range(count):
        try:
            s = raw_client(port, binary=binary)
            s.sendall(request)
            clients.append(s)
        except OSError:
            pass
    return clients


def push(sockets, payload, until):
    """Sends `payload` on each socket as far as the server takes it, until `until`."""
    left = {s: memoryview(payload) for s in sockets}
    for s in sockets:
        s.setblocking(False)
    while left and time.monotonic() < until:
        for s in list(left):
            try:
                n = s.send(left[s][:65536])
                left[s] = left[s][n:]
                if not left[s]:
                    del left[s]
            except BlockingIOError:
                pass
            except OSError:
                del left[s]
        time.sleep(0.01)


def tr_output_size(port):
    """Bytes of one answer to "tr /" (what arrives until the server has been quiet 1 s)."""
    s = raw_client(port, rcvbuf=1 << 20)
    s.sendall(b"tr /\n")
    s.settimeout(1)
    got = 0
    try:
        while True:
            part = s.recv(1 << 20)
            if not part:
                break
            got += len(part)
    except socket.timeout:
        pass
    s.close()
    return got


def late_reader(port, result):
    """Sends 4,000 "tr /", reads only after 3 s; puts the bytes it got back."""
    try:
        s = raw_client(port, rcvbuf=1 << 20)
        s.sendall(b"tr /\n" * 4000)
        time.sleep(3)
        # Patient: with many clients asking for listings its answers come late, not never.
        s.settimeout(30)
        got = 0
        while True:
            try:
                part = s.recv(1 << 20)
            except socket.timeout:
                break
            if not part:
                break
            got += len(part)
        s.close()
        result.put(got)
    except OSError:
        result.put(-1)


def askers(port, count, request, rcvbuf, read_rate, seconds, result):
    """`count` ASCII clients (receive buffers of `rcvbuf`) that each push `request` as far as
    the server takes it and read `read_rate` bytes a second (0: never), for `seconds`; puts
    (admitted, bytes read, ended by the server)."""
    clients, read, ended = [], 0, 0
    for _ in range(count):
        try:
            s = raw_client(port, rcvbuf=rcvbuf)
            s.setblocking(False)
            clients.append([s, memoryview(request), 0.0, False])
        except OSError:
            pass
    began = previous = time.monotonic()
    buf = bytearray(1 << 16)
    while time.monotonic() < began + seconds:
        now = time.monotonic()
        for c in clients:
            s, left, allowance, closed = c
            if closed:
                continue
            if left:
                try:
                    c[1] = left[s.send(left[:65536]):]
                except BlockingIOError:
                    pass
                except OSError:
                    c[3] = True
                    continue
            if read_rate:
                allowance = min(allowance + read_rate * (now - previous), 65536)
                while allowance >= 1:
                    try:
                        n = s.recv_into(buf, int(min(allowance, len(buf))))
                    except BlockingIOError:
                        break
                    except OSError:
                        n = 0
                    if n == 0:
                        c[3] = True
                        ended += 1
                        break
                    allowance -= n
                    read += n
                c[2] = allowance
        previous = now
        time.sleep(0.01)
    for c in clients:
        c[0].close()
    result.put((len(clients), read, ended))


def bystanders(port, seconds, result):
    """Tries a new client every 0.5 s for `seconds`; each one greeted switches to binary and
    sends a 4 MiB request (a listing, padded); puts (tried, greeted, requests refused with
    0x8002, requests answered)."""
    tried = greeted = refused = answered = 0
    body = path_body("/qx/about/revision") + struct.pack("<I", 0)
    body += b"\0" * ((4 << 20) - 12 - len(body))
    request = message(2, 0x4242, body)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tried += 1
        try:
            s = raw_client(port, binary=True)
        except OSError:
            time.sleep(0.5)
            continue
        greeted += 1
        try:
            s.settimeout(30)
            s.sendall(request)
            header = b""
            while len(header) < 12:
                part = s.recv(12 - len(header))
                if not part:
                    raise ConnectionError("closed")
                header += part
            kind, length = struct.unpack_from("<H2xI", header)
            rest = b""
            while len(rest) < length - 12:
                part = s.recv(length - 12 - len(rest))
                if not part:
                    raise ConnectionError("closed")
                rest += part
            if kind == 16 and struct.unpack_from("<H", rest)[0] == 0x8002:
                refused += 1
            elif kind == 3:
                answered += 1
        except OSError:
            pass
        s.close()
        time.sleep(0.5)
    result.put((tried, greeted, refused, answered))


def logged_use(log_path):
    """The highest budget use the server logged ("used up (N of M MiB)") and the lines."""
    uses = []
    try:
        with open(log_path, errors="replace") as f:
            for line in f:
                at = line.find("used up (")
                if at >= 0:
                    uses.append(int(line[at + 9:].split(" ", 1)[0]))
    except (OSError, ValueError):
        pass
    return (max(uses) if uses else "-"), len(uses)


def run_issue_case(build, budget, case, seconds, count):
    """Cases 9 to 12: clients that ask much, or read a stream, beside new ones."""
    server = Server(build, budget, 114 if case in (10, 11) else PERIOD,
                    instruments=4 if case == 9 else 1)
    pid, port = server.server.pid, server.port
    extra = {}
    try:
        time.sleep(1)
        before = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")  # the peak from here on
        result = multiprocessing.Queue()
        helpers = []
        if case in (9, 12):
            if case == 9:
                request, count, rate, per = b"tr /\n" * 300, 150, 20e3, 30
            else:
                request = b"".join(b"%s/demods/0/rate ?\ntr /\n" % DEVICE.encode()
                                   for _ in range(1000))
                count, rate, per = count or 50, 0, 25
            for first in range(0, count, per):
                p = multiprocessing.Process(target=askers, args=(
                    port, min(per, count - first), request, 4096, rate, seconds, result))
                p.start()
                helpers.append(p)
            totals = [0, 0, 0]
            for _ in helpers:
                for i, n in enumerate(result.get(timeout=seconds + 300)):
                    totals[i] += n
            extra.update(admitted="%d of %d" % (totals[0], count), ended=totals[2])
            if case == 9:
                extra["read_kBps"] = round(totals[1] / seconds / max(totals[0], 1) / 1e3, 1)
        else:
            how = dict(how="rate", rate=300e3) if case == 10 else dict(how="silent")
            c = Crowd(port, [Member("binary", path=SAMPLE, **how) for _ in range(300)],
                      seconds + 2)
            connected, refused, failed = c.start()
            c.go()
            time.sleep(1)
            p = multiprocessing.Process(target=bystanders, args=(port, seconds, result))
            p.start()
            tried, greeted, req_refused, answered = result.get(timeout=seconds + 300)
            p.join(10)
            summary = c.results()
            extra.update(admitted="%d of 300" % connected, ended=summary["ended_count"],
                         new_greeted="%d of %d" % (greeted, tried),
                         requests_refused="%d of %d" % (req_refused, greeted),
                         requests_answered=answered)
        for p in helpers:
            p.join(30)
        peak = status_kib(pid, "VmHWM")
        use, lines = logged_use(server.log.name)
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        return dict(peak=(peak - before) / 1024.0, logged_use_MiB=use, use_lines=lines,
                    alive=server.server.poll() is None, load=load, **extra)
    finally:
        server.stop()


def run_case(build, budget, case, seconds, count, sets):
    if case >= 9:
        return run_issue_case(build, budget, case, seconds, count)
    server = Server(build, budget, FAST_PERIOD if case == 8 else PERIOD)
    pid = server.server.pid
    port = server.port
    results = {k: multiprocessing.Queue() for k in ("reader", "getset", "probe", "extra", "late")}
    others = []
    extra = {}
    try:
        tr_size = tr_output_size(port) if case == 3 else 0
        limit_mib = budget or 4096
        helpers = []
        if case == 8:
            reader = multiprocessing.Process(target=fast_stream_reader,
                                             args=(port, seconds + 4, results["reader"]))
        else:
            reader = multiprocessing.Process(target=stream_reader,
                                             args=(port, seconds + 4, 0, results["reader"]))
        if case not in (6, 7):
            reader.start()
            helpers.append(reader)
        if case < 6:
            getset = multiprocessing.Process(target=get_set_client,
                                             args=(port, seconds + 4, results["getset"]))
            getset.start()
            helpers.append(getset)
        late_sub = None
        if case == 5:
            late_sub = multiprocessing.Process(
                target=stream_reader, args=(port, 5, seconds - 5, results["late"]))
            late_sub.start()
            helpers.append(late_sub)
        time.sleep(2)
        before = status_kib(pid, "VmRSS")
        cpu_before = cpu_seconds(pid)[0]
        sim_before = cpu_seconds(server.sim.pid)[0]
        wall_before = time.monotonic()
        probe = multiprocessing.Process(target=prober, args=(port, seconds, results["probe"]))
        probe.start()
        helpers.append(probe)
        until = time.monotonic() + seconds
        if case in (1, 3):
            count = 16 if case == 1 else max(16, limit_mib // 4 + 4)
            for _ in range(count):
                try:
                    others.append(raw_client(port))
                except OSError:
                    pass
            payload = b"tr /\n" * 3000
            if case == 3:
                pusher = multiprocessing.Process(target=late_reader, args=(port, results["late"]))
                push(others, payload, time.monotonic() + 2)
                pusher.start()
                helpers.append(pusher)
            push(others, payload, until)
        elif case == 2:
            count = min(limit_mib // 8 * 3 // 2 + 4, 600)
            for i in range(count):
                try:
                    s = raw_client(port, binary=True)
                    s.sendall(message(9, i + 1, declared=8 << 20))
                    others.append(s)
                except OSError:
                    pass
        elif case == 4:
            for _ in range(3):
                p = multiprocessing.Process(target=stream_reader,
                                            args=(port, seconds, 0, results["extra"]))
                p.start()
                helpers.append(p)
            s = raw_client(port, binary=True)
            s.sendall(message(11, 1, path_body(SAMPLE)))
            others.append(s)
        elif case == 5:
            others += clients_that_send(port, min(limit_mib // 16 + 4, 300),
                                        message(11, 1, path_body(SAMPLE)), True)
            body = b"x" * ((1 << 20) - 12)
            for i in range(64):
                try:
                    s = raw_client(port, binary=True)
                    s.sendall(message(9, i + 1, body[:-1], declared=1 << 20))
                    others.append(s)
                except OSError:
                    pass
        elif case in (6, 7):
            request = (("subs %s\n" % USERREGS).encode() if case == 6
                       else message(11, 1, path_body(USERREGS)))
            others += clients_that_send(port, count or (20 if case == 6 else 30), request,
                                        case == 7)
            time.sleep(0.5)
            writer = multiprocessing.Process(target=setter, args=(port, sets, seconds, results["extra"]))
            writer.start()
            helpers.append(writer)
            # Until the setter is done: its answers may come slowly, not never.
            writer.join(600)
        elif case == 8:
            others += clients_that_send(port, 100 if count is None else count,
                                        message(11, 1, path_body(SAMPLE)), True)
        while time.monotonic() < until:
            time.sleep(0.1)
        steady = status_kib(pid, "VmRSS")
        for p in helpers:
            p.join(90)
        peak = status_kib(pid, "VmHWM")
        if case >= 6:
            extra["steady"] = (steady - before) / 1024.0
            extra["never reading"] = len(others)
        # Who had the cores: a stream that arrives late without gaps was produced or
        # delivered late, not dropped.
        wall = time.monotonic() - wall_before
        cpu_after, threads = cpu_seconds(pid)
        extra["server cpu"] = "%.1f cores (busiest %s)" % (
            (cpu_after - cpu_before) / wall,
            ",".join("%s %.1fs" % t for t in threads[:3]))
        extra["simulator cpu"] = "%.2f cores" % ((cpu_seconds(server.sim.pid)[0] - sim_before) / wall)
        with open("/proc/loadavg") as f:
            extra["load"] = f.read().split()[0]
        samples, lost = 0, 0
        if case not in (6, 7):
            samples, lost, reader_details = results["reader"].get(timeout=5)[:3]
        trips, failures = results["getset"].get(timeout=5) if case < 6 else ([], 0)
        if case in (6, 7):
            got, wanted, took = results["extra"].get(timeout=5)
            extra["setter answers"] = "%d of %d in %s s" % (got, wanted, took)
        tried, refused = results["probe"].get(timeout=5)
        trips.sort()
        p99 = trips[int(len(trips) * 0.99) - 1] * 1000 if trips else float("nan")
        if case == 3:
            got = results["late"].get(timeout=5)
            extra["late reader got"] = "%d of %d bytes" % (got, tr_size * 4000)
        if case == 4:
            lost_extra = [results["extra"].get(timeout=5) for _ in range(3)]
            extra["other readers lost"] = ",".join(str(r[1]) for r in lost_extra)
        if case == 5:
            late = results["late"].get(timeout=5)
            extra["late subscriber samples"] = "%d of about %d" % (late[0], int(RATE * 5))
            extra["late lost"] = late[1]
            extra["late"] = late[2]
            extra["reader"] = reader_details
            extra["server budget"] = budget_lines(server.log.name)
        alive = server.server.poll() is None
        return dict(peak=(peak - before) / 1024.0, peakTotal=peak / 1024.0, samples=samples,
                    lost=lost, p99=p99, getsetFailures=failures, tried=tried, refused=refused,
                    alive=alive, **extra)
    finally:
        for s in others:
            s.close()
        server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", action="append", required=True)
    parser.add_argument("--budget", action="append", type=int)
    parser.add_argument("--cases", default="1,2,3,4,5")
    parser.add_argument("--seconds", type=float, default=8.0)
    parser.add_argument("--count", type=int, help="clients that never read (cases 6 to 8, 12)")
    parser.add_argument("--sets", type=int, default=150000, help="the setter's sets (6, 7)")
    parser.add_argument("--runs", type=int, default=1, help="runs of each case")
    args = parser.parse_args()
    for budget in args.budget or [64, 512, 0]:
        for case in [int(c) for c in args.cases.split(",")]:
            for _, build in [(run, b) for run in range(args.runs) for b in args.build]:
                r = run_case(build, budget, case, args.seconds, args.count, args.sets)
                print("budget %s case %d %s: %s" % (budget or "default", case, build,
                                                     "  ".join("%s %s" % (k, ("%.1f" % v) if
                                                               isinstance(v, float) else v)
                                                               for k, v in r.items())),
                      flush=True)


if __name__ == "__main__":
    main()
