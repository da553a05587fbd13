"""The real updater under Wine replacing itself: the server's "temp" folder holds a copy of the
updater of another size; the run downloads it, starts the replacement script through the real
cmd and ends; the script swaps the files and restarts the new copy with the name the run
served, so that the new updater serves the same package.

Only under Wine: the native build has no command interpreter to run the batch script.

The restarted updater's console output does not reach the first run's redirected streams, so
its run is seen through what it does: with the server laid out as the README shows it
installs the package and starts the application normally; on a server without the
application's folder it starts the stand-in application in error mode with the text that
names the folder it looked for, which the application records in launched.txt."""
import os
import subprocess
import time
import unittest

import harness
from harness import read, record_of, wait_until, write

FOUND = "Se encontro una version temporal distinta de {}. Actualizando...\n"
STARTED = "Auto-actualizacion descargada. Se reiniciara con la nueva version.\n"
RESTARTED_RECORD = "[-no]\n[La carpeta tarvion no existe en el servidor FTP.]\nend\n"
# An application name that cmd would split or expand without the script's quoting.
ODD_APP = "Ventas & Co (v2) ^1 !x"
ODD_RECORD = "[-no]\n[La carpeta %s no existe en el servidor FTP.]\nend\n" % ODD_APP.lower()


@unittest.skipUnless("wine" in harness.kinds(), "the replacement script needs cmd (Wine)")
class SelfUpdateUnderWine(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server_root = self.path("server")
        os.makedirs(os.path.join(self.server_root, "temp"))
        self.built = read(harness.updater_build("wine"))

    def prepare_app(self, folder, name):
        app = self.path(folder)
        updater = harness.install_updater("wine", app, name)
        harness.install_fake_app("wine", app, "tarvion")
        harness.install_fake_app("wine", app, ODD_APP.lower())
        os.makedirs(os.path.join(app, "_internal"))
        return app, updater

    def offer(self, name, data):
        write(os.path.join(self.server_root, "temp", name), data)

    def self_update(self, app, updater, name, new_copy, old_updater):
        """One replacing run and the script's work after it."""
        stem = os.path.splitext(updater)[0]
        record = os.path.join(app, "launched.txt")
        if os.path.exists(record):
            os.remove(record)
        # The restarted updater must receive the name whole: it looks for its folder.
        run = harness.run_updater("wine", app, args=[ODD_APP + ".zip"], updater=updater)
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("APP procesando: %s.zip\n" % ODD_APP.lower(), run.stdout)
        self.assertIn(FOUND.format(name) + STARTED, run.stdout, run)
        self.assertNotIn("No se pudo comprobar auto-actualizacion", run.stderr, run)
        self.assertTrue(wait_until(lambda: harness.replacement_finished(app, updater)),
                        "the script did not finish and restart the updater")
        self.assertEqual(record_of(record), ODD_RECORD)
        self.assertTrue(read(updater) == new_copy, "the updater is not the new copy")
        self.assertTrue(read(stem + ".bak") == old_updater, "the backup is not the old updater")
        self.assertFalse(os.path.exists(stem + ".tmp"))
        self.assertFalse(os.path.exists(stem + ".update.bat"))

    def test_updater_replaces_itself_and_restarts_with_the_runs_argument(self):
        for folder, name in (("app", "velmora_pull.exe"), ("Mis Apps", "velmora pull.exe")):
            with self.subTest(folder=folder, name=name):
                app, updater = self.prepare_app(folder, name)
                new_copy = self.built + b"\0" * 4096 + b"velmora test copy\n"
                self.offer(name, new_copy)
                with harness.ftp_server(self.server_root):
                    self.self_update(app, updater, name, new_copy, self.built)
                    # A second update later: its backup is the updater it replaced, the first
                    # copy, and a smaller copy counts as well as a larger one.
                    smaller = self.built + b"\0" * 100
                    self.offer(name, smaller)
                    self.self_update(app, updater, name, smaller, new_copy)

    def test_readme_layout_self_update_ends_with_the_package_installed(self):
        # tarvion/tarvion.zip and temp/velmora_pull.exe, users starting
        # "velmora_pull.exe tarvion.zip": the new updater installs the package and starts the
        # application normally.
        app, updater = self.prepare_app("app", "velmora_pull.exe")
        write(os.path.join(app, "_internal", "base_library.bin"), b"version 1\n")
        src = self.path("release")
        write(os.path.join(src, "_internal", "base_library.bin"), b"version 2\n" * 500)
        package = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        os.makedirs(os.path.dirname(package))
        harness.pack(src, package)
        new_copy = self.built + b"\0" * 4096 + b"velmora test copy\n"
        self.offer("velmora_pull.exe", new_copy)
        record = os.path.join(app, "launched.txt")
        with harness.ftp_server(self.server_root):
            run = harness.run_updater("wine", app, args=["tarvion.zip"], updater=updater)
            self.assertEqual(run.returncode, 0, run)
            self.assertIn(FOUND.format("velmora_pull.exe") + STARTED, run.stdout, run)
            self.assertTrue(wait_until(lambda: harness.replacement_finished(app, updater),
                                       timeout=120), "the restarted updater did not launch")
        self.assertEqual(record_of(record), "end\n")  # the normal launch
        self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")),
                         b"version 2\n" * 500)
        self.assertTrue(read(updater) == new_copy, "the updater is not the new copy")
        for gone in ("tarvion.zip", "temp_zip", "posponer.update"):
            self.assertFalse(os.path.exists(os.path.join(app, gone)), gone)

    def test_script_starts_from_folders_that_split_an_unprotected_command(self):
        # cmd drops the outer quotes of a path holding ( ) & ^ @ and splits it there; the
        # script must still be started, swap the files and restart the updater.
        for folder in ("Program Files (x86)/Vendor", "Ventas & Compras", "Caret^Dir (v2)",
                       "@Apps"):
            with self.subTest(folder=folder):
                app, updater = self.prepare_app(folder, "velmora_pull.exe")
                new_copy = self.built + b"\0" * 512 + folder.encode() + b"\n"
                self.offer("velmora_pull.exe", new_copy)
                with harness.ftp_server(self.server_root):
                    self.self_update(app, updater, "velmora_pull.exe", new_copy, self.built)

    def kept_run(self, app, updater, name, size_bias=0):
        """A run whose server copy does not count: the copy is dropped, the installed updater
        stays, and the run goes on as usual (here: no package folder, so the error launch)."""
        record = os.path.join(app, "launched.txt")
        with harness.ftp_server(self.server_root, size_bias=size_bias):
            run = harness.run_updater("wine", app, updater=updater)
        self.assertEqual(run.returncode, 1, run)  # the error-mode launch
        self.assertIn(FOUND.format(name), run.stdout, run)
        self.assertNotIn(STARTED, run.stdout, run)
        self.assertIn("La copia de %s no llego completa; se conserva el actualizador instalado.\n"
                      % name, run.stderr, run)
        self.assertTrue(wait_until(lambda: record_of(record) is not None), run)
        self.assertEqual(record_of(record), RESTARTED_RECORD)
        self.assert_updater_kept(updater, self.built)
        return run

    def test_a_copy_shorter_than_its_size_is_not_installed(self):
        app, updater = self.prepare_app("app", "velmora_pull.exe")
        copy = self.built + b"\0" * 4096
        self.offer("velmora_pull.exe", copy)
        run = self.kept_run(app, updater, "velmora_pull.exe", size_bias=1000)
        self.assertIn("No se pudo comprobar auto-actualizacion: llegaron %d de los %d bytes "
                      "anunciados\n" % (len(copy), len(copy) + 1000), run.stderr, run)

    def test_the_first_half_of_the_updater_is_not_installed(self):
        # A vendor's upload still in progress: SIZE and the transfer agree, the file is cut.
        app, updater = self.prepare_app("app", "velmora_pull.exe")
        self.offer("velmora_pull.exe", self.built[:len(self.built) // 2])
        run = self.kept_run(app, updater, "velmora_pull.exe")
        self.assertIn("No se pudo comprobar auto-actualizacion: velmora_pull.exe no es un "
                      "ejecutable de Windows completo\n", run.stderr, run)

    def test_percent_in_the_path_is_doubled_in_the_script(self):
        # Wine's cmd does not undo "%%" (nor keep a lone "%" in the script's own path), so
        # only the script's text is looked at, read as soon as it is complete: what Wine's cmd
        # then makes of it says nothing about Windows.
        app, updater = self.prepare_app("100% app", "velmora_pull.exe")
        self.offer("velmora_pull.exe", self.built + b"\0" * 10)
        script = os.path.splitext(updater)[0] + ".update.bat"
        with harness.ftp_server(self.server_root):
            # Streams to files, not pipes: the cmd that Wine starts on this script lingers
            # for half a minute holding them, and only the updater's own end matters here.
            out_path, err_path = self.path("out.txt"), self.path("err.txt")
            with open(out_path, "wb") as out_file, open(err_path, "wb") as err_file:
                proc = subprocess.Popen(["wine", updater, "Ventas 100%.zip"], cwd=app,
                                        env=harness.wine_env(), stdout=out_file,
                                        stderr=err_file)
            text = None
            deadline = time.time() + 60
            while text is None and time.time() < deadline:
                if os.path.exists(script):
                    data = read(script)
                    if data.count(b"\r\n") == 11:
                        text = data
                elif proc.poll() is not None:
                    break  # the updater has ended without leaving a script
                time.sleep(0.002)
            proc.wait(timeout=120)
        out = read(out_path).decode("utf-8", "replace")
        err = read(err_path).decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(STARTED, out)
        self.assertIsNotNone(text, "the script was never seen")
        folder = harness.to_windows_path(app).replace("%", "%%").encode()
        self.assertEqual(text.split(b"\r\n")[2:5], [
            b'set SRC="' + folder + b'\\velmora_pull.tmp"',
            b'set DEST="' + folder + b'\\velmora_pull.exe"',
            b'set BACK="' + folder + b'\\velmora_pull.bak"',
        ])
        self.assertIn(b'\r\nstart "" %DEST% "ventas 100%%.zip"\r\ndel "%~f0"\r\n', text)


if __name__ == "__main__":
    unittest.main()
