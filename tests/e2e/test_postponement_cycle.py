"""The real updater, natively and under Wine, through a whole postponement cycle against a real
FTP server: a package that cannot be extracted leaves the marker; the next run only launches
the application; once the marker is a day old the next run removes it and installs a good
package.

The run's waits are the shipped updater's (about half a minute for the failing extraction),
so that one whole cycle per binary keeps the timing and the transcript users see."""
import os
import shutil
import subprocess
import time
import unittest

import harness

MARKER = "posponer.update"
MARKER_TEXT = "pospuesto por errores de descompresión\n".encode()
CREATED = "⏰ Marcador de posposición creado para reintentar en 24 horas\n"
POSTPONED = ("Actualizacion pospuesta: se volvera a intentar pasada 24 horas desde "
             "posponer.update.\n")
REMOVED = "Marcador de posposicion antiguo eliminado: posponer.update\n"
PASSWORD = "417"  # the default build's archive password


def make_good_package(work, path):
    """A package with the application's support folder only: the stand-in executable that is
    already installed stays (natively it needs its execute bit, which a ZIP does not carry)."""
    src = os.path.join(work, "package-src")
    os.makedirs(os.path.join(src, "_internal"))
    with open(os.path.join(src, "_internal", "version.txt"), "w") as f:
        f.write("2.0\n")
    if shutil.which("7zz"):
        harness.pack(src, path, ["_internal"], password=PASSWORD)
    else:
        subprocess.run(["zip", "-q", "-r", "-P", PASSWORD, path, "_internal"], cwd=src,
                       check=True)


def launched(app):
    """What the stand-in application recorded, waited for, then cleared for the next run."""
    path = os.path.join(app, "launched.txt")
    text = harness.wait_for_file(path, timeout=60)
    if text is not None:
        os.remove(path)
    return text


class PostponementCycle(harness.E2ETestCase):
    def test_failed_extraction_postpones_for_a_day_then_updates(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.cycle(kind)

    def cycle(self, kind):
        root = self.path(kind, "server")
        os.makedirs(os.path.join(root, "tarvion"))
        package = os.path.join(root, "tarvion", "tarvion.zip")
        with open(package, "wb") as f:
            f.write(os.urandom(4096))  # not an archive at all
        app = self.path(kind, "app")
        harness.install_updater(kind, app, waits="shipped")
        harness.install_fake_app(kind, app, "tarvion")
        os.makedirs(os.path.join(app, "_internal"))
        marker = os.path.join(app, MARKER)

        with harness.ftp_server(root):
            # 1. Every extraction attempt fails: the marker is written and the application
            #    starts in error mode.
            run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=300)
            self.assertEqual(run.returncode, 1, run)
            self.assertIn(CREATED, run.stdout, run)
            with open(marker, "rb") as f:
                self.assertEqual(f.read(), MARKER_TEXT)
            record = launched(app)
            self.assertIsNotNone(record, run)
            self.assertTrue(record.startswith("[-no]\n[No se pudo descomprimir el archivo"),
                            record)

            # 2. Postponed: no connection, the application starts normally.
            run = harness.run_updater(kind, app, args=["tarvion.zip"])
            self.assertEqual(run.returncode, 0, run)
            self.assertIn(POSTPONED, run.stdout, run)
            self.assertNotIn("Conexin TCP", run.stdout, run)
            self.assertNotIn("Error al conectar", run.stderr, run)
            self.assertEqual(launched(app), "end\n", run)
            self.assertTrue(os.path.exists(marker))

            # 3. A day later the marker goes and a good package is installed.
            day_ago = time.time() - 86400 - 60
            os.utime(marker, (day_ago, day_ago))
            os.remove(package)
            make_good_package(self.path(kind), package)
            run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=300)
            self.assertEqual(run.returncode, 0, run)
            self.assertIn(REMOVED, run.stdout, run)
            self.assertNotIn(POSTPONED, run.stdout, run)
            self.assertNotIn(CREATED, run.stdout, run)
            self.assertEqual(launched(app), "end\n", run)
            self.assertFalse(os.path.exists(marker))
            with open(os.path.join(app, "_internal", "version.txt")) as f:
                self.assertEqual(f.read(), "2.0\n")


if __name__ == "__main__":
    unittest.main()
