#!/usr/bin/env python3
"""Sets one node (an absolute path without wildcards) and reads it back, in the ASCII language.

    python3 set_and_get.py [--host 127.0.0.1] [--port 8005]
                           [--path /DEV1000/CPUS/0/USERREGS/0] [--value 42]

Standard library only. Exits 0 when the value read back is the value the instrument
answered to the set, 1 otherwise (with the reason on stderr).
"""
import argparse
import socket
import sys
import time

TIMEOUT = 5.0  # seconds; a request to an instrument that goes away is never answered


class AsciiClient:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=TIMEOUT)
        self.pending = b""
        self.greeting = self.read_line(deadline=time.monotonic() + TIMEOUT)

    def read_line(self, deadline):
        """One line without its end (answers end in "\\r\\n", texts and errors in "\\n")."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer within %.0f s" % TIMEOUT)
            self.sock.settimeout(left)
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("the server closed the connection")
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\n")
        return line.rstrip(b"\r").decode("ascii", "replace")

    def request(self, command, path):
        """Sends one command and returns the value of the answer line for `path`."""
        self.sock.sendall(command.encode("ascii") + b"\n")
        deadline = time.monotonic() + TIMEOUT
        prefix = path.upper() + ": "
        while True:
            line = self.read_line(deadline)
            if line.startswith("ERROR: ") or line == "Syntax Error":
                raise RuntimeError("%r: %s" % (command, line))
            if line.startswith(prefix):
                return line[len(prefix):]
            # Anything else (a subscribed value, an answer for another node) is not ours.

    def close(self):
        self.sock.sendall(b"exit\n")
        self.sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8005)
    parser.add_argument("--path", default="/DEV1000/CPUS/0/USERREGS/0")
    parser.add_argument("--value", default="42")
    args = parser.parse_args()

    try:
        client = AsciiClient(args.host, args.port)
        # The answer to a set is the value the instrument took (it may round or limit it).
        taken = client.request("%s %s" % (args.path, args.value), args.path)
        read = client.request("%s ?" % args.path, args.path)
        client.close()
    except (OSError, RuntimeError) as failure:
        print("set_and_get: %s" % failure, file=sys.stderr)
        return 1
    print("%s set to %s, read back %s" % (args.path.upper(), taken, read))
    if read != taken:
        print("set_and_get: the value read back differs", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
