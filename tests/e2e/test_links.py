"""The real updater binary (native build) in an application folder where someone planted
symbolic links at the names the run writes: the package, the write-test file, the staging
folder and the postponement marker. Each name is replaced as itself; the files and folder
the links point to, outside the application folder, are neither written nor emptied.

Wine 8 presents the host's symbolic links as the files they point to (and its
CreateSymbolicLinkW makes nothing), so symbolic links are checked natively. Under Wine the
write-test file and the package are hard links to files outside instead, which Wine shows
as a file with two names, as Windows does."""
import os
import shutil
import unittest

import harness
from test_install import read_tree, write_tree


class AppWithAFolderOutside(harness.E2ETestCase):
    """An application folder with the native updater and stand-in application, a server
    folder, and a folder outside (OUTSIDE) for links to point at. No tests of its own."""
    OUTSIDE = {}

    def setUp(self):
        super().setUp()
        self.outside = self.path("outside")
        write_tree(self.outside, self.OUTSIDE)
        self.outside_before = read_tree(self.outside)
        self.app = self.path("app")
        if "native" in harness.kinds():
            harness.install_updater("native", self.app)
            harness.install_fake_app("native", self.app, "tarvion")
        self.server = self.path("server")
        os.makedirs(os.path.join(self.server, "tarvion"))

    def package(self, tree):
        """Publishes `tree` as the package, in place of any published before."""
        src = self.path("package")
        shutil.rmtree(src, ignore_errors=True)
        write_tree(src, tree)
        zip_path = os.path.join(self.server, "tarvion", "tarvion.zip")
        if os.path.exists(zip_path):
            os.remove(zip_path)  # 7zz would add to it
        harness.pack(src, zip_path)

    def link(self, name, target):
        path = os.path.join(self.app, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path) and not os.path.isdir(path):
            os.remove(path)  # a file an earlier run left there
        os.symlink(os.path.join(self.outside, target), path)


class LinksAreReplacedNotWrittenThrough(AppWithAFolderOutside):
    OUTSIDE = {
        "victim_package.zip": b"not the package\n",
        "victim_probe.txt": b"not the probe\n",
        "victim_folder/": None,
        "victim_folder/keep.txt": b"keep me\n",
    }

    def test_hard_links_under_wine(self):
        if "wine" not in harness.kinds():
            self.skipTest("the Windows build is not tested in this run")
        app = self.path("wine-app")
        harness.install_updater("wine", app)
        src = self.path("wine-package")
        write_tree(src, {"_internal/": None, "_internal/lib.bin": b"version 2\n"})
        with open(harness.built_binary("wine", "fake_app"), "rb") as f:
            write_tree(src, {"tarvion.exe": f.read()})
        harness.pack(src, os.path.join(self.server, "tarvion", "tarvion.zip"))
        harness.install_fake_app("wine", app, "tarvion")
        os.link(os.path.join(self.outside, "victim_package.zip"), os.path.join(app, "tarvion.zip"))
        os.link(os.path.join(self.outside, "victim_probe.txt"),
                os.path.join(app, "test_permisos.txt"))
        with harness.ftp_server(self.server):
            run = harness.run_updater("wine", app, args=["tarvion.zip"], timeout=240)
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("✅  Verificación final exitosa", run.stdout, run)
        for name in ("tarvion.zip", "test_permisos.txt"):
            self.assertFalse(os.path.lexists(os.path.join(app, name)), name)
        self.assertEqual(read_tree(self.outside), self.outside_before)

    def test_installation_replaces_the_links(self):
        if "native" not in harness.kinds():
            self.skipTest("symbolic links are checked with the native build")
        self.package({"_internal/": None, "_internal/lib.bin": b"version 2\n"})
        self.link("tarvion.zip", "victim_package.zip")
        self.link("test_permisos.txt", "victim_probe.txt")
        self.link("temp_zip", "victim_folder")
        with harness.ftp_server(self.server):
            run = harness.run_updater("native", self.app, args=["tarvion.zip"], timeout=240)
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("✅  Verificación final exitosa", run.stdout, run)
        self.assertEqual(harness.read(os.path.join(self.app, "_internal", "lib.bin")),
                         b"version 2\n")
        for name in ("tarvion.zip", "test_permisos.txt", "temp_zip"):
            self.assertFalse(os.path.lexists(os.path.join(self.app, name)), name)
        self.assertEqual(read_tree(self.outside), self.outside_before)

    def test_failed_extraction_writes_the_marker_in_place_of_a_link(self):
        if "native" not in harness.kinds():
            self.skipTest("symbolic links are checked with the native build")
        with open(os.path.join(self.server, "tarvion", "tarvion.zip"), "wb") as f:
            f.write(b"not a zip archive\n" * 100)
        self.link("posponer.update", "created_by_the_marker")  # points at nothing yet
        with harness.ftp_server(self.server):
            run = harness.run_updater("native", self.app, args=["tarvion.zip"], timeout=240)
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("⏰ Marcador de posposición creado", run.stdout, run)
        marker = os.path.join(self.app, "posponer.update")
        self.assertFalse(os.path.islink(marker))
        self.assertEqual(harness.read(marker), "pospuesto por errores de descompresión\n".encode())
        self.assertEqual(read_tree(self.outside), self.outside_before)


if __name__ == "__main__":
    unittest.main()
