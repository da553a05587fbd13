"""Shared pieces of the end-to-end tests: the real updater binary (native or under Wine),
a real FTP server (pyftpdlib), scratch application folders, and the vendor's tools as the
tests use them (7-Zip packing, minisign signing with the test-only key).

Run with Debian's Python (/usr/bin/python3), which has pyftpdlib. Environment:
  VELMORA_BUILD_NATIVE   build folder of the native build (default build/native)
  VELMORA_BUILD_WINDOWS  build folder of the Windows build (default build/windows)
  VELMORA_WINEPREFIX     the Wine prefix of this test run (default /tmp/velmora-wine)
  VELMORA_E2E_KINDS      which binaries to run: "native,wine" (default), "native" or "wine"
  VELMORA_E2E_PORT       the control port the builds were made with (default 2121)
"""
import contextlib
import logging
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_NATIVE = os.environ.get("VELMORA_BUILD_NATIVE", os.path.join(ROOT, "build", "native"))
BUILD_WINDOWS = os.environ.get("VELMORA_BUILD_WINDOWS", os.path.join(ROOT, "build", "windows"))
WINEPREFIX = os.environ.get("VELMORA_WINEPREFIX", "/tmp/velmora-wine")
# The port the test builds were made with (the default build setting).
SERVER_PORT = int(os.environ.get("VELMORA_E2E_PORT", "2121"))

logging.getLogger("pyftpdlib").setLevel(logging.ERROR)


def kinds():
    """The binaries this run tests: 'native' and/or 'wine'."""
    wanted = os.environ.get("VELMORA_E2E_KINDS", "native,wine").split(",")
    return [k for k in wanted if k]


def exe_name(kind):
    return "velmora_pull.exe" if kind == "wine" else "velmora_pull"


def built_binary(kind, name="velmora_pull"):
    """Path of a program of the build of this kind (velmora_pull, fake_app, ...)."""
    if kind == "wine":
        return os.path.join(BUILD_WINDOWS, name + ".exe")
    return os.path.join(BUILD_NATIVE, name)


# The updaters the test build holds beside the shipped one (see CMakeLists.txt), by their
# built-in settings: "plain" (the build's own: no key), "signed" (the test-only key),
# "skip" (the key, unchanged packages skipped), "delta" (the key, skip, the delta road),
# "resume" (no key, cut downloads gone on with), "signed_resume" (the key, the same), "https"
# (the key, skip, the delta road, one HTTPS source), "sources" (the key, three sources; see
# test_sources.py), and "https_resume" and "signed_https_resume" (one paced HTTPS source, cut
# downloads gone on with, without the key and with it).
SETTINGS = ("plain", "signed", "skip", "delta", "resume", "signed_resume", "https", "sources",
            "https_resume", "signed_https_resume")


def updater_build(kind, settings="plain", waits="short"):
    """Path of the updater of the build of this kind with the built-in `settings` and
    `waits`: "short" (no release, settle or retry waits; what every test takes unless the
    wait is its point) or "shipped" (the 2 s, 10 s, 1 s and 5 s a user's updater waits)."""
    if settings not in SETTINGS or waits not in ("short", "shipped"):
        raise ValueError("no updater built with settings %r and waits %r" % (settings, waits))
    name = "velmora_pull"
    if settings != "plain":
        name += "_" + settings
    if waits == "short":
        name += "_short"
    path = built_binary(kind, name)
    if not os.path.exists(path):
        raise AssertionError("no updater at %s: build the test build of %s (scripts/test)"
                             % (path, kind))
    return path


def wine_env():
    env = dict(os.environ)
    env["WINEPREFIX"] = WINEPREFIX
    env["WINEDEBUG"] = "-all"
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    return env


def native_env(bin_dir):
    """PATH with stand-ins for the Windows programs the launch starts (cmd, attrib)."""
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    return env


STANDIN_CMD = """#!/bin/sh
# Stand-in for cmd.exe: "cmd /C program" runs the program; "cmd /C script.bat" is not for here.
[ "$1" = "/C" ] || exit 1
shift
exec "$@"
"""

STANDIN_ATTRIB = """#!/bin/sh
# Stand-in for attrib.exe: "+h name" records the hidden mark beside the folder.
[ "$1" = "+h" ] && [ -e "$2" ] && touch "$2.hidden-mark" && exit 0
exit 1
"""


