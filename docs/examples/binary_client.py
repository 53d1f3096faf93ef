"""A small client of veRodove's binary protocol, Python 3 standard library only.

What it keeps up with: a sample block comes as a SampleBlock that decodes a sample only when
you take it; its `timestamps` cost next to nothing. Making a DemodSample of every sample costs
about 1 to 1.5 us of CPU time each. Measured with a loop that takes every sample of one
demodulator stream (simulated instrument, Release build of the server, DemodSample.r of each
added up, the time stamps checked for gaps, 5 s): on an otherwise idle computer it kept up
with 921 kSa/s without losing a sample; on one busy with other work (load 26 on 8 cores) it
kept up with 230 kSa/s, with 460 kSa/s in one run of two (the other lost a fifth), and lost
about half of 921 kSa/s. Above what your computer keeps up with, take every n-th sample (as
demod_stream.py does), or hand the blocks to another process. A client that falls behind
loses whole blocks (the time stamps show the gap), see docs/clients.md, "Subscriptions, and
what a slow client loses".

The examples next to this file import it; docs/clients.md describes every message it
reads and writes. All numbers are little-endian; every message starts with a 12-byte
header: u16 type, u16 0, u32 total length (header included), u16 reference, u16 0.

    client = BinaryClient("127.0.0.1", 8005)
    client.wait_for_device("DEV1000")
    client.set_int("/DEV1000/DEMODS/0/ENABLE", 1)       # the value the node took
    client.get("/DEV1000/DEMODS/0/RATE")                # the value it holds
    client.subscribe("/DEV1000/DEMODS/0/SAMPLE")
    for path, kind, values in client.messages(seconds=2.0): ...
    client.set_real("/DEV1000/OSCS/0/FREQ", 1e6)        # a change while it streams
    after = client.instrument_time("DEV1000")           # samples stamped from here on follow it
"""
import collections
import math
import random
import re
import signal
import socket
import struct
import sys
import time

# Value types of a value message.
REAL, INTEGER, DEMOD_SAMPLE, SCOPE_WAVE, AUXIN_SAMPLE, DIO_SAMPLE = 1, 2, 3, 4, 5, 6
BYTES, DEVICE_EVENT, IMPEDANCE_SAMPLE = 7, 16, 68

CLOCK_HZ = 210e6  # instrument time stamps count periods of this clock

# Request and reply types.
LIST, LIST_REPLY = 2, 3
GET, GET_REPLY = 4, 6
SET_INTEGER, SET_REAL, SET_REPLY = 7, 8, 10
SUBSCRIBE, SUBSCRIBE_REPLY = 11, 12
UNSUBSCRIBE, UNSUBSCRIBE_REPLY = 13, 14
VALUE = 15
HELLO = 1


class DemodSample:
    """One demodulator sample (value type 3, 64 bytes)."""

    FORMAT = struct.Struct("<QddddIIdd")

    def __init__(self, data, offset=0):
        (self.timestamp, self.x, self.y, self.frequency, self.reference_phase, self.dio,
         self.trigger, self.auxin0, self.auxin1) = self.FORMAT.unpack_from(data, offset)

    @property
    def seconds(self):
        return self.timestamp / CLOCK_HZ

    @property
    def r(self):
        """Magnitude in volts: X and Y are the in-phase and quadrature parts in volts."""
        return math.hypot(self.x, self.y)

    @property
    def phase(self):
        """Measured phase in radians, atan2(Y, X). (`reference_phase` is the reference
        oscillator's phase at the time stamp, not the phase of the signal.)"""
        return math.atan2(self.y, self.x)


class ImpedanceSample:
    """One impedance result (value type 68, 80 bytes)."""

    FORMAT = struct.Struct("<Qddd8xIIdddd")

    def __init__(self, data, offset=0):
        (self.timestamp, self.real, self.imag, self.frequency, self.flags, self.trigger,
         self.param0, self.param1, self.drive, self.bias) = self.FORMAT.unpack_from(data, offset)

    @property
    def z(self):
        return complex(self.real, self.imag)


