"""The log each run leaves for the vendor's support (actualizacion.log), from the real
updater, natively and under Wine, against a real FTP server (pyftpdlib): every kind of run
leaves its lines and its outcome; the log is bounded to two files with the newest runs in
the first; a log that cannot be written costs one console line and changes nothing else;
two updaters at once leave whole lines; a server's escapes reach the log as U+FFFD.

A full installation lasts about 13 s and a failed extraction about 30 s (the waits compiled
into the binary); every other run here is a postponed or refused one, which ends at once."""
import contextlib
import os
import re
import shutil
import subprocess
import time
import unittest

import harness
from harness import read, write
from test_install import make_read_only
from test_server_text import RAW, SHOWN, RefusingServer

LOG = "actualizacion.log"
OLD = "actualizacion.log.1"
BOUND = 1 << 20  # the shipped bound
LINE = re.compile(r"\[ *\d+\.\d{3}\] (.+)")
WARNING = "⚠️ No se puede escribir el registro actualizacion.log: "
OUTCOMES = {
    "installed": "🏁 Resultado: actualización instalada; la aplicación se inició en modo normal; "
                 "estado de salida 0",
    "waited": "🏁 Resultado: otra copia del actualizador acababa de actualizar; la aplicación se "
              "inició en modo normal; estado de salida 0",
    "error mode": "🏁 Resultado: descompresión fallida, actualización pospuesta; la aplicación "
                  "se inició en modo error: No se pudo descomprimir el archivo. Último error: ",
    "postponed": "🏁 Resultado: actualización pospuesta; la aplicación se inició en modo normal; "
                 "estado de salida 0",
    "unchanged": "🏁 Resultado: la aplicación ya estaba al día; la aplicación se inició en modo "
                 "normal; estado de salida 0",
}


