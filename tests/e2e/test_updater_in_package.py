"""A package packed from an installed application folder carries the updater (and the run's
records). The real updater, natively and under Wine, against a real FTP server whose
"temp" folder holds the current updater: the package's copy of the updater is passed
over, the installed updater stays byte for byte, and the next start finds no updater to
replace and installs as usual.

Each run lasts about 13 s (the waits compiled into the binary): two runs per binary."""
import os
import unittest

import harness
from test_install import write_tree

FOUND = "Se encontro una version temporal distinta de"
PASSED_OVER = "⏭️  {} no se instala: es un archivo propio del actualizador\n"
INSTALLED = "✅  Verificación final exitosa - Archivos principales encontrados\n"


class UpdaterInPackage(harness.E2ETestCase):
    def test_package_copy_of_the_updater_is_not_installed(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.check(kind)

    def check(self, kind):
        name = harness.exe_name(kind)
        built = harness.read(harness.updater_build(kind))
        server = self.path(kind, "server")
        # The server's copy is the installed updater: nothing to self-update.
        harness.write(os.path.join(server, "temp", name), built)
        package = {
            "_internal/": None,
            "_internal/version.txt": b"2\n",
            # A copy of another size, as a vendor's old installed folder would hold.
            name: built + b"\0" * 4096,
            "posponer.update": b"a marker from the vendor's machine\n",
        }
        if kind == "wine":
            package["tarvion.exe"] = harness.read(harness.built_binary(kind, "fake_app"))
        src = self.path(kind, "package")
        write_tree(src, package)
        os.makedirs(os.path.join(server, "tarvion"))
        harness.pack(src, os.path.join(server, "tarvion", "tarvion.zip"))

        app = self.path(kind, "app")
        updater = harness.install_updater(kind, app)
        harness.install_fake_app(kind, app, "tarvion")
        write_tree(app, {"_internal/": None, "_internal/version.txt": b"1\n"})

        with harness.ftp_server(server):
            for attempt in ("first", "next"):
                run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
                self.assertEqual(run.returncode, 0, "%s run\n%r" % (attempt, run))
                self.assertNotIn(FOUND, run.stdout, "%s run\n%r" % (attempt, run))
                self.assertIn(PASSED_OVER.format(name), run.stdout, run)
                self.assertIn(PASSED_OVER.format("posponer.update"), run.stdout, run)
                self.assertIn(INSTALLED, run.stdout, run)
                self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                 "end\n")
                self.assert_updater_kept(updater, built)
                self.assertFalse(os.path.exists(os.path.join(app, "posponer.update")))
                self.assertEqual(harness.read(os.path.join(app, "_internal", "version.txt")),
                                 b"2\n")
                os.remove(os.path.join(app, "launched.txt"))


if __name__ == "__main__":
    unittest.main()
