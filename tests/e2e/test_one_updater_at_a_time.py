"""Two real updaters in one application folder, natively and under Wine, against a real FTP
server (pyftpdlib): the second start waits for the first, then starts the application
without updating; a start while the first is moving files leaves its move alone; and a
lock left by a killed updater blocks nobody, the next start repairs the cut move and
updates.

The updaters are the shipped ones, whose runs last about 13 s (their waits): the second start
must come while the first is still at work, 3 s in too. Only the updater killed mid-move,
and the start after it, are test builds with short waits: the kill comes on the move's own
progress, and the waits would only stretch the runs."""
import glob
import os
import signal
import time
import unittest

import harness
from test_install import read_tree, write_tree

WAIT_LINE = ("🔒 Otra copia del actualizador está trabajando en esta carpeta; se espera a que "
             "termine...\n")
INSTALLED = "✅  Verificación final exitosa - Archivos principales encontrados\n"
# What the run leaves beside the application: the stand-ins, the launch's record, the lock
# and the log.
RUN_FILES = ("launched.txt", "_internal.hidden-mark", ".standins/", ".standins/cmd",
             ".standins/attrib", "actualizacion.lock", "actualizacion.log")


class OneUpdaterAtATime(harness.E2ETestCase):
    def prepare(self, kind, folder, many=0, waits="shipped"):
        """A server with version 2, and an application folder with version 1. `many` files
        more in the package make its move last a while. Returns the app folder and the
        tree it must hold after an update."""
        package = {
            "_internal/": None,
            "_internal/base_library.bin": os.urandom(64 * 1024),
            "_internal/version.txt": b"2\n",
        }
        if many:
            package["_internal/many/"] = None
            for i in range(many):
                package["_internal/many/f%05d.txt" % i] = b"new %d\n" % i
        if kind == "wine":
            package["tarvion.exe"] = harness.read(harness.built_binary(kind, "fake_app"))
        src = self.path(folder, "package")
        write_tree(src, package)
        server = self.path(folder, "server")
        os.makedirs(os.path.join(server, "tarvion"))
        # ZipCrypto: AES derives a key for every entry, which makes thousands of them slow
        # to extract, and the move is what these tests are about.
        harness.pack(src, os.path.join(server, "tarvion", "tarvion.zip"), encryption="ZipCrypto")

        app = self.path(folder, "app")
        harness.install_updater(kind, app, waits=waits)
        harness.install_fake_app(kind, app, "tarvion")
        old = {
            "_internal/": None,
            "_internal/base_library.bin": b"old library\n",
            "_internal/version.txt": b"1\n",
            "user_settings.ini": b"[user]\nkept=1\n",
        }
        if many:
            old["_internal/many/"] = None
            for i in range(many):
                old["_internal/many/f%05d.txt" % i] = b"old %d\n" % i
        write_tree(app, old)
        expected = read_tree(app)
        expected.update(package)
        return app, server, expected

    def assert_whole_and_new(self, app, expected, runs):
        after = read_tree(app)
        for name in RUN_FILES:
            after.pop(name, None)
        self.assertEqual(sorted(after), sorted(expected), runs)
        for rel, content in expected.items():
            self.assertTrue(after[rel] == content, "%s differs\n%s" % (rel, runs))
        for gone in ("posponer.update", "tarvion.zip", "temp_zip", ".velmora_backup"):
            self.assertFalse(os.path.exists(os.path.join(app, gone)), "%s left\n%s" % (gone, runs))

    def assert_one_installed_one_waited(self, runs):
        """Both started the application normally; one installed, the other waited and
        fetched nothing."""
        for run in runs:
            self.assertEqual(run.returncode, 0, run)
            self.assertNotIn("❌", run.stdout + run.stderr, run)
        installers = [run for run in runs if INSTALLED in run.stdout]
        waiters = [run for run in runs if WAIT_LINE in run.stdout]
        self.assertEqual(len(installers), 1, runs)
        self.assertEqual(len(waiters), 1, runs)
        waiter = waiters[0]
        self.assertEqual(waiter.stdout.count(WAIT_LINE), 1, waiter)
        self.assertNotIn("Conexin TCP", waiter.stdout, waiter)
        self.assertNotIn("Esperando a que el archivo se libere", waiter.stdout, waiter)
        self.assertIn("🚀 Ejecutando: ", waiter.stdout, waiter)

    def test_second_start_a_moment_later(self):
        for kind in harness.kinds():
            for gap in (0.3, 1.0, 3.0):
                with self.subTest(kind=kind, gap=gap):
                    app, server, expected = self.prepare(kind, "%s-%s" % (kind, gap))
                    with harness.ftp_server(server):
                        first = harness.start_updater(kind, app, args=["tarvion.zip"])
                        time.sleep(gap)
                        second = harness.start_updater(kind, app, args=["tarvion.zip"])
                        runs = [harness.finish_updater(p, timeout=240) for p in (first, second)]
                    self.assert_one_installed_one_waited(runs)
                    self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                     "end\n")
                    self.assert_whole_and_new(app, expected, runs)

    def test_second_start_while_the_first_is_moving(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, server, expected = self.prepare(kind, kind, many=4000)
                backup = os.path.join(app, ".velmora_backup")
                with harness.ftp_server(server):
                    first = harness.start_updater(kind, app, args=["tarvion.zip"])
                    self.assertTrue(harness.wait_until(lambda: os.path.exists(backup), 120),
                                    "the first updater never started its move")
                    second = harness.start_updater(kind, app, args=["tarvion.zip"])
                    runs = [harness.finish_updater(p, timeout=240) for p in (first, second)]
                self.assertIn(INSTALLED, runs[0].stdout, runs)
                self.assertIn(WAIT_LINE, runs[1].stdout, runs)
                self.assert_one_installed_one_waited(runs)
                self.assert_whole_and_new(app, expected, runs)

    def test_killed_lock_holder_blocks_nobody(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, server, expected = self.prepare(kind, kind, many=4000, waits="short")
                pending = os.path.join(app, ".velmora_backup", "*", "pending")
                with harness.ftp_server(server):
                    first = harness.start_updater(kind, app, args=["tarvion.zip"])
                    self.assertTrue(harness.wait_until(lambda: glob.glob(pending), 120),
                                    "the first updater never started its move")
                    time.sleep(0.05)  # some files moved, most not
                    first.send_signal(signal.SIGKILL)
                    killed = harness.finish_updater(first)
                    self.assertEqual(killed.returncode, -signal.SIGKILL, killed)
                    # Cut off mid-move: half old, half new, and the lock file is left.
                    self.assertTrue(glob.glob(pending), "the move ended before the kill")
                    self.assertTrue(os.path.exists(os.path.join(app, "actualizacion.lock")))

                    run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                self.assertEqual(run.returncode, 0, run)
                self.assertNotIn(WAIT_LINE, run.stdout, run)
                self.assertIn(INSTALLED, run.stdout, run)
                self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                 "end\n")
                self.assert_whole_and_new(app, expected, [killed, run])


if __name__ == "__main__":
    unittest.main()
