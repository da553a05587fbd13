#!/usr/bin/python3
"""pure-ftpd, anonymous and read-only on loopback: a second real server for the tests.

Same interface as ftp_server.py (the part the tests use):

  pure_ftp_server.py --root DIR --ready-file F --stop-file F [--port N] [--max-seconds N]

--port 0 (the default) lets it take a free port; a test of the real updater names the port
the updater was built for.

pure-ftpd serves anonymous users from the home folder of the system user "ftp", so that user
is created, or pointed at DIR, for as long as this server runs; this needs root. Only one
server of this kind runs at a time on a machine: a lock file waits up to LOCK_WAIT_SECS for
the one before, long enough for the test that holds it (two test runs side by side, the
native and the Windows one, take turns). When it cannot start, the ready file says why on a
line that is not a number.
"""
import argparse
import fcntl
import os
import pwd
import socket
import subprocess
import sys
import time

PURE_FTPD = "/usr/sbin/pure-ftpd"
LOCK = "/tmp/velmora-pure-ftpd.lock"
LOCK_WAIT_SECS = 120


def write_ready(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2) as s:
            return s.recv(3) == b"220"
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--stop-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()

    def done():
        with open(args.stop_file + ".done", "w") as f:
            f.write("stopped\n")

    if not os.path.exists(PURE_FTPD):
        write_ready(args.ready_file, "pure-ftpd is not installed (Debian package pure-ftpd)")
        return 1
    if os.geteuid() != 0:
        write_ready(args.ready_file, "pure-ftpd's anonymous folder can only be set as root")
        return 1

    lock = open(LOCK, "w")
    deadline = time.monotonic() + LOCK_WAIT_SECS
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                write_ready(args.ready_file, "another pure-ftpd test server is still running")
                return 1
            time.sleep(0.1)
    root = os.path.abspath(args.root)
    # The anonymous user sees only world-readable files in folders anyone may enter.
    folder = root
    while folder != "/":
        os.chmod(folder, os.stat(folder).st_mode | 0o555)
        folder = os.path.dirname(folder)
    try:
        pwd.getpwnam("ftp")
        subprocess.run(["usermod", "-d", root, "ftp"], check=True)
    except KeyError:
        subprocess.run(["useradd", "-r", "-d", root, "-s", "/usr/sbin/nologin", "ftp"],
                       check=True)

    port = args.port or free_port()
    server = subprocess.Popen(
        [PURE_FTPD, "-S", "127.0.0.1,%d" % port, "-e", "-4", "-H", "-c", "50", "-C", "50"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not accepts(port):
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            write_ready(args.ready_file, "pure-ftpd did not start on port %d" % port)
            done()
            return 1
        time.sleep(0.05)
    write_ready(args.ready_file, "%d" % port)

    deadline = time.monotonic() + args.max_seconds
    while time.monotonic() < deadline and not os.path.exists(args.stop_file):
        time.sleep(0.1)
    server.terminate()
    try:
        server.wait(5)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()
    done()
    return 0


if __name__ == "__main__":
    sys.exit(main())