def write_standins(bin_dir):
    os.makedirs(bin_dir, exist_ok=True)
    for name, text in (("cmd", STANDIN_CMD), ("attrib", STANDIN_ATTRIB)):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def is_hidden(kind, path):
    """Whether the launch marked a folder hidden."""
    if kind == "wine":
        out = subprocess.run(["wine", "cmd", "/c", "attrib", to_windows_path(path)],
                             env=wine_env(), capture_output=True, timeout=60).stdout
        attrs = out.decode("utf-8", "replace").split(":", 1)[0] if b":" in out else ""
        return "H" in out.decode("utf-8", "replace")[:12] or "H" in attrs
    return os.path.exists(path + ".hidden-mark")


def to_windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@contextlib.contextmanager
def ftp_server(root, port=SERVER_PORT, host=None, listing=None, size_bias=0):
    """A real anonymous FTP server (pyftpdlib) serving `root`, on loopback.

    It listens on "::" (both IPv6 and IPv4) so that "localhost" works whichever address the
    resolver gives first, unless `host` is given. With `listing` (a list of lines), LIST
    answers those lines instead of the folder's own, as a crafted server would. A `size_bias`
    makes SIZE announce that many bytes more than each file holds (a server whose SIZE
    disagrees with what it sends)."""
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root, perm="elr")

    class Handler(FTPHandler):
        def ftp_LIST(self, path):
            if listing is None:
                return FTPHandler.ftp_LIST(self, path)
            self.push_dtp_data("".join(line + "\r\n" for line in listing).encode(), cmd="LIST")
            return path

        if size_bias:
            def ftp_SIZE(self, path):
                try:
                    size = os.path.getsize(path)
                except OSError as err:
                    self.respond("550 %s." % err.strerror)
                    return
                self.respond("213 %d" % (size + size_bias))

    Handler.authorizer = authorizer
    Handler.banner = "velmora test server ready"
    Handler.passive_ports = None
    with serve(Handler, port, host) as server:
        yield server


