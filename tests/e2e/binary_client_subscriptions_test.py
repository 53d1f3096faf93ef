"""docs/examples/binary_client.py's subscriptions against a scripted server: which values
messages() hands out when the server sends values of a subscription around the replies to
unsubscribe and subscribe, as the real server may (it answers before it changes the
subscription). (The client against the real server: client_example_e2e_test.cpp.)"""
import pathlib
import socket
import struct
import sys
import threading
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "docs" / "examples"))

import binary_client as bc  # noqa: E402

SAMPLE = "/DEV1000/DEMODS/0/SAMPLE"
OTHER = "/DEV1000/DEMODS/1/SAMPLE"


def message(kind, reference, body=b""):
    return struct.pack("<HHIHH", kind, 0, 12 + len(body), reference, 0) + body


def value(path, number):
    """A value message (reference 0) of `path` carrying the integer `number`."""
    encoded = path.encode("ascii")
    body = struct.pack("<HIH", bc.INTEGER, 1, len(encoded)) + encoded + struct.pack("<q", number)
    return message(bc.VALUE, 0, body)


class ScriptedServer:
    """Greets, sends the hello, then answers each request with what `answers` gives for its
    type: (values before the reply, values after it)."""

    def __init__(self, answers):
        self.answers = answers
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        connection, _ = self.listener.accept()
        with connection:
            connection.sendall(b"greeting\r\n")
            received = b""
            while b"\n" not in received:
                received += connection.recv(64)
            connection.sendall(message(bc.HELLO, 0, struct.pack("<HHH", 16, 4, 1)))
            received = b""
            while True:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                received += chunk
                while len(received) >= 12:
                    kind, length, reference = struct.unpack_from("<H2xIH", received)
                    if len(received) < length:
                        break
                    received = received[length:]
                    before, after = self.answers.get(kind, ([], []))
                    reply = {bc.SUBSCRIBE: bc.SUBSCRIBE_REPLY,
                             bc.UNSUBSCRIBE: bc.UNSUBSCRIBE_REPLY}[kind]
                    connection.sendall(b"".join(before) + message(reply, reference) +
                                       b"".join(after))


def handed_out(answers, steps):
    """The (path, number) pairs messages() hands out after the client has taken `steps`."""
    server = ScriptedServer(answers)
    client = bc.BinaryClient(port=server.port, timeout=2.0)
    try:
        for step, path in steps:
            getattr(client, step)(path)
        return [(path, values[0]) for path, _, values in client.messages(0.3)]
    finally:
        client.close()
        server.listener.close()


class SubscriptionTest(unittest.TestCase):
    def test_values_of_an_ended_subscription_are_not_handed_out(self):
        # (what the server sends around the unsubscribe reply, then around the subscribe
        # reply, the client's steps, what messages() must hand out).
        old, new, other = value(SAMPLE, 1), value(SAMPLE, 2), value(OTHER, 3)
        cases = [
            # Sent before the unsubscribe reply, and late after it.
            ([old], [old, other], None, [("unsubscribe", SAMPLE)], [(OTHER, 3)]),
            # Unsubscribe, subscribe again: only what follows the new subscription's reply.
            ([old], [old], ([old], [new]),
             [("unsubscribe", SAMPLE), ("subscribe", SAMPLE)], [(SAMPLE, 2)]),
            # A wider unsubscribe covers the path; wildcards and case as the server takes them.
            ([old, other], [old, other], None, [("unsubscribe", "/dev1000/demods/*")], []),
            # A narrower subscribe after a wider unsubscribe brings back only its own path.
            ([], [], ([], [new, other]),
             [("unsubscribe", "/DEV1000/DEMODS"), ("subscribe", SAMPLE)], [(SAMPLE, 2)]),
        ]
        for before_off, after_off, on, steps, expected in cases:
            answers = {bc.UNSUBSCRIBE: (before_off, after_off)}
            if on is not None:
                answers[bc.SUBSCRIBE] = on
            with self.subTest(steps=steps):
                self.assertEqual(handed_out(answers, steps), expected)


if __name__ == "__main__":
    unittest.main()
