#!/usr/bin/python3
"""A served port under a storm of RFC 2217 clients while it sends, for a minute.

A zvxd of its own (its own socket, the kernel's choice of TCP port) serves port 8 of a null-modem
pair; portfeed sends a file into port 9, so port 8 keeps sending to whichever client holds it.
Four threads connect back to back, send malformed Telnet, read a little and go, half of them
with a reset. Every second `zvxd status` must answer; at the end a SIGTERM must stop zvxd.
Prints the figures and ends 0 when zvxd answered throughout and stopped, 1 otherwise.

  bench/rfc2217_storm.py BIN_FOLDER [SECONDS]      (BIN_FOLDER: build/bin)
"""
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

IAC, SB, SE, WILL, DO, COM_PORT = 255, 250, 240, 251, 253, 44
TELNET = [IAC, SB, SE, WILL, DO, COM_PORT, 0, 1, 5, 11, 13, 65]


def storm(port, until, seed, counts):
    r = random.Random(seed)
    while time.monotonic() < until:
        try:
            s = socket.create_connection(('127.0.0.1', port), timeout=2)
        except OSError:
            continue
        s.setblocking(False)
        try:
            for _ in range(r.randint(1, 20)):
                n = r.randint(1, 300)
                junk = bytes(r.choice(TELNET) if r.random() < 0.6 else r.randint(0, 255)
                             for _ in range(n))
                try:
                    s.send(junk)
                except (BlockingIOError, OSError):
                    pass
                try:
                    s.recv(65536)
                except (BlockingIOError, OSError):
                    pass
                if r.random() < 0.3:
                    time.sleep(r.random() * 0.01)
            if r.random() < 0.5:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        finally:
            s.close()
        counts[seed] += 1


def main():
    bin_folder = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    zvxd = os.path.join(bin_folder, 'zvxd')
    with tempfile.TemporaryDirectory(prefix='zvx-storm-') as folder:
        sock = os.path.join(folder, 'driver.sock')
        env = dict(os.environ, ZVX_DRIVER=sock)
        daemon = subprocess.Popen([zvxd, '--foreground', '--socket', sock,
                                   '--log', os.path.join(folder, 'zvxd.log'),
                                   '--port', '8+9=pair', '--serve-rfc2217', '0=8'],
                                  stdin=subprocess.DEVNULL)
        status = ''
        for _ in range(100):
            time.sleep(0.05)
            status = subprocess.run([zvxd, 'status'], env=env, capture_output=True,
                                    text=True).stdout
            if 'served: RFC 2217' in status:
                break
        port = int(re.search(r'RFC 2217 on 127\.0\.0\.1:(\d+)', status).group(1))
        with open(os.path.join(folder, 'feed.txt'), 'wb') as f:
            f.write(bytes(random.Random(1).randint(32, 126) for _ in range(1 << 20)))
        feed = subprocess.Popen([os.path.join(bin_folder, 'portfeed'), 'p=9',
                                 'f=' + os.path.join(folder, 'feed.txt')], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        until = time.monotonic() + seconds
        counts = [0] * 4
        threads = [threading.Thread(target=storm, args=(port, until, i, counts))
                   for i in range(4)]
        for t in threads:
            t.start()
        looks = answered = 0
        slowest = 0.0
        cpu_start = time.monotonic()
        while time.monotonic() < until:
            time.sleep(1)
            looks += 1
            start = time.monotonic()
            try:
                ok = subprocess.run([zvxd, 'status'], env=env, capture_output=True,
                                    timeout=10).returncode == 0
            except subprocess.TimeoutExpired:
                ok = False
            slowest = max(slowest, time.monotonic() - start)
            answered += ok
        for t in threads:
            t.join()
        with open('/proc/%d/stat' % daemon.pid) as f:
            ticks = sum(int(v) for v in f.read().split(')')[1].split()[11:13])
        cpu = ticks / os.sysconf('SC_CLK_TCK') / (time.monotonic() - cpu_start)
        feed.terminate()
        try:
            feed.wait(10)
        except subprocess.TimeoutExpired:  # a portfeed held by a driver that hangs
            feed.kill()
            feed.wait()
        daemon.send_signal(signal.SIGTERM)
        try:
            stopped = daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
            stopped = None
        print('storm: %d connections in %.0f s; zvxd status answered %d of %d looks '
              '(slowest %.2f s); zvxd used %.0f%% of a core; SIGTERM: %s'
              % (sum(counts), seconds, answered, looks, slowest, 100 * cpu,
                 'did not stop it' if stopped is None else 'stopped it, status %d' % stopped))
        return 0 if answered == looks and stopped == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
