"""The real updater binary, natively and under Wine, against a real FTP server (pyftpdlib) on
the build's port: it reaches the server, enters the application's folder and downloads the
package byte for byte into its working folder.

The later steps of the run may remove the package again, so the bytes are caught while the
run's release wait holds the finished file."""
import os
import shutil
import threading
import time
import unittest

import harness


def make_package(folder, path):
    """A password-protected ZIP (the build's archive password) with incompressible content,
    so the package is what a real one looks like; plain random bytes without 7-Zip."""
    content = os.urandom(3 * 1024 * 1024 + 123)
    if shutil.which("7zz"):
        src = os.path.join(folder, "package-src")
        os.makedirs(os.path.join(src, "_internal"))
        with open(os.path.join(src, "_internal", "data.bin"), "wb") as f:
            f.write(content)
        harness.pack(src, path, ["_internal"], encryption="ZipCrypto")
    else:
        with open(path, "wb") as f:
            f.write(content)
    with open(path, "rb") as f:
        return f.read()


class Catcher(threading.Thread):
    """Watches for a file to reach a size and keeps a copy of its bytes at that moment."""

    def __init__(self, path, size, timeout=180):
        super().__init__(daemon=True)
        self.path, self.size, self.timeout = path, size, timeout
        self.content = None
        self.stop = False

    def run(self):
        deadline = time.time() + self.timeout
        while not self.stop and time.time() < deadline:
            try:
                if os.path.getsize(self.path) == self.size:
                    with open(self.path, "rb") as f:
                        self.content = f.read()
                    if len(self.content) == self.size:
                        return
            except OSError:
                pass
            time.sleep(0.005)


class DownloadFromRealServer(harness.E2ETestCase):
    def test_package_arrives_intact(self):
        root = self.path("server")
        os.makedirs(os.path.join(root, "tarvion"))
        os.makedirs(os.path.join(root, "other"))
        package = make_package(self.tmp, os.path.join(root, "tarvion", "tarvion.zip"))
        with harness.ftp_server(root):
            for kind in harness.kinds():
                with self.subTest(kind=kind):
                    app = self.path(kind, "app")
                    harness.install_updater(kind, app)
                    harness.install_fake_app(kind, app, "tarvion")
                    os.makedirs(os.path.join(app, "_internal"))
                    catcher = Catcher(os.path.join(app, "tarvion.zip"), len(package))
                    catcher.start()
                    try:
                        run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=180)
                    finally:
                        catcher.stop = True
                        catcher.join()
                    out, err = run.stdout, run.stderr
                    self.assertIn("Conexin TCP exitosa al servidor: localhost:%d\n"
                                  % harness.SERVER_PORT, out, run)
                    size_line = "Tamano del archivo: %d bytes\n" % len(package)
                    self.assertIn(size_line, out, run)
                    wait_line = "Esperando a que el archivo se libere completamente...\n"
                    self.assertIn(wait_line, out, run)
                    self.assertLess(out.index(size_line), out.index(wait_line))
                    for failure in ("Error al conectar", "Error al iniciar sesin",
                                    "no existe en el servidor FTP", "Error al cambiar a la carpeta",
                                    "Error al obtener el tamano", "Error al crear el archivo local",
                                    "Error al descargar el archivo",
                                    "Error al cerrar la conexion FTP"):
                        self.assertNotIn(failure, err, run)
                    # No terminal, no progress bar.
                    self.assertNotIn("\r", err)
                    self.assertIsNotNone(catcher.content, "the package never reached its size")
                    self.assertTrue(catcher.content == package, "the package bytes differ")


if __name__ == "__main__":
    unittest.main()
