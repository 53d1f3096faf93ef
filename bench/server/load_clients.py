"""What the load scripts beside this file share: the folder and port a run takes, the figures of
a process, binary requests, and clients that connect, subscribe and read as a crowd.

Standard library only; uses docs/examples/binary_client.py.
"""
import multiprocessing
import os
import random
import socket
import sys
import struct
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "docs", "examples"))
from binary_client import BinaryClient  # noqa: E402,F401 (for the scripts that import it here)

TAKE = 64 * 1024  # what a taking crowd member takes at a time
TCP_ESTABLISHED = 1


# --- a run's folder, its port and its processes ----------------------------------------------

def free_port():
    """A free port the server's option takes (below 32768)."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class Spinners:
    """N processes that keep a core busy each, until stop() or for `limit` seconds at most."""

    def __init__(self, count, limit=1800):
        self.procs = [subprocess.Popen(["timeout", str(limit), "sh", "-c", "while :; do :; done"])
                      for _ in range(count)]

    def stop(self):
        # timeout hands SIGTERM on to the spinning shell.
        for p in self.procs:
            p.terminate()
        for p in self.procs:
            p.wait()


def private_environment(prefix, budget_mib):
    """A folder of its own (runtime, device and temporary folders in it) and the environment
    that gives the server and the simulator those folders and `budget_mib` (0: the server's
    default budget); (folder, environment)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VERODOVE_")}
    env.update(VERODOVE_RUNTIME_DIR=os.path.join(folder, "run"),
               VERODOVE_USB_DIR=os.path.join(folder, "usb"),
               TMPDIR=os.path.join(folder, "tmp"))
    for sub in ("run", "usb", "tmp"):
        os.makedirs(os.path.join(folder, sub))
    if budget_mib:
        env["VERODOVE_SESSION_MEMORY"] = str(budget_mib)
    return folder, env


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """CPU seconds of process `pid` and of its busiest threads: (total, [(name, s), ...])."""
    tick = os.sysconf("SC_CLK_TCK")
    threads = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                    name = f.read().strip()
                threads.append((name, (int(fields[11]) + int(fields[12])) / tick))
            except OSError:
                pass
    except OSError:
        pass
    threads.sort(key=lambda t: -t[1])
    return sum(t for _, t in threads), threads


def raise_priority():
    """The highest priority the system grants (unchanged when it grants none)."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, -20)
    except OSError:
        pass


# --- binary requests ----------------------------------------------------------------------

def message(kind, reference, body=b"", declared=None):
    total = 12 + len(body) if declared is None else declared
    return struct.pack("<HHIHH", kind, 0, total, reference, 0) + body


def path_body(path):
    return struct.pack("<H", len(path)) + path.encode()


# --- clients ---------------------------------------------------------------------------------

class Refused(Exception):
    pass


def connect(port, kind, rcvbuf=None, timeout=15):
    """A client connection of `kind` (ascii, binary, throttled) with its greeting (and hello)
    read; Refused when the server turns it away."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        greeting = b""
        while b"\r\n" not in greeting:
            part = s.recv(4096)
            if not part:
                raise ConnectionError("closed before the greeting")
            greeting += part
        if greeting.lower().startswith(b"connection refused"):
            raise Refused(greeting.decode("ascii", "replace").strip())
        if kind != "ascii":
            s.sendall(b"proto bin\n" if kind == "binary" else b"proto bin 0\n")
            hello = b""
            while len(hello) < 18:
                part = s.recv(18 - len(hello))
                if not part:
                    raise ConnectionError("closed before the hello")
                hello += part
    except BaseException:
        s.close()
        raise
    return s


def subscribe(s, kind, path):
    """Sends the subscription request (its answer, if any, comes with the data)."""
    if kind == "ascii":
        s.sendall(("subs %s\n" % path).encode())
    else:
        s.sendall(message(11, 1, path_body(path)))


def tcp_state(s):
    try:
        return s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    except OSError:
        return 0


def server_side_states(server_port):
    """The TCP state of the server's end of each connection to `server_port` on this machine,
    by the client's port. A server that closes a connection whose client does not read sends
    its end of the connection only after the data still queued, so the client sees nothing;
    the server's end leaves ESTABLISHED at once."""
    states = {}
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state = fields[1], fields[2], int(fields[3], 16)
                if int(local.rsplit(":", 1)[1], 16) == server_port:
                    states[int(remote.rsplit(":", 1)[1], 16)] = state
    except OSError:
        pass
    return states


def closed_by_server(st, states):
    """Whether the server has closed the connection of crowd member state `st`."""
    return (states.get(st["port"]) != TCP_ESTABLISHED
            or tcp_state(st["s"]) != TCP_ESTABLISHED)


class Member:
    """One client of a crowd and what it does:
       idle      connects and does nothing else
       silent    subscribes and never reads
       rate      subscribes and reads `rate` bytes a second (10 ms steps)
       bursts    subscribes and reads as fast as it can for 100 ms between pauses of `pause` s
       takes     subscribes and takes 64 KiB every `every` s
       readstop  subscribes, reads as fast as it can for `read_s` s, then never again"""

    def __init__(self, kind, how, path=None, rate=0.0, pause=0.0, every=0.0, read_s=0.0):
        self.kind, self.how, self.path = kind, how, path
        self.rate, self.pause, self.every, self.read_s = rate, pause, every, read_s

    def fast(self):
        """Whether it may take megabytes a second (a process of its own)."""
        return self.how in ("bursts", "readstop") or (self.how == "rate" and self.rate > 5e6)


