"""The real updater built with a list of sources, natively and under Wine, against nginx over
HTTPS (with a test CA this module makes and the system trusts while it runs) and a real FTP
server (pyftpdlib).

velmora_pull_https_short follows one HTTPS source, https://localhost:S/only, with unchanged
packages skipped and the delta road. velmora_pull_sources_short follows three: https://localhost:S+2/down, where
nothing listens (or a listener that never answers), https://localhost:S/first on nginx, and
ftp://127.0.0.1:PORT/second. velmora_pull_https_resume_short and
velmora_pull_signed_https_resume_short follow https://localhost:S/paced/resume, which nginx
paces at 1 MiB/s, and keep cut downloads for the next start. S is the build's sources port (CMakeLists.txt:
VELMORA_E2E_SOURCES_PORT, by default the build's port + 300, + 10 for an odd one).

The faults of the first sources are tested in full by the unit tests (src/driver/
sources_run_test.cpp); here each kind of failover runs once through the real binary."""
import contextlib
import os
import shutil
import socket
import subprocess
import tempfile

import harness
import test_resume
from harness import read, write, record_of, wait_until

RECORD = "firma_instalada.minisig"
PUBLISH = os.path.join(harness.ROOT, "scripts", "publish")
SOURCES_PORT = int(os.environ.get(
    "VELMORA_E2E_SOURCES_PORT",
    harness.SERVER_PORT + 300 + harness.SERVER_PORT % 2 * 10))
SILENT_PORT = SOURCES_PORT + 2
HTTPS_SERVER = os.path.join(harness.ROOT, "tests", "support", "https_server.py")


@contextlib.contextmanager
def https_server(root, work):
    """nginx serving `root` on SOURCES_PORT, with a trusted certificate (the test run's CA,
    or one of its own that the system trusts until the block ends)."""
    ready, stop = os.path.join(work, "ready"), os.path.join(work, "stop")
    os.makedirs(work, exist_ok=True)
    process = subprocess.Popen(
        ["/usr/bin/python3", HTTPS_SERVER, "--root", root, "--work", os.path.join(work, "nginx"),
         "--ports", "%d-%d" % (SOURCES_PORT, SOURCES_PORT + 2), "--ready-file", ready,
         "--stop-file", stop, "--max-seconds", "900"])
    try:
        if not wait_until(lambda: os.path.exists(ready), timeout=60):
            raise RuntimeError("the HTTPS test server did not start")
        with open(ready) as f:
            said = f.read().split()
        if not said or said[0] != str(SOURCES_PORT):
            raise RuntimeError("the HTTPS test server did not start: %s" % " ".join(said))
        yield
    finally:
        harness.stop_server(process, stop, timeout=60)