class ScopeWave:
    """One scope wave (value type 4): a 24-byte head, then int16 samples."""

    HEAD = struct.Struct("<diiiI")

    def __init__(self, data, offset=0):
        (self.dt, self.channel, self.trigger_channel, self.bandwidth_limit,
         count) = self.HEAD.unpack_from(data, offset)
        start = offset + self.HEAD.size
        self.samples = struct.unpack_from("<%dh" % count, data, start)


_SAMPLE_TYPES = {DEMOD_SAMPLE: DemodSample, IMPEDANCE_SAMPLE: ImpedanceSample}


class SampleBlock:
    """The samples of one message, decoded one by one as they are taken (a sequence of
    DemodSample or ImpedanceSample)."""

    def __init__(self, cls, data):
        self.cls = cls
        self.data = data
        self.size = cls.FORMAT.size

    def __len__(self):
        return len(self.data) // self.size

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        count = len(self)
        if index < 0:
            index += count
        if not 0 <= index < count:
            raise IndexError("sample index out of range")
        return self.cls(self.data, index * self.size)

    def __iter__(self):
        for offset in range(0, len(self) * self.size, self.size):
            yield self.cls(self.data, offset)

    @property
    def timestamps(self):
        """The time stamps of all samples (clock periods), without decoding the samples."""
        if sys.byteorder != "little":  # the protocol's numbers are little-endian
            return [struct.unpack_from("<Q", self.data, offset)[0]
                    for offset in range(0, len(self) * self.size, self.size)]
        words = memoryview(self.data)[:len(self) * self.size].cast("Q")
        return words[::self.size // 8]


def decode_values(kind, count, data):
    """The values of one value message: a list, or a SampleBlock of samples."""
    if kind == REAL:
        return list(struct.unpack_from("<%dd" % count, data))
    if kind == INTEGER:
        return list(struct.unpack_from("<%dq" % count, data))
    if kind in _SAMPLE_TYPES:
        return SampleBlock(_SAMPLE_TYPES[kind], data)
    if kind == SCOPE_WAVE:
        return [ScopeWave(data)]
    if kind == DEVICE_EVENT:
        event, name = struct.unpack_from("<i32s", data)
        return [({0: "remove", 1: "add", 2: "change"}.get(event, str(event)),
                 name.split(b"\0")[0].decode("ascii", "replace"))]
    if kind == BYTES:
        # A single value holds chunks of u32 length + bytes; stream data one u32 total
        # count and the bytes. Either way the first u32 is followed by that many bytes.
        (n,) = struct.unpack_from("<I", data)
        return [bytes(data[4:4 + n])]
    return [bytes(data)]  # aux-in and DIO samples: see docs/clients.md for their layout


def _value_path(body):
    """The path of a value message's body, without decoding its values."""
    (length,) = struct.unpack_from("<H", body, 6)
    return bytes(body[8:8 + length]).decode("ascii", "replace")


def _path_pattern(path):
    """What a subscription to `path` covers: the endpoints in the subtrees of the nodes it
    names; `*` stands for any part of a name, and names compare without regard to case."""
    names = [name for name in path.split("/") if name]
    nodes = "".join("/" + "[^/]*".join(re.escape(part) for part in name.split("*"))
                    for name in names)
    return re.compile(nodes + "(/|$)", re.IGNORECASE)


class BinaryClient:
    def __init__(self, host="127.0.0.1", port=8005, timeout=5.0):
        """Connects, waits for the ASCII greeting, switches to the binary protocol and
        waits for its hello. `timeout` bounds every wait for an answer."""
        self.host, self.port = host, port
        self.timeout = timeout
        self.sock = socket.create_connection((host, port), timeout=timeout)
        # Room for a while of a fast stream while this program is busy elsewhere (the system
        # may grant less).
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        # What was received and not yet taken lies in self.buffer[self.start:self.end]. The
        # buffer is made once and received into: a fresh object for every receive would cost
        # a fast stream more than the reading itself.
        self.buffer = bytearray(16 << 20)
        self.start = self.end = 0
        self.reference = 0
        self._read_until(b"\r\n")  # the greeting line: the session exists
        self.sock.sendall(b"proto bin\n")  # nothing else until the hello has arrived
        kind, _, body = self._read_message(time.monotonic() + timeout)
        if kind != HELLO:
            raise ConnectionError("expected the binary hello, got message type %d" % kind)
        self.version = struct.unpack_from("<HHH", body)
        # Value messages that arrived while we waited for an answer, for messages().
        self.early = collections.deque()
        # The subscriptions made and ended, in the order their replies came: (pattern,
        # subscribed). The last one that covers a path says whether its values are handed out.
        self.subscriptions = []
        self.handed = {}  # path -> handed out or not, as the subscriptions stand

    # --- framing -------------------------------------------------------------------------
    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer within %.1f s" % self.timeout)
        if len(self.buffer) - self.end < (1 << 20):
            # Little room left: move what waits to the front, or grow for a long message.
            waiting = self.end - self.start
            if self.start > 0:
                self.buffer[:waiting] = self.buffer[self.start:self.end]
            else:
                self.buffer.extend(bytes(len(self.buffer)))
            self.start, self.end = 0, waiting
        self.sock.settimeout(left)
        with memoryview(self.buffer) as view:
            received = self.sock.recv_into(view[self.end:])
        if received == 0:
            raise ConnectionError("the server closed the connection")
        self.end += received

    def _take(self, length):
        with memoryview(self.buffer) as view:
            data = bytes(view[self.start:self.start + length])
        self.start += length
        if self.start == self.end:
            self.start = self.end = 0
        return data

    def _read_until(self, end):
        deadline = time.monotonic() + self.timeout
        while True:
            at = self.buffer.find(end, self.start, self.end)
            if at >= 0:
                line = self._take(at - self.start)
                self.start += len(end)
                return line
            self._fill(deadline)

    def _read_message(self, deadline):
        """(type, reference, body) of the next message."""
        while self.end - self.start < 12:
            self._fill(deadline)
        kind, length, reference = struct.unpack_from("<H2xIH", self.buffer, self.start)
        while self.end - self.start < length:
            self._fill(deadline)
        self.start += 12
        return kind, reference, self._take(length - 12)

    def _send(self, kind, path, argument=b""):
        self.reference = self.reference % 0xFFFF + 1
        encoded = path.encode("ascii")
        body = struct.pack("<H", len(encoded)) + encoded + argument
        self.sock.sendall(struct.pack("<HHIHH", kind, 0, 12 + len(body), self.reference, 0) + body)
        return self.reference

    @staticmethod
    def parse_value(body):
        """(reference-free) path, value type and values of a value message's body."""
        kind, count, plen = struct.unpack_from("<HIH", body)
        path = body[8:8 + plen].decode("ascii", "replace")
        return path, kind, decode_values(kind, count, memoryview(body)[8 + plen:])

    # --- requests ------------------------------------------------------------------------
    def _request(self, kind, reply, path, argument=b""):
        """Sends a get or set and returns the value(s) answered with its reference: one per
        endpoint that the path matched (the reply says how many will come)."""
        reference = self._send(kind, path, argument)
        deadline = time.monotonic() + self.timeout
        expected = None
        answers = []
        while expected is None or len(answers) < expected:
            got, ref, body = self._read_message(deadline)
            if got == reply and ref == reference:
                (expected,) = struct.unpack_from("<I", body)
            elif got == VALUE and ref == reference:
                answers.append(self.parse_value(body))
            elif got == VALUE:
                self.early.append(body)  # a subscribed update: keep it for messages()
        return answers

    def get(self, path):
        """The value of one endpoint (path without wildcards)."""
        answers = self._request(GET, GET_REPLY, path)
        if not answers:
            raise LookupError("%s: nothing to read" % path)
        return answers[0][2][0]

    def set_int(self, path, value):
        """Writes an integer; returns the value the node took."""
        answers = self._request(SET_INTEGER, SET_REPLY, path, struct.pack("<i", value))
        if not answers:
            raise LookupError("%s: nothing to write" % path)
        return answers[0][2][0]

    def set_real(self, path, value):
        """Writes a real number; returns the value the node took."""
        answers = self._request(SET_REAL, SET_REPLY, path, struct.pack("<d", value))
        if not answers:
            raise LookupError("%s: nothing to write" % path)
        return answers[0][2][0]

    def subscribe(self, path):
        """Subscribes to every endpoint below `path` (wildcards work). messages() hands out no
        value of these endpoints that arrived before this subscription's reply: those belong
        to an earlier subscription. The instrument's stream data can still lag behind what
        the server delivers (it may hold a stream back for a slow client), so a script that
        must know a sample was taken after a change it wrote compares the sample's time stamp
        with the instrument's time after the change; see instrument_time()."""
        reference = self._send(SUBSCRIBE, path)
        self._await_reply(SUBSCRIBE_REPLY, reference)
        self._note_subscription(path, True)

    def unsubscribe(self, path):
        """Ends the subscriptions below `path`. The server may still send a few values of them
        after its reply; messages() hands none of them out."""
        reference = self._send(UNSUBSCRIBE, path)
        self._await_reply(UNSUBSCRIBE_REPLY, reference)
        self._note_subscription(path, False)

    def _note_subscription(self, path, subscribed):
        pattern = _path_pattern(path)
        self.subscriptions = [kept for kept in self.subscriptions if kept[0] != pattern]
        self.subscriptions.append((pattern, subscribed))
        self.handed.clear()
        # What came before the reply is of the subscription ended, or of one made before.
        self.early = collections.deque(
            body for body in self.early if not pattern.match(_value_path(body)))

    def _hands_out(self, path):
        handed = self.handed.get(path)
        if handed is None:
            handed = True
            for pattern, subscribed in reversed(self.subscriptions):
                if pattern.match(path):
                    handed = subscribed
                    break
            self.handed[path] = handed
        return handed

    def _await_reply(self, reply, reference):
        deadline = time.monotonic() + self.timeout
        while True:
            got, ref, body = self._read_message(deadline)
            if got == reply and ref == reference:
                return
            if got == VALUE:
                self.early.append(body)

    def messages(self, seconds):
        """Yields (path, value type, values) of every value message for `seconds`, except
        those of subscriptions ended (see subscribe())."""
        while self.early:
            body = self.early.popleft()
            if self._hands_out(_value_path(body)):
                yield self.parse_value(body)
        deadline = time.monotonic() + seconds
        while True:
            try:
                kind, _, body = self._read_message(deadline)
            except TimeoutError:
                return
            if kind == VALUE and self._hands_out(_value_path(body)):
                yield self.parse_value(body)

    def instrument_time(self, device):
        """The instrument's time (clock periods, as the samples' time stamps count) at a
        moment after everything this client wrote to it before the call took effect: the
        first time report that follows the echo of a number written to STATUS/ECHOWRITE now.
        The echo goes through the instrument behind those writes and comes back in order with
        what the instrument sends, so the reports after it are stamped after the writes took
        effect, however far the server runs behind the instrument's stream. (The answer to a
        request does not say that much: reports the instrument sent before a write can reach
        the server after it; a get of STATUS/TIME answers the last report.) The instrument
        reports its time every 100 ms, so this takes up to about 0.1 s while the server keeps
        up (longer on a busy computer); a sample stamped at or after it was taken after those
        writes. Values of other subscriptions that arrive meanwhile are kept for messages(); a
        subscription to STATUS/TIME or STATUS/ECHOREAD itself ends here."""
        base = "/%s/STATUS/" % device.upper().strip("/")
        status, echo = base + "TIME", base + "ECHOREAD"
        token = random.getrandbits(31) or 1  # tells our echo from another client's
        self.subscribe(echo)
        self.subscribe(status)
        try:
            self.set_int(base + "ECHOWRITE", token)
            waiting, self.early = self.early, collections.deque()
            echoed = False
            deadline = time.monotonic() + self.timeout
            while True:
                if waiting:
                    body = waiting.popleft()
                else:
                    kind, _, body = self._read_message(deadline)
                    if kind != VALUE:
                        continue
                path = _value_path(body)
                if path == echo:
                    echoed = echoed or token in self.parse_value(body)[2]
                elif path != status:
                    self.early.append(body)
                elif echoed:
                    self.early.extend(waiting)
                    return self.parse_value(body)[2][0]
        finally:
            self.unsubscribe(status)
            self.unsubscribe(echo)

    def list(self, path, flags=0):
        """Names of the children of `path` (flags: 1 all levels, 2 full paths, 4 only
        endpoints, 8 only settings)."""
        reference = self._send(LIST, path, struct.pack("<I", flags))
        deadline = time.monotonic() + self.timeout
        while True:
            got, ref, body = self._read_message(deadline)
            if got == LIST_REPLY and ref == reference:
                return body.decode("ascii", "replace").splitlines()
            if got == VALUE:
                self.early.append(body)

    def wait_for_device(self, device, seconds=30.0, quiet=2.0):
        """Waits until instrument `device` (for example "DEV1000") is up.

        An instrument shows in the listing of "/" while the server is still building its
        node groups; the event "add DEVn" on /QX/TREES says it is complete. So: subscribe
        to /QX/TREES first, then look. Not listed: wait for the event. Listed: it is up
        already, or being brought up and the event follows within a moment (`quiet`)."""
        device = device.upper()
        self.subscribe("/QX/TREES")
        listed = device in self.list("/")
        deadline = time.monotonic() + (quiet if listed else seconds)
        added = False
        while not added and time.monotonic() < deadline:
            for _, kind, values in self.messages(max(0.0, deadline - time.monotonic())):
                if kind == DEVICE_EVENT and values[0] == ("add", device):
                    added = True
                    break
        self.unsubscribe("/QX/TREES")
        if not (listed or added):
            raise TimeoutError("%s did not come up within %.0f s" % (device, seconds))

    def close(self):
        self.sock.close()


class SettingsKeeper:
    """Notes settings before a script changes them and writes them back when it ends, so that
    the instrument is left as the script found it (a stream it switched on is off again):

        keeper = SettingsKeeper(client)
        keeper.note("/DEV1000/DEMODS/0/RATE")     # before the first write of the node
        keeper.note("/DEV1000/DEMODS/0/ENABLE")
        try:
            ...
        finally:
            keeper.restore()

    restore() writes the noted values back in the order they were noted: note RATE before
    ENABLE, since a rate above 0 switches a stopped stream on. It uses a connection of its
    own, so that it works also when Ctrl-C broke into a request on the script's connection,
    and it holds Ctrl-C off while it runs."""

    def __init__(self, client):
        self.host, self.port, self.timeout = client.host, client.port, client.timeout
        self.client = client
        self.kept = []  # (path, value) in the order noted

    def note(self, path):
        """Reads and keeps the value of `path` unless it was noted already."""
        if all(kept != path for kept, _ in self.kept):
            self.kept.append((path, self.client.get(path)))

    def restore(self):
        if not self.kept:
            return
        try:
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        except ValueError:  # not the main thread: Ctrl-C cannot reach us here anyway
            previous = None
        try:
            client = BinaryClient(self.host, self.port, self.timeout)
            failed = []
            try:
                # Every setting is tried, so that one refused write leaves no stream on.
                for path, value in self.kept:
                    try:
                        if isinstance(value, int):
                            client.set_int(path, value)
                        else:
                            client.set_real(path, value)
                    except (OSError, LookupError) as error:
                        failed.append("%s: %s" % (path, error))
            finally:
                client.close()
            self.kept = []
            if failed:
                raise RuntimeError("could not write back " + "; ".join(failed))
        finally:
            if previous is not None:
                signal.signal(signal.SIGINT, previous)


def wind_up(program, status, keeper, *clients):
    """What a script does when it ends, also on Ctrl-C or an error: closes its connections
    (which ends their subscriptions) and writes back what `keeper` (a SettingsKeeper or None)
    noted, with Ctrl-C held off from here on. Returns `status`, or 1 in place of 0 when the
    settings could not be written back (the reason goes to stderr after `program`)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for client in clients:
        if client is not None:
            client.close()
    if keeper is not None:
        try:
            keeper.restore()
        except (OSError, LookupError, RuntimeError) as failure:
            print("%s: settings not written back: %s" % (program, failure), file=sys.stderr)
            return status or 1
    return status
