"""The real updater built with the delta road (UPDATER_DELTA=ON, with the test-only key and
UPDATER_SKIP_UNCHANGED=ON), natively and under Wine, against releases published by the real
scripts/publish (7-Zip, minisign, curl) to a real FTP server (pyftpdlib, and pure-ftpd for
one case, where the tests run as root).

A customer whose files differ from the release in a few entries fetches just those entries'
bytes and ends with exactly the release's files, the package's signature recorded and the
application started normally. Whatever stops that road on the way (no manifest, REST
refused or ignored, most of the package wanted, bytes that do not match the manifest, an older
manifest, a manifest of another package) falls back to the whole package in the same run,
and the package's own signature decides: the release installed whole, or the installed one
left untouched and started in error mode. Never a half-installed folder, never a file the
release does not hold.

The updater is the test build's velmora_pull_delta_short. The releases are about 2 MB, not
the 5 MB they were: what the tests measure is the share of the package a run fetches, and
that share needs a package well above the fixed cost of a partial update (the 64 KiB end
of the package read for its directory, and a range cut off after up to 64 KiB)."""
import contextlib
import hashlib
import logging
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler

import harness
from harness import SECRET_KEY, read, sign, write

ROOT = harness.ROOT
PUBLISH = os.path.join(ROOT, "scripts", "publish")
PURE_FTP_SERVER = os.path.join(ROOT, "tests", "support", "pure_ftp_server.py")
VENDOR, VENDOR_PASSWORD = "vendor", "sube-releases"
RECORD = "firma_instalada.minisig"
PACKAGE = "tarvion.zip"

DELTA = re.compile(r"^🧩 Actualización parcial: (\d+) de (\d+) archivos por descargar \((.+)\)$",
                   re.M)
UNPACKED = "✅ Actualización parcial descomprimida en directorio temporal\n"
ALREADY_EQUAL = "✅ Los archivos instalados ya coinciden con el paquete\n"
FALLBACK = re.compile(
    r"^⚠️ Actualización parcial no posible: (.*)\. Se descarga el paquete completo\.$", re.M)
FULL_DOWNLOAD = "Tamano del archivo:"
WAITS = "⏳ Esperando"
FINAL_CHECK = "Verificación final exitosa"
NO_PACKAGE_TO_REMOVE = "Error al eliminar archivo ZIP"
REFUSED = "La firma del paquete no es válida: "

# pyftpdlib logs every command at INFO unless logging is already set up.
logging.basicConfig(level=logging.ERROR)


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def manual(version):
    """A text that deflates well, so that the package holds a compressed entry too."""
    return "".join("línea %d del manual, edición %d\n" % (i, version)
                   for i in range(2400)).encode()


def release(kind, n):
    """Relative path -> bytes of release n (1, 2 or 3) of the application.

    1 -> 2: one small file changes (the version).
    2 -> 3: a library changes, and a new folder with a new library appears.
    """
    files = {
        "_internal/base_library.bin": random_bytes(1, 1_200_000),
        "_internal/lib/core.dll": random_bytes(2, 400_000),
        "_internal/lib/gui.dll": random_bytes(3 if n < 3 else 33, 400_000),
        "_internal/data/config.json": b'{"version": %d}\n' % min(n, 2),
        "_internal/data/léeme ñ.txt": manual(1),
    }
    if n >= 3:
        files["_internal/data/config.json"] = b'{"version": 3}\n'
        files["_internal/plugins/extra.dll"] = random_bytes(4, 40_000)
    if kind == "wine":
        # Natively the executable would lose its x bit when the full road extracts it, so
        # there the stand-in application stays outside the package.
        files["tarvion.exe"] = read(harness.built_binary(kind, "fake_app"))
    return files


def folders_of(files):
    out = set()
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]))
    return out


def blake2b_256(data):
    return hashlib.blake2b(data, digest_size=32).hexdigest()


class Transfer:
    def __init__(self, name, offset, completed, sent):
        self.name, self.offset, self.completed, self.sent = name, offset, completed, sent

    def __repr__(self):
        return "RETR %s from %d: %d bytes%s" % (self.name, self.offset, self.sent,
                                                " (whole)" if self.completed else "")