def crowd(port, members, seconds, ready, go, result):
    """Connects `members` in turn, puts (connected, refused, failed) to `ready`, waits for
    `go`, subscribes them and lets them do what they do for `seconds`; puts what they did
    (when each was ended: seconds after they subscribed)."""
    raise_priority()
    states = []
    refused = failed = 0
    for m in members:
        try:
            s = connect(port, m.kind)
            states.append(dict(m=m, s=s, port=s.getsockname()[1], ended=None, allowance=0.0,
                               got=0, full=0, short=0))
        except Refused:
            refused += 1
        except OSError:
            failed += 1
    ready.put((len(states), refused, failed))
    go.wait(600)
    # They subscribe only now: a reader that subscribed while the others connect would hold
    # its data unread for as long as that takes.
    for st in states:
        try:
            if st["m"].how != "idle":
                subscribe(st["s"], st["m"].kind, st["m"].path)
        except OSError:
            pass
        st["s"].setblocking(False)
    began = time.monotonic()
    buf = bytearray(1 << 20)
    step = 0.01
    for i, st in enumerate(states):  # the periodic ones spread over their periods
        m = st["m"]
        period = m.every or (m.pause + 0.1 if m.how == "bursts" else 0.0)
        st["next"] = began + period * i / max(len(states), 1)

    def take(st, most):
        """Receives up to `most` bytes, as many as have arrived; notes a closed connection."""
        got = 0
        while got < most:
            try:
                n = st["s"].recv_into(buf, min(most - got, len(buf)))
            except BlockingIOError:
                break
            except OSError:
                n = 0
            if n == 0:
                st["ended"] = time.monotonic() - began
                break
            got += n
        st["got"] += got
        return got

    deadline = began + seconds
    checked = previous = began
    stall = 0.0  # the longest time between two steps beyond the step: the crowd kept waiting
    while True:
        now = time.monotonic()
        if now >= deadline:
            break
        stall = max(stall, now - previous - step)
        previous = now
        for st in states:
            if st["ended"] is not None:
                continue
            m = st["m"]
            if m.how == "rate":
                st["allowance"] = min(st["allowance"] + m.rate * step, max(m.rate, 65536))
                st["allowance"] -= take(st, int(st["allowance"]))
            elif m.how == "bursts":
                if now >= st["next"] + 0.1:
                    st["next"] += m.pause + 0.1
                elif now >= st["next"]:
                    take(st, 1 << 30)
            elif m.how == "takes":
                if now >= st["next"]:
                    st["next"] += m.every
                    if take(st, TAKE) == TAKE:
                        st["full"] += 1
                    else:
                        st["short"] += 1
            elif m.how == "readstop" and now < began + m.read_s:
                take(st, 1 << 30)
        if now - checked >= 0.25:  # has the server closed them?
            checked = now
            server_states = server_side_states(port)
            for st in states:
                if st["ended"] is None and closed_by_server(st, server_states):
                    st["ended"] = now - began
        time.sleep(max(0.0, step - (time.monotonic() - now)))
    result.put(dict(ended=[(st["m"].kind, st["ended"]) for st in states],
                    full=sum(st["full"] for st in states),
                    short=sum(st["short"] for st in states),
                    got=sum(st["got"] for st in states), stall=stall))
    for st in states:
        st["s"].close()


class Crowd:
    """Members in processes of at most `per_process` each, a fast one in a process of its
    own. start() connects them all; go() starts what they do."""

    def __init__(self, port, members, seconds, per_process=30):
        self.ready = multiprocessing.Queue()
        self.result = multiprocessing.Queue()
        self.go_event = multiprocessing.Event()
        groups, group = [], []
        for m in members:
            if m.fast():
                groups.append([m])
            else:
                group.append(m)
                if len(group) == per_process:
                    groups.append(group)
                    group = []
        if group:
            groups.append(group)
        self.processes = [multiprocessing.Process(target=crowd, args=(
            port, g, seconds, self.ready, self.go_event, self.result)) for g in groups]
        self.seconds = seconds

    def start(self):
        """Connects every member; (connected, refused, failed)."""
        for p in self.processes:
            p.start()
        totals = [0, 0, 0]
        for _ in self.processes:
            for i, n in enumerate(self.ready.get(timeout=600)):
                totals[i] += n
        return tuple(totals)

    def go(self):
        self.go_event.set()
        return time.monotonic()

    def results(self):
        out = dict(ended=[], full=0, short=0, got=0)
        stall = 0.0
        for _ in self.processes:
            r = self.result.get(timeout=self.seconds + 120)
            for k in out:
                out[k] += r[k]
            stall = max(stall, r["stall"])
        out["stall_ms"] = round(stall * 1000)
        for p in self.processes:
            p.join(10)
        out["ended_count"] = sum(1 for _, t in out["ended"] if t is not None)
        return out
