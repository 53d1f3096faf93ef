#!/usr/bin/env python3
"""What the server's log keeps of events that instruments and clients cause, side by side for
several builds, on a quiet computer and beside busy processes.

    python3 log_lines_figures.py --build NAME=BUILD [--build NAME=BUILD ...]
                                 [--cases calibration4,calibration12,silent,sending,reconnect]
                                 [--busy 8] [--loads quiet,busy] [--runs 1] [--seconds 20]

BUILD is a build folder holding src/app/veRodove and src/app/veRodoveSim (a Release build).
Each run starts the build's simulator and server in a folder of their own (TMPDIR, the device
folder and XDG_CONFIG_HOME, so that no calibration file is found) and reads the server's log
files after a SIGTERM. The builds take turns within each case and load. --busy N runs N
processes that spin on a core each through the busy runs.

The cases:
  calibrationN  N impedance instruments (KT5IS) brought up at once: of the 2N lines that tell
                of a missing calibration file with its path, how many the log has whole.
  silent        One instrument, muted once announced, for --seconds: the lines that tell of a
                device loop pass that found it silent (written as themselves, and summed
                lines, some naming the instrument as it is brought up again), and the passes
                all lines from the mute on tell of (sums written up to the server's stop).
  sending       The same with the instrument sending as usual (a pass finds it silent only
                when the computer holds the loop up).
  reconnect     A client that connects, switches to the burst-throttled binary interface and
                leaves, non-stop for --seconds, without an instrument: the most lines of one
                kind in any 20 s (a summed line counts for the kind of its latest event), and
                all the lines.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'server'))
from load_clients import Spinners, free_port  # noqa: E402

LINE = re.compile(r'^(\d{4}-\d\d-\d\d \d\d:\d\d\.\d\d\.\d{6}) \[[^\]]*\] \[\d+\] \[\w+\] (.*)$')
SILENT = 'Warning: Incrementing aliveCounter_i ...'
SILENT_SUM = 'Device loop passes found their instruments silent '


def wait_for(condition, limit):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


class Run:
    """A simulator (unless sim_args is None) and a server of one build in a private folder."""

    def __init__(self, build, sim_args, server_args):
        self.folder = tempfile.mkdtemp(prefix='verodove-log-lines-')
        env = {k: v for k, v in os.environ.items() if not k.startswith('VERODOVE_')}
        for name, sub in (('TMPDIR', 'tmp'), ('VERODOVE_USB_DIR', 'usb'),
                          ('VERODOVE_RUNTIME_DIR', 'run'), ('XDG_CONFIG_HOME', 'config')):
            path = os.path.join(self.folder, sub)
            os.makedirs(path, mode=0o700)
            env[name] = path
        self.env = env
        self.sim = None
        self.control = os.path.join(self.folder, 'sim.ctl')
        app = os.path.join(build, 'src', 'app')
        if sim_args is not None:
            self.sim = self._start([os.path.join(app, 'veRodoveSim'), *sim_args,
                                    '--control', self.control], 'sim')
            wait_for(lambda: os.path.exists(self.control), 30)
        self.port = free_port()
        self.server = self._start([os.path.join(app, 'veRodove'), '--port', str(self.port),
                                   *server_args], 'server')

    def _start(self, argv, name):
        out = open(os.path.join(self.folder, name + '.out'), 'wb')
        return subprocess.Popen(argv, env=self.env, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)

    def console(self):
        with open(os.path.join(self.folder, 'server.out'), 'rb') as f:
            return f.read().decode('utf-8', 'replace')

    def control_command(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.control)
            s.sendall((command + '\n').encode())
            return s.recv(256).decode()

    def stop(self):
        for process in (self.server, self.sim):
            if process is None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def log(self):
        """(local time, message) of every line of the server's log files."""
        folder = os.path.join(self.folder, 'tmp', 'Tessaro Labs', 'Corvane', 'veRodoveLog')
        lines = []
        for name in sorted(os.listdir(folder)):
            if not name.startswith('veRodove_'):
                continue
            with open(os.path.join(folder, name), 'rb') as f:
                for raw in f.read().decode('utf-8', 'replace').splitlines():
                    match = LINE.match(raw)
                    if match:
                        stamp = datetime.datetime.strptime(match.group(1), '%Y-%m-%d %H:%M.%S.%f')
                        lines.append((stamp, match.group(2)))
        return lines

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


def announced(run, serials):
    return all("PushDeviceMessage: 'DEV%d', 1." % s in run.console() for s in serials)


