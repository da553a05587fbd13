"""The real updater, natively and under Wine, refusing package names that would make it
delete or write anything but its own package: an argument naming the application's own
executable, and a listing line that climbs out of the application's folder. Either way the
run ends in the error-mode launch with the refused name, and every file stays as it was."""
import os
import unittest

import harness
from harness import read

REFUSAL = ("Nombre de paquete no permitido: {}. Debe ser un nombre de archivo simple en la "
           "carpeta de la aplicación, distinto de los archivos de la aplicación y del "
           "actualizador.")


class RefusedPackageNames(harness.E2ETestCase):
    def prepare_app(self, kind):
        app = self.path(kind, "app")
        harness.install_updater(kind, app)
        exe = harness.install_fake_app(kind, app, "tarvion")
        os.makedirs(os.path.join(app, "_internal"))
        return app, exe

    def check_refused(self, kind, app, exe, run, name):
        self.assertEqual(run.returncode, 1, run)
        self.assertIn(REFUSAL.format(name) + "\n", run.stderr, run)
        record = harness.wait_for_file(os.path.join(app, "launched.txt"))
        self.assertEqual(record, "[-no]\n[" + REFUSAL.format(name) + "]\nend\n", run)
        self.assertEqual(read(exe), read(harness.built_binary(kind, "fake_app")))

    def test_argument_naming_the_application_deletes_nothing(self):
        # No server is needed: the name is refused before the leftover check deletes it.
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, exe = self.prepare_app(kind)
                run = harness.run_updater(kind, app, args=["Tarvion.exe"])
                self.check_refused(kind, app, exe, run, "tarvion.exe")
                self.assertNotIn("Conexin TCP", run.stdout)

    def test_climbing_listing_line_writes_and_deletes_nothing_outside(self):
        line = "tarvion/../../victim.txt"
        server_root = self.path("server")
        # The server resolves the CWD to its own folder "victim.txt", so the run gets as far
        # as deciding the package name.
        os.makedirs(os.path.join(server_root, "victim.txt"))
        listing = ["drwxr-xr-x 2 ftp ftp 4096 Jan 01 12:00 " + line]
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app, exe = self.prepare_app(kind)
                victim = self.path(kind, "victim.txt")  # beside the application's folder
                with open(victim, "w") as f:
                    f.write("not the updater's\n")
                with harness.ftp_server(server_root, listing=listing):
                    run = harness.run_updater(kind, app)  # no argument: the listing names it
                self.check_refused(kind, app, exe, run, line)
                with open(victim) as f:
                    self.assertEqual(f.read(), "not the updater's\n")


if __name__ == "__main__":
    unittest.main()