@contextlib.contextmanager
def serve(handler, port=SERVER_PORT, host=None):
    """Runs a pyftpdlib server with `handler` (its authorizer set) on a thread, until the
    block ends. It listens on "::" unless `host` is given, on IPv4 alone where IPv6 is
    missing, and waits a few seconds for a port the previous server has just let go."""
    address = (host or "::", port)
    server = None
    for attempt in range(50):
        try:
            server = ThreadedFTPServer(address, handler)
            break
        except OSError:
            if host is None and attempt == 0:
                address = ("127.0.0.1", port)
                continue
            time.sleep(0.2)
    if server is None:
        raise RuntimeError("cannot listen on port %d" % port)
    thread = threading.Thread(target=server.serve_forever,
                              kwargs={"timeout": 0.2, "handle_exit": False}, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.close_all()
        thread.join(timeout=10)


def stop_server(process, stop_file, timeout=20):
    """Ends a test server of tests/support that watches for `stop_file`, and waits for it
    (killed when it does not end in time)."""
    write(stop_file, b"")
    if process is None:
        return
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "rc=%s\n--- stdout\n%s\n--- stderr\n%s" % (self.returncode, self.stdout, self.stderr)


def updater_command(kind, app_dir, args, updater, env_extra):
    """The command line and environment that run the updater of `app_dir` (or `updater`)."""
    exe = updater or os.path.join(app_dir, exe_name(kind))
    if kind == "wine":
        cmd = ["wine", exe] + list(args)
        env = wine_env()
    else:
        cmd = [exe] + list(args)
        env = native_env(os.path.join(app_dir, ".standins"))
        write_standins(os.path.join(app_dir, ".standins"))
    if env_extra:
        env.update(env_extra)
    return cmd, env


def start_updater(kind, app_dir, args=(), workdir=None, updater=None, env_extra=None):
    """Starts the updater as run_updater does, without waiting for it: a Popen whose output
    finish_updater collects."""
    workdir = workdir or app_dir
    cmd, env = updater_command(kind, app_dir, args, updater, env_extra)
    # Files, not pipes: a test that watches the folder meanwhile reads nothing, and a full
    # pipe would stall the updater at its progress bar.
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    process = subprocess.Popen(cmd, cwd=workdir, env=env, stdout=out, stderr=err)
    process.outputs = (out, err)
    return process


def finish_updater(process, timeout=120):
    """Waits for an updater started by start_updater; returns its Run."""
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    texts = []
    for f in process.outputs:
        f.seek(0)
        texts.append(f.read().decode("utf-8", "replace"))
        f.close()
    return Run(process.returncode, texts[0], texts[1])


def run_updater(kind, app_dir, args=(), workdir=None, timeout=120, updater=None, env_extra=None):
    """Runs the updater that sits in `app_dir` (copied there by install_updater) with the
    working folder `workdir` (default: app_dir). Returns a Run with decoded output."""
    workdir = workdir or app_dir
    cmd, env = updater_command(kind, app_dir, args, updater, env_extra)
    p = subprocess.run(cmd, cwd=workdir, env=env, capture_output=True, timeout=timeout)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace"))


def install_updater(kind, app_dir, name=None, settings="plain", waits="short"):
    """Copies the built updater (see updater_build) into an application folder, under the
    name users give it (velmora_pull.exe) unless `name` says otherwise: the updater tells
    its own files and its copy on the server by that name."""
    os.makedirs(app_dir, exist_ok=True)
    dest = os.path.join(app_dir, name or exe_name(kind))
    shutil.copy2(updater_build(kind, settings, waits), dest)
    return dest


def install_fake_app(kind, app_dir, base_name="tarvion"):
    """Puts the stand-in application (which records its arguments in launched.txt) in place
    of the application's executable."""
    name = base_name + ".exe"
    dest = os.path.join(app_dir, name)
    shutil.copy2(built_binary(kind, "fake_app"), dest)
    return dest


KEY_DIR = os.path.join(ROOT, "tests", "fixtures", "test_only_key")
SECRET_KEY = os.path.join(KEY_DIR, "velmora-test-only.key")
# The archive password the builds are made with (UPDATER_ARCHIVE_PASSWORD).
ARCHIVE_PASSWORD = os.environ.get("VELMORA_E2E_ARCHIVE_PASSWORD", "417")


def pack(src, package, entries=(".",), encryption="AES256", password=None):
    """Packs `entries` of the folder `src` into the ZIP `package` with 7-Zip, as a vendor
    does: encrypted (AES256 or ZipCrypto) with the archive password."""
    os.makedirs(os.path.dirname(os.path.abspath(package)), exist_ok=True)
    subprocess.run(["7zz", "a", "-tzip", "-p" + (password or ARCHIVE_PASSWORD),
                    "-mem=" + encryption, "-bd", "-bso0", os.path.abspath(package)]
                   + list(entries), cwd=src, check=True)


def sign(path, comment="tarvion 2.1", secret_key=SECRET_KEY):
    """Signs `path` with minisign (the test-only key unless another is given), with
    `comment` as the trusted comment."""
    subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-t", comment],
                   check=True, capture_output=True, timeout=60)


def sign_at(path, seconds, text):
    """Signed the way scripts/publish signs: the time, a tab, the vendor's text."""
    sign(path, comment="timestamp:%d\t%s" % (seconds, text))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    """Writes the bytes `data` to `path`, making its folder first."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def record_of(path):
    """What the stand-in application recorded at `path`, once it has finished writing; None
    before."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    return text if text.endswith("end\n") else None


def wait_until(predicate, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def wait_for_file(path, timeout=20.0):
    """The application is started without waiting for it: wait for what it writes."""
    wait_until(lambda: record_of(path) is not None, timeout)
    return record_of(path)


def replacement_finished(app, updater):
    """Whether the updater's replacement is over: the restarted updater has started the
    stand-in application, and the replacement script has removed itself."""
    stem = os.path.splitext(updater)[0]
    return (record_of(os.path.join(app, "launched.txt")) is not None
            and not os.path.exists(stem + ".update.bat"))


class E2ETestCase(unittest.TestCase):
    """Gives each test a scratch folder, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def assert_updater_kept(self, updater, installed):
        """The installed updater untouched, and nothing of a replacement left beside it."""
        self.assertTrue(read(updater) == installed, "the installed updater was touched")
        stem = os.path.splitext(updater)[0]
        for leftover in (".tmp", ".update.bat", ".bak"):
            self.assertFalse(os.path.exists(stem + leftover), leftover)