@contextlib.contextmanager
def silent_listener():
    """Takes connections on SILENT_PORT and never says a word."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", SILENT_PORT))
        s.listen(16)
        yield


class Sources(harness.E2ETestCase):
    @classmethod
    def setUpClass(cls):
        cls.served = tempfile.mkdtemp(prefix="velmora-e2e-https-")
        cls.server = contextlib.ExitStack()
        cls.server.enter_context(https_server(cls.served, cls.served + "-work"))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.served, ignore_errors=True)
        shutil.rmtree(cls.served + "-work", ignore_errors=True)

    def release(self, kind):
        """The new release's package and its signature, and an older signed package."""
        src = self.path(kind, "package")
        write(os.path.join(src, "_internal", "base_library.bin"), b"version 2\n")
        package = self.path(kind, "release", "tarvion.zip")
        harness.pack(src, package)
        harness.sign_at(package, 1800000000, "tarvion 2")
        old = self.path(kind, "old", "tarvion.zip")
        write(old, b"the installed release's package\n")
        harness.sign_at(old, 1700000000, "tarvion 1")
        return package, old

    def app(self, kind, settings, installed_record=None):
        app = self.path(kind, "app-%s" % settings)
        shutil.rmtree(app, ignore_errors=True)
        harness.install_updater(kind, app, settings=settings)
        harness.install_fake_app(kind, app, "tarvion")
        write(os.path.join(app, "_internal", "base_library.bin"), b"version 1\n")
        if installed_record:
            write(os.path.join(app, RECORD), installed_record)
        return app

    def publish(self, root, package, signature):
        """Lays a package and its signature out as a source serves them, under `root`."""
        shutil.rmtree(root, ignore_errors=True)
        if package is not None:
            write(os.path.join(root, "tarvion", "tarvion.zip"), package)
            write(os.path.join(root, "tarvion", "tarvion.zip.minisig"), signature)

    def test_an_https_source_installs_and_then_skips_the_unchanged(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                package, _ = self.release(kind)
                self.publish(os.path.join(self.served, "only"), read(package),
                             read(package + ".minisig"))
                app = self.app(kind, "https")
                launched = os.path.join(app, "launched.txt")
                r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn("Conexion HTTPS exitosa a la fuente: https://localhost:%d/only\n"
                              % SOURCES_PORT, r.stdout, r)
                self.assertIn("Verificación final exitosa", r.stdout, r)
                self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")),
                                 b"version 2\n")
                self.assertEqual(read(os.path.join(app, RECORD)), read(package + ".minisig"))

                os.remove(launched)
                r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                self.assertEqual(r.returncode, 0, r)
                self.assertIn("✅ La aplicación ya está al día: tarvion 2\n", r.stdout, r)
                self.assertNotIn("Tamano del archivo:", r.stdout, r)
                self.assertTrue(wait_until(lambda: record_of(launched) is not None), r)
                self.assertEqual(record_of(launched), "end\n")

    def test_the_delta_road_over_https_fetches_only_what_changed(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                # The release as scripts/publish --out lays it out, manifest included; the
                # installed files are the same but for one, and their record is older.
                files = {"_internal/base_library.bin": os.urandom(3_000_000),
                         "_internal/data/config.json": b'{"version": 2}\n'}
                folder = self.path(kind, "published")
                for rel, data in files.items():
                    write(os.path.join(folder, *rel.split("/")), data)
                root = os.path.join(self.served, "only")
                shutil.rmtree(root, ignore_errors=True)
                p = subprocess.run(
                    [PUBLISH, folder, "--key", harness.SECRET_KEY, "--archive-password",
                     harness.ARCHIVE_PASSWORD, "--comment", "tarvion 2", "--out", root],
                    input=b"", capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 0, p)
                old_record = self.path(kind, "old.minisig")
                write(old_record[:-len(".minisig")], b"release 1\n")
                harness.sign_at(old_record[:-len(".minisig")], 1700000000, "tarvion 1")
                app = self.app(kind, "https", installed_record=read(old_record))
                write(os.path.join(app, "_internal", "base_library.bin"),
                      files["_internal/base_library.bin"])
                write(os.path.join(app, "_internal", "data", "config.json"),
                      b'{"version": 1}\n')

                r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                self.assertEqual(r.returncode, 0, r)
                self.assertRegex(r.stdout, r"(?m)^🧩 Actualización parcial: 1 de \d+ archivos "
                                 r"por descargar", r)
                self.assertNotIn("Tamano del archivo:", r.stdout, r)
                self.assertIn("Verificación final exitosa", r.stdout, r)
                for rel, data in files.items():
                    self.assertTrue(read(os.path.join(app, *rel.split("/"))) == data, rel)
                self.assertEqual(read(os.path.join(app, RECORD)),
                                 read(os.path.join(root, "tarvion", "tarvion.zip.minisig")))

    def test_a_failing_source_is_given_up_for_the_next(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.check_failover(kind)

    def check_failover(self, kind):
        package, old = self.release(kind)
        new, new_sig = read(package), read(package + ".minisig")
        old_pkg, old_sig = read(old), read(old + ".minisig")
        stale = self.path(kind, "stale", "tarvion.zip")
        write(stale, b"a release between the two\n")
        harness.sign_at(stale, 1750000000, "tarvion 1.5")
        older = self.path(kind, "older", "tarvion.zip")
        write(older, old_pkg)
        harness.sign_at(older, 1600000000, "tarvion 0")
        ftp_root = self.path(kind, "ftp")
        down = "https://localhost:%d/down" % SILENT_PORT
        first = "https://localhost:%d/first" % SOURCES_PORT
        second = "ftp://127.0.0.1:%d/second" % harness.SERVER_PORT

        cases = [
            # what, the first's package and signature, whether S+2 answers, the second's
            # release, the sources given up
            ("nothing listens", (new, new_sig), False, True, [down]),
            ("a source that hangs", (new, new_sig), True, True, [down]),
            ("a truncated package", (new[:len(new) // 2], new_sig), False, True, [down, first]),
            ("a stale signature beside a new package", (new, read(stale + ".minisig")), False,
             True, [down, first]),
            ("an older signed release", (old_pkg, read(older + ".minisig")), False, True,
             [down, first]),
            ("every source fails", (None, None), False, False, [down, first, second]),
        ]
        for what, (pkg, sig), silent, second_serves, given_up in cases:
            with self.subTest(kind=kind, case=what):
                self.publish(os.path.join(self.served, "first"), pkg, sig)
                shutil.rmtree(ftp_root, ignore_errors=True)
                os.makedirs(ftp_root)
                if second_serves:
                    self.publish(os.path.join(ftp_root, "second"), new, new_sig)
                app = self.app(kind, "sources", installed_record=old_sig)
                with contextlib.ExitStack() as stack:
                    if silent:
                        stack.enter_context(silent_listener())
                    stack.enter_context(harness.ftp_server(ftp_root))
                    r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                for source in given_up:
                    self.assertIn("Fuente %s descartada: " % source, r.stderr, r)
                self.assertEqual(r.stderr.count("descartada"), len(given_up), r)
                library = read(os.path.join(app, "_internal", "base_library.bin"))
                if second_serves or len(given_up) == 1:
                    self.assertEqual(r.returncode, 0, r)
                    self.assertIn("Verificación final exitosa", r.stdout, r)
                    self.assertEqual(library, b"version 2\n")
                    self.assertEqual(read(os.path.join(app, RECORD)), new_sig)
                    continue
                self.assertIn("Ninguna fuente sirvio la actualizacion:\n%s: " % down, r.stderr, r)
                self.assertIn("\n%s: " % first, r.stderr, r)
                self.assertIn("\n%s: " % second, r.stderr, r)
                self.assertEqual(library, b"version 1\n")
                self.assertEqual(read(os.path.join(app, RECORD)), old_sig)
                launched = harness.wait_for_file(os.path.join(app, "launched.txt"))
                self.assertIn("Ninguna fuente sirvio la actualizacion:", launched or "", r)

    def test_a_cut_https_download_goes_on_at_the_next_start(self):
        """An HTTPS-only build that keeps cut downloads, killed at 60 % of a download nginx
        paces: the next start asks only for the rest, and nginx sends at most 45 % of the
        package again by its own count. With the release replaced in between, with and
        without a key, the partial file is dropped and the new release installed whole."""
        old_package, old_data = test_resume.make_release(self.path("old"))
        new_package, new_data = test_resume.make_release(self.path("new"))
        cases = [
            # signed, replaced, the line that tells what the next start did
            (False, False, ("stdout", "Se continua la descarga parcial: ")),
            (False, True, ("stderr", "El archivo cambio en el servidor despues de la "
                                     "interrupcion")),
            (True, True, ("stdout", "Descarga parcial descartada (es de otra version del "
                                    "paquete)")),
        ]
        uri = "/paced/resume/tarvion/tarvion.zip"
        for kind in harness.kinds():
            for signed, replaced, (stream, line) in cases:
                with self.subTest(kind=kind, signed=signed, replaced=replaced):
                    self.publish_paced(old_package, signed, mtime=1800000000)
                    app = self.path(kind, "resume-%s-%s" % (signed, replaced), "app")
                    harness.install_updater(
                        kind, app, settings="signed_https_resume" if signed else "https_resume")
                    harness.install_fake_app(kind, app)
                    partial = os.path.join(app, test_resume.PARTIAL)
                    start = len(self.paced_log(uri))
                    process = harness.start_updater(kind, app, ["tarvion.zip"])
                    reached = wait_until(
                        lambda: os.path.exists(partial)
                        and os.path.getsize(partial) >= len(old_package) * 6 // 10, timeout=60)
                    process.kill()
                    killed = harness.finish_updater(process)
                    self.assertTrue(reached, killed)
                    self.assertTrue(os.path.exists(os.path.join(app, test_resume.RECORD)), killed)
                    # nginx logs a request once it has seen its end.
                    self.assertTrue(wait_until(lambda: any(
                        status == 200 for status, _, _ in self.paced_log(uri)[start:])), killed)
                    before = len(self.paced_log(uri))
                    if replaced:
                        self.publish_paced(new_package, signed, mtime=1800000100)

                    r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=180)
                    self.assertIn(line, getattr(r, stream), r)
                    self.assertEqual(r.returncode, 0, r)
                    package, data = (new_package, new_data) if replaced else \
                        (old_package, old_data)
                    self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                     "end\n", r)
                    self.assertTrue(read(os.path.join(app, "_internal", "data.bin")) == data,
                                    "the installed bytes are not the release's")
                    for left in ("tarvion.zip", test_resume.PARTIAL, test_resume.RECORD,
                                 "posponer.update"):
                        self.assertFalse(os.path.exists(os.path.join(app, left)), left)
                    asked = self.paced_log(uri)[before:]
                    sent = sum(count for _, count, _ in asked)
                    if replaced:
                        self.assertGreaterEqual(sent, len(package), asked)
                    else:
                        self.assertLessEqual(sent, len(package) * 45 // 100, asked)
                        # The rest is tied to the kept bytes' ETag without a key.
                        self.assertIn((206, not signed),
                                      [(status, if_range != "-")
                                       for status, _, if_range in asked], asked)

    def test_a_record_that_lies_over_https_costs_one_whole_download(self):
        """Without a key, a partial file of other bytes beside a record naming the server's
        very file: the rest is sent, the package will not extract, and it comes once more
        whole in the same run, installed, with no postponement."""
        package, data = test_resume.make_release(self.path("lying"))
        half = len(package) // 2
        mtime = 1800000200
        # nginx's ETag names a file by its time and size.
        etag = '"%x-%x"' % (mtime, len(package))
        record = "velmora descarga parcial 1\n%d\netag %s\n" % (len(package),
                                                                  etag.encode().hex())
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.publish_paced(package, False, mtime)
                app = self.path(kind, "lying", "app")
                harness.install_updater(kind, app, settings="https_resume")
                harness.install_fake_app(kind, app)
                write(os.path.join(app, test_resume.PARTIAL),
                      bytes(b ^ 0x5A for b in package[:half]))
                write(os.path.join(app, test_resume.RECORD), record.encode())
                r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=180)
                self.assertIn("Se continua la descarga parcial: %d de %d bytes"
                              % (half, len(package)), r.stdout, r)
                self.assertIn("El paquete reanudado no se pudo descomprimir; se descarga de "
                              "nuevo completo", r.stderr, r)
                self.assertEqual(r.returncode, 0, r)
                self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                 "end\n", r)
                self.assertTrue(read(os.path.join(app, "_internal", "data.bin")) == data)
                for left in ("tarvion.zip", test_resume.PARTIAL, test_resume.RECORD,
                             "posponer.update"):
                    self.assertFalse(os.path.exists(os.path.join(app, left)), left)

    def publish_paced(self, package, signed, mtime):
        """The package where the resuming builds find it, signed with the test-only key
        when `signed`, dated `mtime` (nginx's ETag names the file by its time and size)."""
        path = os.path.join(self.served, "resume", "tarvion", "tarvion.zip")
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        write(path, package)
        if signed:
            harness.sign(path)
        os.utime(path, (mtime, mtime))

    def paced_log(self, uri):
        """nginx's (status, body bytes sent, If-Range) for each request of `uri` so far."""
        found = []
        log = os.path.join(self.served + "-work", "nginx", "access.log")
        with open(log) as f:
            for entry in f:
                fields = entry.split()
                if len(fields) >= 5 and fields[0] == uri:
                    found.append((int(fields[1]), int(fields[2]),
                                  fields[4][len("if-range="):]))
        return found