@contextlib.contextmanager
def ftp_server(root, rest=None):
    """pyftpdlib serving `root` on the port the updater was built for: anonymous reads, and
    an account that may write, for scripts/publish. Yields the list of RETR transfers, each
    with its REST offset and the bytes the server sent (its own count, as it logs it).
    rest="refused": REST is answered 502; rest="ignored": it is answered 350, and the file
    is sent from its start all the same; rest="dropped": the control connection is closed
    on REST, with no reply."""
    authorizer = DummyAuthorizer()
    authorizer.add_user(VENDOR, VENDOR_PASSWORD, root, perm="elradfmw")
    authorizer.add_anonymous(root, perm="elr")
    transfers = []

    class Data(DTPHandler):
        def __init__(self, sock, cmd_channel):
            super().__init__(sock, cmd_channel)
            # A small send buffer: when the updater cuts a range off, little of what the
            # server counts as sent is still in flight, so its count stays near what was read.
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)

    class Handler(FTPHandler):
        dtp_handler = Data
        retr_offset = 0

        def ftp_RETR(self, file):
            self.retr_offset = self._restart_position
            return FTPHandler.ftp_RETR(self, file)

        def log_transfer(self, cmd, filename, receive, completed, elapsed, bytes):
            if cmd == "RETR":
                transfers.append(Transfer(os.path.relpath(filename, root).replace(os.sep, "/"),
                                          self.retr_offset, completed, bytes))

        if rest == "refused":
            def ftp_REST(self, line):
                self.respond("502 REST not implemented.")
        elif rest == "ignored":
            def ftp_REST(self, line):
                self.respond("350 Restarting at %s." % line)
        elif rest == "dropped":
            def ftp_REST(self, line):
                self.close()

    Handler.authorizer = authorizer
    Handler.banner = "velmora test server ready"
    with harness.serve(Handler):
        yield transfers


@contextlib.contextmanager
def pure_ftp_server(root):
    """pure-ftpd serving `root` anonymously on the updater's port (root only, one at a time
    on the machine: see tests/support/pure_ftp_server.py). Skips the test when it cannot
    run here, with the reason."""
    work = tempfile.mkdtemp(prefix="velmora-pure-")
    ready, stop = os.path.join(work, "ready"), os.path.join(work, "stop")
    process = subprocess.Popen(["/usr/bin/python3", PURE_FTP_SERVER, "--root", root,
                                "--ready-file", ready, "--stop-file", stop,
                                "--port", str(harness.SERVER_PORT), "--max-seconds", "300"])
    try:
        # It may first wait for the other test run's pure-ftpd (pure_ftp_server.py).
        harness.wait_until(lambda: os.path.exists(ready), 150)
        text = read(ready).decode().strip() if os.path.exists(ready) else "did not start"
        if not text.isdigit():
            raise unittest.SkipTest("pure-ftpd: " + text)
        yield
    finally:
        harness.stop_server(process, stop)
        shutil.rmtree(work, ignore_errors=True)


def trusted_comment(signature_path):
    for line in read(signature_path).decode().splitlines():
        if line.startswith("trusted comment: "):
            return line[len("trusted comment: "):]
    raise AssertionError("no trusted comment in " + signature_path)


def resign_at(path, seconds):
    """Signs `path` again, at another time, keeping what the vendor wrote after the time."""
    text = trusted_comment(path + ".minisig").split("\t", 1)[1]
    sign(path, "timestamp:%d\t%s" % (seconds, text))


def entry_data_range(package, name):
    """Offset and length of the stored bytes of entry `name` in `package`."""
    with zipfile.ZipFile(package) as archive:
        info = archive.getinfo(name)
    with open(package, "rb") as f:
        f.seek(info.header_offset + 26)
        lengths = f.read(4)
    start = info.header_offset + 30 + int.from_bytes(lengths[:2], "little") + \
        int.from_bytes(lengths[2:], "little")
    return start, info.compress_size


