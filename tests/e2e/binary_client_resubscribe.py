"""docs/examples/binary_client.py as a lab script uses it: stream, stop, change, stream again.

    python3 binary_client_resubscribe.py EXAMPLES_FOLDER PORT [SERVER_PID]

A demodulator streams at 14 kSa/s; the script reads nothing for a while, so that what the
server sends piles up, unsubscribes, moves the oscillator, waits and subscribes again. Every
sample handed out after that must carry the new frequency: none of the earlier subscription.
Then, while streaming, it moves the oscillator once more and asks for the instrument's time
after the change: every sample stamped from then on must carry the newest frequency. With
SERVER_PID it does that six times more, each time with the server held up for 0.5 s first (as a
busy computer holds it; it goes on 50 ms after the change was sent), so that the server reads
time reports the instrument sent before the change only after it has answered it. Prints what
it counted; exits 0 when all of it holds, 1 otherwise. Writes back what it changed.
"""
import os
import signal
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

from binary_client import DEMOD_SAMPLE, BinaryClient, SettingsKeeper  # noqa: E402

DEVICE = "/DEV1000"
DEMOD = DEVICE + "/DEMODS/0"
OSC = DEVICE + "/OSCS/0/FREQ"


def samples(client, seconds):
    for _, kind, values in client.messages(seconds):
        if kind == DEMOD_SAMPLE:
            yield from values


def main():
    client = BinaryClient(port=int(sys.argv[2]))
    client.wait_for_device(DEVICE[1:])
    keeper = SettingsKeeper(client)
    for path in (OSC, DEMOD + "/RATE", DEMOD + "/ENABLE"):
        keeper.note(path)
    failures = []
    try:
        client.set_real(OSC, 1e6)
        client.set_real(DEMOD + "/RATE", 14391)
        client.subscribe(DEMOD + "/SAMPLE")
        time.sleep(0.3)  # the stream piles up unread
        client.unsubscribe(DEMOD + "/SAMPLE")
        moved = client.set_real(OSC, 1.001e6)
        time.sleep(0.6)
        client.subscribe(DEMOD + "/SAMPLE")
        stale = fresh = 0
        for sample in samples(client, 0.3):
            if abs(sample.frequency - moved) < 1e-3:
                fresh += 1
            else:
                stale += 1
        print("after subscribing again: %d samples of the new frequency, %d of the old"
              % (fresh, stale))
        if stale or not fresh:
            failures.append("samples of the earlier subscription handed out")

        held = int(sys.argv[3]) if len(sys.argv) > 3 else None
        for change in range(7 if held else 1):
            if change > 0:
                for _ in samples(client, 0.3):
                    pass
                os.kill(held, signal.SIGSTOP)
                time.sleep(0.5)
                threading.Timer(0.05, os.kill, (held, signal.SIGCONT)).start()
            moved = client.set_real(OSC, 1.002e6 + 1000 * change)
            after = client.instrument_time(DEVICE[1:])
            late = taken_after = 0
            # Samples stamped from then on, as they come: on a busy computer they may come a
            # while after the time report.
            deadline = time.monotonic() + 20
            while taken_after < 1000 and time.monotonic() < deadline:
                for sample in samples(client, 0.1):
                    if sample.timestamp >= after:
                        taken_after += 1
                        if abs(sample.frequency - moved) >= 1e-3:
                            late += 1
            print("stamped after the instrument's time after change %d: %d, %d of them older"
                  % (change, taken_after, late))
            if late or not taken_after:
                failures.append("a sample stamped after the change's time is older than it")
    finally:
        if len(sys.argv) > 3:
            os.kill(int(sys.argv[3]), signal.SIGCONT)  # never left held
        client.close()
        keeper.restore()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
