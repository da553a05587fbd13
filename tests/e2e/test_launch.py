"""The real updater binary, natively and under Wine, with no update server listening: it
always ends in the launch of the installed application, in error mode."""
import os
import unittest

import harness

BANNER_FIRST = "╔" + "═" * 58 + "╗\n"


class LaunchWithoutServer(harness.E2ETestCase):
    def check_kinds(self):
        return harness.kinds()

    def test_empty_folder_reports_the_missing_executable(self):
        for kind in self.check_kinds():
            with self.subTest(kind=kind):
                app = self.path(kind, "vacia")
                harness.install_updater(kind, app)
                run = harness.run_updater(kind, app)
                self.assertEqual(run.returncode, 1, run)
                self.assertTrue(run.stdout.startswith(BANNER_FIRST), run)
                self.assertIn("APP procesando: tarvion\n", run.stdout)
                self.assertIn("Ruta final: ", run.stdout)
                self.assertIn("tarvion.exe\n", run.stdout)
                self.assertTrue(
                    run.stderr.endswith("tarvion.exe\n")
                    and "Error grave: No se encuentra el fichero ejecutable: " in run.stderr, run)
                self.assertNotIn("\r\n", run.stdout)

    def test_application_started_in_error_mode_and_internal_hidden(self):
        for kind in self.check_kinds():
            with self.subTest(kind=kind):
                app = self.path(kind, "Mi Aplicación")  # a path with a space and an accent
                harness.install_updater(kind, app)
                harness.install_fake_app(kind, app, "tarvion")
                os.makedirs(os.path.join(app, "_internal"))
                run = harness.run_updater(kind, app, args=["Tarvion.ZIP", "ignored"])
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("APP procesando: tarvion.zip\n", run.stdout)
                record = harness.wait_for_file(os.path.join(app, "launched.txt"))
                self.assertIsNotNone(record, run)
                lines = record.splitlines()
                self.assertEqual(lines[0], "[-no]", record)
                self.assertTrue(lines[1].startswith("[Error al conectar al servidor"), record)
                self.assertEqual(lines[-1], "end")
                self.assertIn("El proceso finaliz con errores. Motivo: " + lines[1][1:-1] + "\n",
                              run.stderr)
                self.assertTrue(harness.is_hidden(kind, os.path.join(app, "_internal")))


# Folders whose names make cmd split an unprotected command line, beside one with a space.
# (No "%": Wine's cmd drops it, unlike Windows'.)
AWKWARD_FOLDERS = ("Program Files (x86)/Vendor", "Ventas & Compras", "Caret^Dir (v2)", "@Apps",
                   "Mi Aplicación")


def postponed_run_in(test, kind, folder):
    """Runs the updater in an application folder at `folder` (under the test's folder) with a
    fresh postponement marker, so that it launches at once, normally; checks that the
    application started and returns the run."""
    app = test.path(kind, *folder.split("/"))
    harness.install_updater(kind, app)
    harness.install_fake_app(kind, app, "tarvion")
    os.makedirs(os.path.join(app, "_internal"))
    with open(os.path.join(app, "posponer.update"), "w") as f:
        f.write("pospuesto\n")
    run = harness.run_updater(kind, app)
    test.assertEqual(run.returncode, 0, run)
    test.assertIn("Ejecutando: ", run.stdout)
    record = harness.wait_for_file(os.path.join(app, "launched.txt"))
    test.assertEqual(record, "end\n", run)
    return run


class NormalLaunchFromAnyFolder(harness.E2ETestCase):
    def test_postponed_run_starts_the_application_through_cmd(self):
        # A fresh postponement marker makes the run launch at once, normally: through cmd.
        for kind in harness.kinds():
            for folder in AWKWARD_FOLDERS:
                with self.subTest(kind=kind, folder=folder):
                    postponed_run_in(self, kind, folder)


# cmd expands %NAME% on its command line and has no escape for "%": with a "%" in the path
# the application is started directly. "Tools 100%" has no closing "%", and worked through
# cmd; it goes the direct way as well.
PERCENT_FOLDERS = ("Ventas %OS% 2024/app", "a%windir%b/app", "Tools 100%/app")


class LaunchFromAFolderWithPercent(harness.E2ETestCase):
    def test_postponed_run_starts_the_application(self):
        for kind in harness.kinds():
            for folder in PERCENT_FOLDERS:
                with self.subTest(kind=kind, folder=folder):
                    run = postponed_run_in(self, kind, folder)
                    self.assertIn(folder.split("/")[0], run.stdout)


if __name__ == "__main__":
    unittest.main()