def project_version():
    with open(os.path.join(harness.ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(velmora_pull VERSION ([0-9.]+)", f.read()).group(1)


def runs_of(text):
    """The runs in a log's text: for each, the texts of its lines, without their times. Every
    line must be whole: its time, then its text."""
    runs = []
    for line in text.split("\n")[:-1]:
        match = LINE.fullmatch(line)
        assert match, "not a whole line: %r" % line
        if match.group(1).startswith("▶ "):
            runs.append([])
        assert runs, "a line before the first run's first line: %r" % line
        runs[-1].append(match.group(1))
    assert text.endswith("\n") or not text, "the log ends mid-line"
    return runs


def log_runs(app, name=LOG):
    path = os.path.join(app, name)
    return runs_of(read(path).decode("utf-8")) if os.path.exists(path) else []


def postpone(app):
    write(os.path.join(app, "posponer.update"), b"pospuesto\n")


class SupportLog(harness.E2ETestCase):
    def app_folder(self, kind, name="app", waits="short"):
        app = self.path(kind, name)
        harness.install_updater(kind, app, waits=waits)
        harness.install_fake_app(kind, app, "tarvion")
        return app

    def assert_console_in_log(self, run, texts):
        """Every line the console showed on standard output is in the run's log lines, in
        order."""
        at = 0
        for line in run.stdout.split("\n"):
            if not line.strip():
                continue
            while at < len(texts) and texts[at] != line:
                at += 1
            self.assertLess(at, len(texts), "%r not in the log, or out of order\n%r" % (line, run))

    def test_each_run_leaves_its_lines_and_its_outcome(self):
        """An installation with a second updater waiting for it, then a package that does not
        open (error mode, postponed), then a postponed run: four runs, one after another."""
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                # The shipped waits: the second updater starts while the first one waits
                # for the release, and so has to wait for the lock.
                app = self.app_folder(kind, waits="shipped")
                server = self.path(kind, "server")
                src = self.path(kind, "package")
                write(os.path.join(src, "_internal", "version.txt"), b"2\n")
                if kind == "wine":
                    write(os.path.join(src, "tarvion.exe"),
                          read(harness.built_binary(kind, "fake_app")))
                package = os.path.join(server, "tarvion", "tarvion.zip")
                harness.pack(src, package)
                with harness.ftp_server(server):
                    first = harness.start_updater(kind, app, args=["tarvion.zip"])
                    time.sleep(1.0)
                    second = harness.start_updater(kind, app, args=["tarvion.zip"])
                    runs = [harness.finish_updater(p, timeout=240) for p in (first, second)]
                    harness.install_updater(kind, app)  # short waits from here on
                    write(package, b"not a zip archive\n")
                    runs.append(harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240))
                runs.append(harness.run_updater(kind, app, args=["tarvion.zip"]))
                self.assertEqual([r.returncode for r in runs], [0, 0, 1, 0], runs)

                logged = log_runs(app)
                self.assertEqual(len(logged), 4, logged)
                for texts in logged:
                    self.assertTrue(texts[0].startswith("▶ "), texts)
                    self.assertRegex(texts[0], r"^▶ \d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d · ")
                    self.assertIn(" · velmora_pull %s · paquete: tarvion.zip · firma: no · "
                                  "omitir sin cambios: no · delta: no" % project_version(),
                                  texts[0])
                    self.assertEqual(texts[1], "╔" + "═" * 58 + "╗")
                # The waiting updater writes its lines once it has the lock, after the whole
                # of the first one's.
                outcomes = [texts[-1] for texts in logged]
                self.assertEqual(outcomes[:2], [OUTCOMES["installed"], OUTCOMES["waited"]],
                                 logged)
                self.assertTrue(outcomes[2].startswith(OUTCOMES["error mode"]), outcomes[2])
                self.assertTrue(outcomes[2].endswith("; estado de salida 1"), outcomes[2])
                self.assertEqual(outcomes[3], OUTCOMES["postponed"])

                installer, waiter = logged[0], logged[1]
                for step in ("⏱ conexión: ", "⏱ carpeta del paquete: ", "📥 Descarga: ",
                             "⏱ descarga: ", "⏱ espera tras la descarga: ",
                             "⏱ espera antes de descomprimir: ", "⏱ descompresión: ",
                             "⏱ movimiento: ", "⏱ limpieza y verificación: "):
                    self.assertTrue(any(t.startswith(step) for t in installer), step)
                self.assertEqual(sum(t.startswith("📥 Descarga: ") for t in installer), 1)
                self.assertTrue(any(t.startswith("⏱ espera del bloqueo: ") for t in waiter))
                self.assertTrue(any(t.startswith("⏱ espera antes del próximo intento: ")
                                    for t in logged[2]))
                for run in runs[:2]:
                    self.assert_console_in_log(run, waiter if "🔒" in run.stdout else installer)
                self.assert_console_in_log(runs[2], logged[2])
                self.assert_console_in_log(runs[3], logged[3])
                log_text = read(os.path.join(app, LOG)).decode("utf-8")
                self.assertNotIn("marzipans", log_text)  # the FTP password
                self.assertNotIn("\r", log_text)  # no progress frames
                self.assertFalse(os.path.exists(os.path.join(app, OLD)))

    def test_unchanged_run(self):
        """The updater with the test-only key and unchanged packages skipped."""
        from test_skip_unchanged import RECORD, sign_at
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.path(kind, "app")
                harness.install_updater(kind, app, settings="skip")
                harness.install_fake_app(kind, app, "tarvion")
                package = os.path.join(self.path(kind, "server"), "tarvion", "tarvion.zip")
                write(package, b"the installed package, not fetched again\n")
                sign_at(package, 1800000000)
                shutil.copy2(package + ".minisig", os.path.join(app, RECORD))
                with harness.ftp_server(self.path(kind, "server")):
                    run = harness.run_updater(kind, app, args=["tarvion.zip"])
                self.assertEqual(run.returncode, 0, run)
                (texts,) = log_runs(app)
                self.assertIn(" · firma: sí · omitir sin cambios: sí · delta: no", texts[0])
                self.assertTrue(any(t.startswith("⏱ firma: ") for t in texts), texts)
                self.assertEqual(texts[-1], OUTCOMES["unchanged"])
                self.assert_console_in_log(run, texts)

    def test_rotation_keeps_two_files_with_the_newest_runs_first(self):
        """Postponed runs, the log filled up to near the shipped bound between them."""
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.app_folder(kind)
                postpone(app)
                log, old = os.path.join(app, LOG), os.path.join(app, OLD)

                def fill():
                    size = os.path.getsize(log)
                    filler = "[   0.000] relleno de una ejecución anterior\n".encode()
                    with open(log, "ab") as f:
                        f.write(filler * ((BOUND - 2000 - size) // len(filler)))

                def run_once():
                    r = harness.run_updater(kind, app, args=["tarvion.zip"])
                    self.assertEqual(r.returncode, 0, r)
                    self.assertNotIn(WARNING, r.stderr, r)
                    logs = sorted(n for n in os.listdir(app) if n.startswith(LOG))
                    self.assertLessEqual(set(logs), {LOG, OLD}, logs)
                    for name in logs:
                        self.assertLessEqual(os.path.getsize(os.path.join(app, name)), BOUND)
                    self.assertEqual(log_runs(app)[-1][-1], OUTCOMES["postponed"])

                run_once()  # 1
                fill()
                before = read(log)
                run_once()  # 2: the full log becomes the old one
                self.assertEqual(read(old), before)
                self.assertEqual(len(log_runs(app)), 1)
                run_once()  # 3: appended
                self.assertEqual(len(log_runs(app)), 2)
                fill()
                before = read(log)
                run_once()  # 4: the old log (with run 1) replaced
                self.assertEqual(read(old), before)
                self.assertEqual(len(log_runs(app, OLD)), 2)
                self.assertEqual(len(log_runs(app)), 1)

    def test_a_log_that_cannot_be_written_costs_one_line(self):
        """Postponed runs: one with a log, then with a folder, a read-only file or a link in
        its place. A link is replaced as the run's other files are, and costs nothing."""
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.app_folder(kind)
                postpone(app)
                log = os.path.join(app, LOG)
                launched = os.path.join(app, "launched.txt")
                outside = self.path(kind, "outside.txt")

                def run_once():
                    if os.path.exists(launched):
                        os.remove(launched)
                    r = harness.run_updater(kind, app, args=["tarvion.zip"])
                    return r, harness.wait_for_file(launched)

                baseline, baseline_record = run_once()
                self.assertEqual(baseline.returncode, 0, baseline)

                def folder():
                    os.remove(log)
                    os.makedirs(os.path.join(log, "inside"))

                def read_only():
                    shutil.rmtree(log)
                    write(log, b"")
                    make_read_only(kind, log)
                    # Root writes a read-only file all the same, natively and under Wine; an
                    # immutable one not.
                    if os.geteuid() == 0:
                        if subprocess.run(["chattr", "+i", log], capture_output=True).returncode:
                            self.skipTest("no immutable files here, and root writes read-only ones")
                        self.addCleanup(subprocess.run, ["chattr", "-i", log], capture_output=True)

                def link():
                    if kind == "wine":  # Wine shows a host's symbolic link as its target
                        os.link(outside, log)
                    else:
                        os.symlink(outside, log)

                for name, make, warned in (("folder", folder, True),
                                           ("read-only", read_only, True), ("link", link, False)):
                    with self.subTest(obstacle=name):
                        if name == "link":
                            if os.path.isdir(log):
                                shutil.rmtree(log)
                            elif os.path.exists(log):
                                subprocess.run(["chattr", "-i", log], capture_output=True)
                                os.chmod(log, 0o644)
                                if kind == "wine":
                                    subprocess.run(["wine", "cmd", "/c", "attrib", "-r",
                                                    harness.to_windows_path(log)],
                                                   env=harness.wine_env(), capture_output=True,
                                                   timeout=120)
                                os.remove(log)
                            write(outside, b"not the log\n")
                        make()
                        run, record = run_once()
                        self.assertEqual(run.returncode, baseline.returncode, run)
                        self.assertEqual(record, baseline_record)
                        self.assertEqual(run.stdout, baseline.stdout)
                        if warned:
                            self.assertEqual(run.stderr.count(WARNING), 1, run)
                            self.assertEqual([l for l in run.stderr.splitlines()
                                              if not l.startswith(WARNING)],
                                             baseline.stderr.splitlines(), run)
                        else:
                            self.assertEqual(run.stderr, baseline.stderr, run)
                            self.assertEqual(read(outside), b"not the log\n")
                            self.assertFalse(os.path.islink(log))
                            (texts,) = log_runs(app)
                            self.assertEqual(texts[-1], OUTCOMES["postponed"])

    def test_escapes_in_server_text_reach_the_log_as_replacement_characters(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.app_folder(kind)
                with contextlib.closing(RefusingServer(harness.SERVER_PORT)) as server:
                    server.start()
                    run = harness.run_updater(kind, app)
                self.assertEqual(run.returncode, 1, run)
                text = read(os.path.join(app, LOG)).decode("utf-8")
                self.assertIn("] Error al iniciar sesin en el servidor FTP: Invalid response: "
                              "[530] " + SHOWN + "\n", text)
                for raw in RAW:
                    self.assertNotIn(raw, text)
                (texts,) = log_runs(app)
                self.assertTrue(texts[-1].endswith(SHOWN + "; estado de salida 1"), texts[-1])


class VersionSetting(unittest.TestCase):
    """UPDATER_VERSION: in the Windows file properties, and only numbers configure."""

    def test_the_windows_build_carries_its_version(self):
        if "wine" not in harness.kinds():
            self.skipTest("the Windows build is not tested in this run")
        data = read(harness.built_binary("wine"))
        for key in ("FileVersion", "ProductVersion"):
            at = data.find(key.encode("utf-16-le") + b"\0\0")
            self.assertNotEqual(at, -1, key)
            value = (project_version() + "\0").encode("utf-16-le")
            self.assertIn(value, data[at:at + 64], key)

    def test_only_dotted_numbers_configure(self):
        if "native" not in harness.kinds():
            self.skipTest("a configure, the same for both kinds: the native run has it")
        from test_build_settings import configure
        for value, accepted in (("2.0.3", True), ("1.x", False), ("1.2.3.4.5", False),
                                ("70000", False)):
            with self.subTest(value=value):
                ok, out = configure("-DUPDATER_VERSION=" + value)
                self.assertEqual(ok, accepted, out)
                if not accepted:
                    self.assertIn("UPDATER_VERSION", out)


if __name__ == "__main__":
    unittest.main()