def calibration(build, count, seconds):
    first = 3000
    serials = range(first, first + count)
    run = Run(build, ['--type', 'KT5IS', '--serial', str(first), '--count', str(count)],
              ['--debug', '1'])
    try:
        start = time.monotonic()
        ok = wait_for(lambda: announced(run, serials), 180)
        took = time.monotonic() - start
        time.sleep(0.5)
        run.stop()
        messages = {m for _, m in run.log()}
        folder = os.path.join(run.folder, 'config', 'Tessaro Labs', 'Corvane', 'veRodove')
        whole = 0
        for s in serials:
            for kind in ('Internal', 'User'):
                whole += ('No %s impedance calibration data found in %s' % (
                    kind.lower(), os.path.join(folder, '%sCalibration_DEV%d.cal' % (kind, s)))
                          in messages)
        return {'whole lines': '%d of %d' % (whole, 2 * count),
                'brought up in': ('%.1f s' % took) if ok else 'not all'}
    finally:
        run.stop()
        run.close()


def silent_lines(build, seconds, mute):
    serial = 1300
    run = Run(build, ['--serial', str(serial)], ['--debug', '1'])
    try:
        if not wait_for(lambda: announced(run, [serial]), 120):
            return {'error': 'not announced'}
        start = datetime.datetime.now()
        if mute:
            run.control_command('mute kt5-%d on' % serial)
        time.sleep(seconds)
        end = datetime.datetime.now()
        run.stop()
        # Lines within the span; passes told by every line from its start on (the sums of
        # the span's last passes are written later, at the latest as the server stops).
        written = summed = passes = 0
        for stamp, message in run.log():
            if stamp < start:
                continue
            sum_at = message.find(SILENT_SUM)
            if message == SILENT:
                written += stamp <= end
                passes += 1
            elif sum_at >= 0 and sum_at < message.find('; the latest: '):
                summed += stamp <= end
                passes += int(message[sum_at + len(SILENT_SUM):].split()[0])
        return {'lines': written + summed, 'summed lines': summed, 'passes told': passes}
    finally:
        run.stop()
        run.close()


def kind_of(message):
    latest = message.split('; the latest: ', 1)
    return re.sub(r'\d+', 'N', latest[1] if len(latest) == 2 else message)


def reconnect(build, seconds):
    run = Run(build, None, [])
    try:
        if not wait_for(lambda: _connects(run.port), 30):
            return {'error': 'not listening'}
        connections = 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                with socket.create_connection(('127.0.0.1', run.port), timeout=10) as s:
                    _read_until(s, b'\r\n')
                    s.sendall(b'proto bin 0\n')
                    _read_bytes(s, 18)
                connections += 1
            except OSError:
                pass
        run.stop()
        lines = run.log()
        by_kind = {}
        for stamp, message in lines:
            by_kind.setdefault(kind_of(message), []).append(stamp)
        most, which = 0, ''
        for kind, stamps in by_kind.items():
            j = 0
            for i in range(len(stamps)):
                while stamps[i] - stamps[j] >= datetime.timedelta(seconds=20):
                    j += 1
                if i - j + 1 > most:
                    most, which = i - j + 1, kind
        return {'connections': connections, 'lines': len(lines),
                'most of a kind in 20 s': most, 'kind': which[:60]}
    finally:
        run.stop()
        run.close()


def _connects(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=1):
            return True
    except OSError:
        return False


def _read_until(s, end):
    data = b''
    while end not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def _read_bytes(s, count):
    data = b''
    while len(data) < count:
        chunk = s.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', action='append', required=True, help='NAME=BUILD')
    parser.add_argument('--cases', default='calibration4,calibration12,silent,sending,reconnect')
    parser.add_argument('--loads', default='quiet,busy')
    parser.add_argument('--busy', type=int, default=8)
    parser.add_argument('--runs', type=int, default=1)
    parser.add_argument('--seconds', type=float, default=20)
    args = parser.parse_args()
    builds = [b.split('=', 1) for b in args.build]
    for case in args.cases.split(','):
        for load in args.loads.split(','):
            for run in range(args.runs):
                for name, build in builds:
                    busy = Spinners(args.busy) if load == 'busy' else None
                    try:
                        if case.startswith('calibration'):
                            result = calibration(build, int(case[len('calibration'):]),
                                                 args.seconds)
                        elif case == 'silent':
                            result = silent_lines(build, args.seconds, True)
                        elif case == 'sending':
                            result = silent_lines(build, args.seconds, False)
                        elif case == 'reconnect':
                            result = reconnect(build, args.seconds)
                        else:
                            raise SystemExit('unknown case ' + case)
                    finally:
                        if busy:
                            busy.stop()
                    print('| %s | %s | %s | %s |' % (
                        case, load, name, '; '.join('%s: %s' % kv for kv in result.items())),
                        flush=True)


if __name__ == '__main__':
    main()
