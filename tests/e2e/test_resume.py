"""A download cut off goes on where it stopped, in the same run and at the next start, and is
never mixed with another release: the updaters built with UPDATER_RESUME (with and without
the test-only key), natively and under Wine, against the real FTP server of
tests/support/ftp_server.py (pyftpdlib), which cuts transfers, throttles them, ignores REST
when asked and counts the bytes it sends.

Packages are a few MiB of incompressible bytes; the cases that need a download to take a
while (a run killed midway) throttle the server rather than grow the package."""
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

import harness

FTP_SERVER = os.path.join(harness.ROOT, "tests", "support", "ftp_server.py")
PACKAGE_BYTES = 3 * 1024 * 1024
PARTIAL = "tarvion.zip.parcial-descarga"
RECORD = PARTIAL + ".registro"
# Bytes a resumption asks for again before the break, to compare them with the kept ones.
OVERLAP = 4096


class CuttingServer:
    """tests/support/ftp_server.py on the build's port, serving `root`."""

    def __init__(self, sent_file):
        self.sent_file = sent_file

    def sent(self):
        """The file bytes sent so far, by the server's own count."""
        with open(self.sent_file) as f:
            return int(f.read())


@contextlib.contextmanager
def cutting_server(root, cuts=(), throttle=0, ignore_rest=False):
    """The server on "::" (so that "localhost" works whichever address comes first), or on
    IPv4 alone where IPv6 is missing; a port the previous server has just let go may refuse
    a moment, so a server that ends at once is started again, for a few seconds."""
    work = tempfile.mkdtemp(prefix="velmora-resume-server-")
    ready, stop, sent = (os.path.join(work, n) for n in ("ready", "stop", "sent"))
    options = ["--port", str(harness.SERVER_PORT), "--ready-file", ready, "--stop-file", stop,
               "--sent-file", sent, "--max-seconds", "300"]
    for cut in cuts:
        options += ["--cut-after", str(cut)]
    if throttle:
        options += ["--throttle", str(throttle)]
    if ignore_rest:
        options.append("--ignore-rest")
    process = None
    try:
        for attempt in range(25):
            host = "::" if attempt % 2 == 0 else "127.0.0.1"
            process = subprocess.Popen(["/usr/bin/python3", FTP_SERVER, "--root", root,
                                        "--host", host] + options)
            harness.wait_until(lambda: os.path.exists(ready) or process.poll() is not None,
                               timeout=20)
            if os.path.exists(ready):
                break
            time.sleep(0.2)
        else:
            raise RuntimeError("the FTP server did not start on port %d" % harness.SERVER_PORT)
        yield CuttingServer(sent)
    finally:
        harness.stop_server(process, stop, timeout=10)
        shutil.rmtree(work, ignore_errors=True)


def make_release(folder, data=None):
    """A package (ZipCrypto, the build's password) of one incompressible file of about
    PACKAGE_BYTES; returns (its bytes, the file's bytes)."""
    data = data if data is not None else os.urandom(PACKAGE_BYTES)
    src = os.path.join(folder, "src")
    harness.write(os.path.join(src, "_internal", "data.bin"), data)
    package = os.path.join(folder, "tarvion.zip")
    if os.path.exists(package):
        os.remove(package)
    harness.pack(src, package, ["_internal"], encryption="ZipCrypto")
    return harness.read(package), data


def publish(root, package, signed, mtime=None):
    """Puts `package` (bytes) on the server, signed with the test-only key when `signed`,
    dated `mtime` when given. Returns the signature's bytes (None unsigned)."""
    path = os.path.join(root, "tarvion", "tarvion.zip")
    harness.write(path, package)
    signature = None
    if signed:
        harness.sign(path)
        signature = harness.read(path + ".minisig")
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return signature


def record_text(size, signature=None, server_time=None):
    """A record of a cut download as the updater writes it, naming a release by its
    signature (with a key) or by the server's modification time (without)."""
    release = "firma " + signature.hex() if signature is not None else \
        "fecha " + server_time.encode().hex()
    return "velmora descarga parcial 1\n%d\n%s\n" % (size, release)


class ResumeTestCase(harness.E2ETestCase):
    def app(self, kind, signed, case=""):
        """A new application folder with the resuming updater and the stand-in
        application."""
        app = self.path("%s-%s-%s" % (kind, signed, case.replace(" ", "_")), "app")
        harness.install_updater(kind, app, settings="signed_resume" if signed else "resume")
        harness.install_fake_app(kind, app)
        return app

    def run_updater(self, kind, app):
        return harness.run_updater(kind, app, args=["tarvion.zip"], timeout=180)

    def assert_installed(self, kind, app, data, run):
        """`data` installed whole, the application started normally, nothing of the
        download left behind, and no postponement."""
        launched = harness.wait_for_file(os.path.join(app, "launched.txt"))
        self.assertEqual(launched, "end\n", run)
        self.assertTrue(harness.read(os.path.join(app, "_internal", "data.bin")) == data,
                        "the installed bytes are not the release's")
        for left in ("tarvion.zip", PARTIAL, RECORD, "posponer.update", "temp_zip"):
            self.assertFalse(os.path.exists(os.path.join(app, left)), left)

    def server_root(self, name):
        root = self.path(name)
        os.makedirs(os.path.join(root, "tarvion"), exist_ok=True)
        return root