class Delta(harness.E2ETestCase):
    """Each kind's three releases are published once; every case starts from a copy."""

    @classmethod
    def setUpClass(cls):
        cls.store = tempfile.mkdtemp(prefix="velmora-delta-releases-")
        cls.releases, cls.published = {}, {}
        for kind in harness.kinds():
            for n in (1, 2, 3):
                files = release(kind, n)
                folder = os.path.join(cls.store, kind, "release%d" % n)
                for name, data in files.items():
                    write(os.path.join(folder, *name.split("/")), data)
                server = os.path.join(cls.store, kind, "server%d" % n)
                os.makedirs(server)
                cls.publish(server, folder, "tarvion %d" % n)
                cls.releases[kind, n] = files
                cls.published[kind, n] = os.path.join(server, "tarvion")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.store, ignore_errors=True)

    @staticmethod
    def publish(server, folder, comment):
        env = dict(os.environ, VELMORA_PUBLISH_PASSWORD=VENDOR_PASSWORD, TMPDIR=server + ".tmp")
        os.makedirs(env["TMPDIR"])
        with ftp_server(server):
            p = subprocess.run([PUBLISH, "--server", "127.0.0.1",
                                "--port", str(harness.SERVER_PORT), "--user", VENDOR,
                                "--key", SECRET_KEY, "--archive-password",
                                harness.ARCHIVE_PASSWORD, "--comment", comment,
                                folder],
                               env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        if p.returncode != 0:
            raise AssertionError("scripts/publish failed:\n%s%s" % (p.stdout.decode(),
                                                                   p.stderr.decode()))

    # -- the pieces of a case

    def setup_case(self, kind, installed, served):
        """An application folder holding release `installed` as its last whole installation
        left it (files and signature record), and a server folder holding release `served`.
        Returns (app, server root, served package folder)."""
        app = self.path(kind, "app")
        if os.path.exists(app):
            shutil.rmtree(app)
        for name, data in self.releases[kind, installed].items():
            write(os.path.join(app, *name.split("/")), data)
        harness.install_updater(kind, app, settings="delta")
        if kind == "native":
            harness.install_fake_app(kind, app)
        write(os.path.join(app, RECORD),
              read(os.path.join(self.published[kind, installed], PACKAGE + ".minisig")))
        server = self.path(kind, "server")
        if os.path.exists(server):
            shutil.rmtree(server)
        shutil.copytree(self.published[kind, served], os.path.join(server, "tarvion"))
        return app, server, os.path.join(server, "tarvion")

    def run_updater(self, kind, app, server, expect_status, rest=None, pure=False):
        launched = os.path.join(app, "launched.txt")
        if os.path.exists(launched):
            os.remove(launched)
        with (pure_ftp_server(server) if pure else ftp_server(server, rest)) as seen:
            r = harness.run_updater(kind, app, args=[PACKAGE], timeout=240)
        transfers = seen or []
        self.assertEqual(r.returncode, expect_status, r)
        return r, transfers

    def assert_folder_holds(self, kind, app, files):
        """The application folder holds exactly `files` (the release) and the updater's own
        files: nothing half installed, nothing the release does not hold, no scratch file."""
        own = {harness.exe_name(kind), RECORD, "actualizacion.lock", "actualizacion.log",
               "launched.txt"}
        if kind == "native":
            own |= {"tarvion.exe", ".standins", ".standins/cmd", ".standins/attrib",
                    "_internal.hidden-mark"}
        found = {}
        for top, dirs, names in os.walk(app):
            for name in dirs + names:
                path = os.path.join(top, name)
                rel = os.path.relpath(path, app).replace(os.sep, "/")
                if rel in own:
                    continue
                found[rel] = None if os.path.isdir(path) else read(path)
        expected = dict(files)
        expected.update({folder: None for folder in folders_of(files)})
        self.assertEqual(sorted(found), sorted(expected))
        for name, data in files.items():
            self.assertTrue(found[name] == data, "%s is not the release's" % name)

    def assert_launched(self, app, r, normal):
        record = harness.wait_for_file(os.path.join(app, "launched.txt"))
        if normal:
            self.assertEqual(record, "end\n", r)
        else:
            self.assertTrue(record is not None and record.startswith("[-no]\n"), (record, r))

    def assert_installed(self, kind, app, package_folder, n, r):
        """Release n installed whole, its signature recorded, the application started."""
        self.assert_folder_holds(kind, app, self.releases[kind, n])
        self.assertEqual(read(os.path.join(app, RECORD)),
                         read(os.path.join(package_folder, PACKAGE + ".minisig")))
        self.assertIn(FINAL_CHECK, r.stdout, r)
        self.assert_launched(app, r, normal=True)

    def assert_delta(self, r, wanted, package_folder):
        """The run took the delta road for `wanted` of the manifest's entries (files and
        folders): no full download, no waits."""
        total = len(read(os.path.join(package_folder, PACKAGE + ".manifest")).splitlines()) - 2
        self.assertNotRegex(r.stdout, FALLBACK, r)
        line = DELTA.search(r.stdout)
        self.assertIsNotNone(line, r)
        self.assertEqual((int(line.group(1)), int(line.group(2))), (wanted, total), r)
        self.assertIn(UNPACKED, r.stdout, r)
        self.assertNotIn(FULL_DOWNLOAD, r.stdout, r)
        self.assertNotIn(WAITS, r.stdout, r)
        self.assertNotIn(NO_PACKAGE_TO_REMOVE, r.stdout, r)  # none was downloaded

    def assert_fallback(self, r, reason):
        """The delta road gave up for a reason that starts as the pattern `reason` says, and
        the whole package was downloaded."""
        line = FALLBACK.search(r.stdout)
        self.assertIsNotNone(line, r)
        self.assertRegex(line.group(1), "^" + reason, r)
        self.assertNotIn(UNPACKED, r.stdout, r)
        self.assertIn(FULL_DOWNLOAD, r.stdout, r)

    def package_transfers(self, transfers):
        return [t for t in transfers if t.name == "tarvion/" + PACKAGE]

    # -- the delta road

    def test_only_the_changed_entries_are_fetched(self):
        # name, installed release, what the user did to it, served release, entries wanted
        cases = [
            ("one file changed", 1, {}, 2, ["_internal/data/config.json"]),
            ("a file the user deleted and one they edited", 1,
             {"_internal/lib/core.dll": None,
              "_internal/data/léeme ñ.txt": manual(1).replace(b"manual", b"MANUAL", 1)}, 2,
             ["_internal/lib/core.dll", "_internal/data/config.json",
              "_internal/data/léeme ñ.txt"]),
            ("an entry new in the release", 2, {}, 3,
             ["_internal/lib/gui.dll", "_internal/data/config.json", "_internal/plugins",
              "_internal/plugins/extra.dll"]),
            ("a customer two releases behind", 1, {}, 3,
             ["_internal/lib/gui.dll", "_internal/data/config.json", "_internal/plugins",
              "_internal/plugins/extra.dll"]),
        ]
        for kind in harness.kinds():
            for name, installed, edits, served, wanted in cases:
                with self.subTest(kind=kind, case=name):
                    app, server, folder = self.setup_case(kind, installed, served)
                    for rel, data in edits.items():
                        path = os.path.join(app, *rel.split("/"))
                        if data is None:
                            os.remove(path)
                        else:
                            write(path, data)
                    r, transfers = self.run_updater(kind, app, server, 0)
                    self.assert_delta(r, len(wanted), folder)
                    self.assert_installed(kind, app, folder, served, r)
                    size = os.path.getsize(os.path.join(folder, PACKAGE))
                    fetched = self.package_transfers(transfers)
                    self.assertTrue(fetched, transfers)
                    self.assertFalse([t for t in fetched if t.offset == 0 and t.completed],
                                     "the whole package was sent: %s" % transfers)
                    if len(wanted) == 1:
                        # A small file changed: what the server sent of the package is the
                        # ranges the updater asked for, far below the package's size.
                        sent = sum(t.sent for t in fetched)
                        self.assertLess(sent, size // 10, transfers)

    def test_nothing_to_fetch_when_the_files_already_match(self):
        # The record is gone (deleted by hand), the files are the release's: the manifest
        # says so, no entry of the package is fetched (its directory at most), and the
        # signature is recorded again.
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, server, folder = self.setup_case(kind, 2, 2)
                os.remove(os.path.join(app, RECORD))
                r, transfers = self.run_updater(kind, app, server, 0)
                self.assertIn(ALREADY_EQUAL, r.stdout, r)
                self.assertNotRegex(r.stdout, FALLBACK, r)
                self.assertNotIn(FULL_DOWNLOAD, r.stdout, r)
                self.assertNotIn(NO_PACKAGE_TO_REMOVE, r.stdout, r)
                size = os.path.getsize(os.path.join(folder, PACKAGE))
                fetched = self.package_transfers(transfers)
                self.assertLess(sum(t.sent for t in fetched), size // 10, transfers)
                self.assert_installed(kind, app, folder, 2, r)

    def test_one_file_changed_against_pure_ftpd(self):
        # pure-ftpd answers a transfer cut short otherwise than pyftpdlib (a 226 for data it
        # had already pushed): the ranges must read the same.
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, server, folder = self.setup_case(kind, 1, 2)
                r, _ = self.run_updater(kind, app, server, 0, pure=True)
                self.assert_delta(r, 1, folder)
                self.assert_installed(kind, app, folder, 2, r)

    # -- the fallback to the whole package

    def drop_manifest(self, kind, app, folder):
        os.remove(os.path.join(folder, PACKAGE + ".manifest"))
        os.remove(os.path.join(folder, PACKAGE + ".manifest.minisig"))

    def delete_most_files(self, kind, app, folder):
        for rel in ("_internal/base_library.bin", "_internal/lib/core.dll",
                    "_internal/lib/gui.dll"):
            os.remove(os.path.join(app, *rel.split("/")))

    def manifest_for_other_contents(self, kind, app, folder):
        # Signed by the vendor, bound to this very package, but naming other contents for
        # the one file that changed: the fetched entry cannot match it.
        manifest = os.path.join(folder, PACKAGE + ".manifest")
        text = read(manifest).decode()
        real = b'{"version": 2}\n'
        claimed = b'{"version": 9}\n'
        line = "file %d %s _internal/data/config.json" % (len(real), blake2b_256(real))
        self.assertIn(line, text)
        write(manifest, text.replace(line, "file %d %s _internal/data/config.json" % (
            len(claimed), blake2b_256(claimed))).encode())
        sign(manifest, trusted_comment(manifest + ".minisig"))

    def replace_package_bytes(self, kind, app, folder):
        # After publishing, the package's bytes change inside the entry that is wanted (same
        # size): the ranges no longer hold what the manifest says, and the whole package no
        # longer holds what its signature says.
        package = os.path.join(folder, PACKAGE)
        start, length = entry_data_range(package, "_internal/data/config.json")
        data = bytearray(read(package))
        data[start + length // 2] ^= 0x01
        write(package, bytes(data))

    def manifest_older_than_installed(self, kind, app, folder):
        # The installed release was signed later than the server's manifest (the package
        # itself was signed again later still): the manifest is not taken.
        now = int(time.time())
        installed = self.path(kind, "installed")
        os.makedirs(installed, exist_ok=True)
        shutil.copy(os.path.join(self.published[kind, 1], PACKAGE), installed)
        shutil.copy(os.path.join(self.published[kind, 1], PACKAGE + ".minisig"), installed)
        resign_at(os.path.join(installed, PACKAGE), now + 1000)
        write(os.path.join(app, RECORD), read(os.path.join(installed, PACKAGE + ".minisig")))
        resign_at(os.path.join(folder, PACKAGE), now + 2000)

    def manifest_of_the_previous_release(self, kind, app, folder):
        # Release 3's package beside release 2's manifest: the package on the server is
        # larger than the manifest says.
        for name in (PACKAGE + ".manifest", PACKAGE + ".manifest.minisig"):
            shutil.copy(os.path.join(self.published[kind, 2], name), folder)

    def test_any_failure_falls_back_to_the_whole_package(self):
        # name, prepare, served release, the server's REST, the reason's start (a pattern),
        # the release the run ends with (None: the installed one, untouched, started in error mode)
        cases = [
            ("no manifest on the server", self.drop_manifest, 2, None,
             "no se pudo descargar tarvion.zip.manifest: ", 2),
            ("REST refused", None, 2, "refused", "lectura parcial del paquete: ", 2),
            ("REST ignored", None, 2, "ignored", "(lectura|extracción) parcial", 2),
            # The session is out of step: the full download comes on a new one.
            ("the connection dropped at REST", None, 2, "dropped", "lectura parcial del paquete: ",
             2),
            ("most of the package wanted", self.delete_most_files, 2, None,
             "los archivos que cambiaron superan la mitad del paquete", 2),
            ("a manifest signed for other contents", self.manifest_for_other_contents, 2, None,
             r"(extracción parcial: )?el contenido de _internal/data/config\.json no coincide "
             "con el manifiesto", 2),
            ("the package replaced after publishing", self.replace_package_bytes, 2, None,
             "extracción parcial: ", None),
            ("an older manifest", self.manifest_older_than_installed, 2, None,
             "el manifiesto del paquete no es válido: la firma es más antigua que la instalada",
             2),
            ("a package larger than its manifest says", self.manifest_of_the_previous_release,
             3, None, "el manifiesto del paquete no es válido: ", 3),
        ]
        for kind in harness.kinds():
            for name, prepare, served, rest, reason, ends_with in cases:
                with self.subTest(kind=kind, case=name):
                    app, server, folder = self.setup_case(kind, 1, served)
                    if prepare:
                        prepare(kind, app, folder)
                    record = read(os.path.join(app, RECORD))
                    r, _ = self.run_updater(kind, app, server, 0 if ends_with else 1,
                                            rest=rest)
                    self.assert_fallback(r, reason)
                    if ends_with:
                        self.assert_installed(kind, app, folder, ends_with, r)
                    else:
                        self.assertIn(REFUSED, r.stderr, r)
                        self.assert_folder_holds(kind, app, self.releases[kind, 1])
                        self.assertEqual(read(os.path.join(app, RECORD)), record)
                        self.assert_launched(app, r, normal=False)


if __name__ == "__main__":
    unittest.main()