class ResumeInTheSameRun(ResumeTestCase):
    def test_cut_transfers_go_on_and_install(self):
        """Cut at 50 % and then at 99 % of the package: two resumptions, the package
        installed, and the server sends little more than the package. A server that ignores
        REST gets one download from the start instead."""
        package, data = make_release(self.tmp)
        half = len(package) // 2
        # The second transfer starts OVERLAP bytes before the first cut.
        to_99 = len(package) * 99 // 100 - (half - OVERLAP)
        cases = [
            ("cut at 50 % and 99 %", dict(cuts=[half, to_99]), 2, 0, 1.05),
            # What the server counts then includes what the closed transfer had queued.
            ("REST ignored", dict(cuts=[half], ignore_rest=True), 1, 1, None),
        ]
        root = self.server_root("server")
        publish(root, package, signed=False)
        for what, options, resumes, restarts, most in cases:
            for kind in harness.kinds():
                # The cuts are the server's, one per transfer: a server for each run.
                with self.subTest(what, kind=kind), cutting_server(root, **options) as server:
                    app = self.app(kind, signed=False, case=what)
                    run = self.run_updater(kind, app)
                    self.assertEqual(run.stderr.count("Reanudando (intento"), resumes, run)
                    self.assertEqual(run.stderr.count("no permite reanudar"), restarts, run)
                    self.assertEqual(run.returncode, 0, run)
                    self.assert_installed(kind, app, data, run)
                    if most is not None:
                        self.assertLessEqual(server.sent(), most * len(package))


class ResumeAtTheNextStart(ResumeTestCase):
    def test_a_run_killed_midway_is_gone_on_with(self):
        """Killed at 60 %: the next start sends at most 45 % of the package again."""
        package, data = make_release(self.tmp)
        root = self.server_root("server")
        publish(root, package, signed=False)
        with cutting_server(root, throttle=1024 * 1024) as server:
            for kind in harness.kinds():
                with self.subTest(kind=kind):
                    app = self.app(kind, signed=False)
                    partial = os.path.join(app, PARTIAL)
                    at_start = server.sent()
                    process = harness.start_updater(kind, app, ["tarvion.zip"])
                    reached = harness.wait_until(
                        lambda: os.path.exists(partial)
                        and os.path.getsize(partial) >= len(package) * 6 // 10, timeout=60)
                    process.kill()
                    killed = harness.finish_updater(process)
                    self.assertTrue(reached, killed)
                    self.assertTrue(os.path.exists(os.path.join(app, RECORD)), killed)
                    # The server counts a transfer once it has seen its end.
                    self.assertTrue(harness.wait_until(lambda: server.sent() > at_start))
                    before = server.sent()
                    run = self.run_updater(kind, app)
                    self.assertIn("Se continua la descarga parcial: ", run.stdout, run)
                    self.assertEqual(run.returncode, 0, run)
                    self.assert_installed(kind, app, data, run)
                    self.assertLessEqual(server.sent() - before, len(package) * 45 // 100)

    def test_another_release_or_a_lying_record_never_mixes(self):
        """A cut download kept for the next start meets a server that shows another release
        (its record says so: the partial file is dropped), or a record that names the
        server's release over another release's bytes (the signature or the extraction
        refuses the package put together, and it comes once more whole). Either way the
        server's release is installed whole and nothing is postponed."""
        old_package, _ = make_release(self.path("old"))
        new_package, new_data = make_release(self.path("new"))
        old_signed = self.path("old", "signed.zip")
        harness.write(old_signed, old_package)
        harness.sign(old_signed)
        old_signature = harness.read(old_signed + ".minisig")
        now = int(time.time())
        new_time = time.strftime("%Y%m%d%H%M%S", time.gmtime(now))
        old_time = time.strftime("%Y%m%d%H%M%S", time.gmtime(now - 3600))
        half = len(new_package) // 2
        # Another release's first half, whose last bytes agree with the server's: the bytes
        # asked for again on going on cannot tell them apart.
        kept = bytes(b ^ 0x5A for b in old_package[:half - 2 * OVERLAP]) + \
            new_package[half - 2 * OVERLAP:half]
        dropped = ("stdout", "Descarga parcial descartada (es de otra version del paquete)")
        cases = [
            ("another release", False, record_text(len(old_package), server_time=old_time),
             dropped),
            ("another release", True, record_text(len(old_package), old_signature), dropped),
            ("a lying record", False, record_text(len(new_package), server_time=new_time),
             ("stderr", "El paquete reanudado no se pudo descomprimir; se descarga de nuevo "
                        "completo")),
            ("a lying record", True, None,
             ("stderr", "La firma rechaza el paquete reanudado; se descarga de nuevo completo")),
        ]
        root = self.server_root("server")
        with cutting_server(root) as server:
            for what, signed, record, (stream, line) in cases:
                signature = publish(root, new_package, signed, mtime=now)
                record = record or record_text(len(new_package), signature)
                for kind in harness.kinds():
                    with self.subTest(what, signed=signed, kind=kind):
                        app = self.app(kind, signed, case=what)
                        harness.write(os.path.join(app, PARTIAL), kept)
                        harness.write(os.path.join(app, RECORD), record.encode())
                        before = server.sent()
                        run = self.run_updater(kind, app)
                        self.assertIn(line, getattr(run, stream), run)
                        self.assertEqual(run.returncode, 0, run)
                        self.assert_installed(kind, app, new_data, run)
                        # The release came whole, after at most the half gone on with.
                        self.assertGreaterEqual(server.sent() - before, len(new_package))
