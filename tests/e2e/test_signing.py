"""The real updater built with a signing key, natively and under Wine, against a real FTP
server: a package signed by the vendor installs; a tampered package, or one without its
signature, is refused before it is opened, and so is one signed earlier than the installed
one; and under Wine the updater's own copy replaces the updater only with the vendor's
signature, and never with a copy signed earlier than the one it last accepted.

The updater is the test build's with the test-only key tests/fixtures/test_only_key built in
(velmora_pull_signed and velmora_pull_signed_short); the packages are signed here with that
key's secret half, by the real minisign."""
import os
import shutil
import subprocess
import unittest

import harness
from harness import SECRET_KEY, read, record_of, sign, sign_at, wait_until, write

REFUSED = "La firma del paquete no es válida: "


class SignedBuild(harness.E2ETestCase):
    def signed_updater(self, kind, app, name=None, waits="short"):
        return harness.install_updater(kind, app, name, settings="signed", waits=waits)

    def prepare(self, kind, case="signed", waits="short"):
        """An installed application and a server offering a signed package of version 2."""
        server = self.path(kind, case, "server")
        src = self.path(kind, case, "package")
        write(os.path.join(src, "_internal", "base_library.bin"), b"version 2 library\n" * 1000)
        package = os.path.join(server, "tarvion", "tarvion.zip")
        harness.pack(src, package)
        sign(package)
        app = self.path(kind, case, "app")
        self.signed_updater(kind, app, waits=waits)
        harness.install_fake_app(kind, app, "tarvion")
        write(os.path.join(app, "_internal", "base_library.bin"), b"version 1 library\n")
        return server, app, package

    def run_once(self, kind, server, app):
        with harness.ftp_server(server):
            return harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)

    def test_a_signed_package_installs(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                server, app, _ = self.prepare(kind)
                run = self.run_once(kind, server, app)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("🔏 Firma verificada: tarvion 2.1\n"
                              "Esperando a que el archivo se libere completamente...\n",
                              run.stdout, run)
                self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")),
                                 b"version 2 library\n" * 1000)
                self.assertEqual(wait_until(lambda: record_of(os.path.join(app, "launched.txt"))),
                                 True)
                self.assertEqual(record_of(os.path.join(app, "launched.txt")), "end\n")

    def test_a_tampered_or_unsigned_package_is_refused(self):
        cases = (
            ("one byte changed", "el contenido del paquete no coincide con la firma"),
            ("no signature", "no se pudo descargar tarvion.zip.minisig: "),
        )
        for kind in harness.kinds():
            for what, reason in cases:
                with self.subTest(kind=kind, case=what):
                    server, app, package = self.prepare(kind, what)
                    if what == "no signature":
                        os.remove(package + ".minisig")
                    else:
                        data = bytearray(read(package))
                        data[len(data) // 2] ^= 1
                        write(package, bytes(data))
                    run = self.run_once(kind, server, app)
                    self.assertEqual(run.returncode, 1, run)  # the error-mode launch
                    self.assertIn(REFUSED + reason, run.stderr, run)
                    self.assertNotIn("descompresi", run.stdout, run)
                    # The signature comes first: without one, nothing is downloaded.
                    removed = "Archivo eliminado: tarvion.zip\n"
                    if what == "no signature":
                        self.assertNotIn(removed, run.stdout, run)
                    else:
                        self.assertIn(removed, run.stdout, run)
                    record = os.path.join(app, "launched.txt")
                    self.assertTrue(wait_until(lambda: record_of(record) is not None), run)
                    self.assertTrue(record_of(record).startswith("[-no]\n[" + REFUSED + reason))
                    self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")),
                                     b"version 1 library\n")
                    self.assertFalse(os.path.exists(os.path.join(app, "tarvion.zip")))
                    self.assertFalse(os.path.exists(os.path.join(app, "posponer.update")))

    def test_a_package_replaced_after_its_check_is_not_what_is_installed(self):
        # Another program puts an unsigned package under the package's name while the run
        # waits between the signature check and the extraction: a rename from outside (the
        # run reads the checked file through the handle it holds) and, under Wine, a copy by
        # a Windows program onto the name (refused: the run grants no write sharing). The
        # release wait is the moment to do it in: the updater waits as users' updaters do.
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                server, app, package = self.prepare(kind, "replaced", waits="shipped")
                src = self.path(kind, "unsigned")
                write(os.path.join(src, "_internal", "base_library.bin"), b"unsigned\n")
                write(os.path.join(src, "unsigned.txt"), b"not the vendor's\n")
                unsigned = self.path(kind, "unsigned.zip")
                harness.pack(src, unsigned)
                with harness.ftp_server(server):
                    out, err, code = self.run_replacing(kind, app, unsigned, read(package))
                self.assertEqual(code, 0, out + err)
                self.assertIn("🔏 Firma verificada: tarvion 2.1\n", out)
                self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")),
                                 b"version 2 library\n" * 1000)
                self.assertFalse(os.path.exists(os.path.join(app, "unsigned.txt")))
                self.assertFalse(os.path.exists(os.path.join(app, "tarvion.zip")))
                record = os.path.join(app, "launched.txt")
                self.assertTrue(wait_until(lambda: record_of(record) is not None), out + err)
                self.assertEqual(record_of(record), "end\n")

    def run_replacing(self, kind, app, unsigned, signed):
        """Runs the updater in `app` and, once the package's signature is checked, tries to
        put `unsigned` in the place of the package (`signed`). Returns stdout, stderr and
        the status."""
        exe = os.path.join(app, harness.exe_name(kind))
        if kind == "wine":
            cmd, env = ["wine", exe, "tarvion.zip"], harness.wine_env()
        else:
            standins = os.path.join(app, ".standins")
            harness.write_standins(standins)
            cmd, env = [exe, "tarvion.zip"], harness.native_env(standins)
        err_path = self.path(kind, "stderr.txt")
        out = ""
        with open(err_path, "wb") as err_file:
            with subprocess.Popen(cmd, cwd=app, env=env, stdout=subprocess.PIPE,
                                  stderr=err_file) as proc:
                for raw in proc.stdout:
                    line = raw.decode("utf-8", "replace")
                    out += line
                    if line != "Esperando a que el archivo se libere completamente...\n":
                        continue
                    if kind == "wine":
                        shutil.copy(unsigned, os.path.join(app, "unsigned.zip"))
                        subprocess.run(["wine", "cmd", "/c", "copy", "/y", "unsigned.zip",
                                        "tarvion.zip"], cwd=app, env=harness.wine_env(),
                                       capture_output=True, timeout=60)
                        self.assertTrue(read(os.path.join(app, "tarvion.zip")) == signed,
                                        "a Windows program overwrote the checked package")
                        os.remove(os.path.join(app, "unsigned.zip"))
                    shutil.copy(unsigned, os.path.join(app, "unsigned.zip"))
                    os.replace(os.path.join(app, "unsigned.zip"),
                               os.path.join(app, "tarvion.zip"))
                code = proc.wait(timeout=240)
        return out, read(err_path).decode("utf-8", "replace"), code

    @unittest.skipUnless("wine" in harness.kinds(), "the replacement script needs cmd (Wine)")
    def test_the_updaters_copy_needs_the_vendors_signature(self):
        other_key = self.path("other.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path("other.pub"), "-s",
                        other_key], check=True, capture_output=True, timeout=60)
        for foreign in (True, False):
            with self.subTest(foreign=foreign):
                app = self.path("self-%s" % foreign)
                updater = self.signed_updater("wine", app)
                harness.install_fake_app("wine", app, "tarvion")
                installed = read(updater)
                server = self.path("server-%s" % foreign)
                os.makedirs(server)
                copy = installed + b"\0" * 4096 + b"signed test copy\n"
                copy_path = os.path.join(server, "temp", "velmora_pull.exe")
                write(copy_path, copy)
                sign(copy_path, secret_key=other_key if foreign else SECRET_KEY)
                with harness.ftp_server(server):
                    run = harness.run_updater("wine", app, updater=updater)
                    if not foreign:
                        self.assertEqual(run.returncode, 0, run)
                        self.assertIn("🔏 Firma verificada: tarvion 2.1\n", run.stdout, run)
                        self.assertIn("Auto-actualizacion descargada.", run.stdout, run)
                        self.assertTrue(wait_until(
                            lambda: harness.replacement_finished(app, updater)), run)
                        self.assertTrue(read(updater) == copy, "the updater is not the copy")
                        continue
                self.assertEqual(run.returncode, 1, run)  # no package folder: error launch
                self.assertIn("La firma de la copia de velmora_pull.exe no es válida; se conserva"
                              " el actualizador instalado.\n", run.stderr, run)
                self.assertIn("No se pudo comprobar auto-actualizacion: La firma no es válida: "
                              "la firma es de otra clave", run.stderr, run)
                self.assert_updater_kept(updater, installed)

    def test_an_earlier_release_is_refused(self):
        # The record of the installed signature keeps out a release signed earlier, or one
        # whose time was left out, before the package is downloaded.
        cases = (
            ("signed earlier", lambda p: sign_at(p, 1700000000, "tarvion 2.0"),
             "la firma es más antigua que la instalada (1700000000 < 1800000000)"),
            ("undated", lambda p: sign(p, comment="tarvion 2.0"),
             "la firma no lleva fecha (timestamp:) y la instalada sí (1800000000)"),
        )
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                server, app, package = self.prepare(kind)
                sign_at(package, 1800000000, "tarvion 2.1")
                signature = read(package + ".minisig")
                run = self.run_once(kind, server, app)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("🔏 Firma verificada: tarvion 2.1\n", run.stdout, run)
                record = os.path.join(app, "firma_instalada.minisig")
                self.assertEqual(read(record), signature)
                library = os.path.join(app, "_internal", "base_library.bin")
                installed = read(library)
                launched = os.path.join(app, "launched.txt")
                for what, resign, reason in cases:
                    with self.subTest(case=what):
                        os.remove(launched)
                        resign(package)
                        run = self.run_once(kind, server, app)
                        self.assertEqual(run.returncode, 1, run)  # the error-mode launch
                        self.assertIn(REFUSED + reason + "\n", run.stderr, run)
                        self.assertNotIn("Firma verificada", run.stdout, run)
                        self.assertNotIn("descompresi", run.stdout, run)
                        self.assertTrue(wait_until(lambda: record_of(launched) is not None), run)
                        self.assertEqual(record_of(launched),
                                         "[-no]\n[" + REFUSED + reason + "]\nend\n")
                        self.assertEqual(read(library), installed)
                        self.assertEqual(read(record), signature)
                        self.assertFalse(os.path.exists(os.path.join(app, "tarvion.zip")))
                        self.assertFalse(os.path.exists(os.path.join(app, "posponer.update")))

    @unittest.skipUnless("wine" in harness.kinds(), "the replacement script needs cmd (Wine)")
    def test_an_earlier_updater_copy_is_refused(self):
        app = self.path("rollback")
        updater = self.signed_updater("wine", app)
        harness.install_fake_app("wine", app, "tarvion")
        record = os.path.join(app, "velmora_pull.minisig")
        launched = os.path.join(app, "launched.txt")
        server = self.path("rollback-server")
        copy_path = os.path.join(server, "temp", "velmora_pull.exe")
        os.makedirs(os.path.dirname(copy_path))
        built = read(updater)

        def offer(padding, resign):
            copy = built + b"\0" * padding + b"signed test copy\n"
            write(copy_path, copy)
            resign(copy_path)
            return copy

        def run():
            if os.path.exists(launched):
                os.remove(launched)
            return harness.run_updater("wine", app, updater=updater)

        with harness.ftp_server(server):
            # No record yet: the first signed copy is taken, and its signature recorded.
            newer = offer(4096, lambda p: sign_at(p, 1800000000, "velmora_pull 2.1"))
            r = run()
            self.assertEqual(r.returncode, 0, r)
            self.assertIn("🔏 Firma verificada: velmora_pull 2.1\n", r.stdout, r)
            self.assertTrue(wait_until(lambda: harness.replacement_finished(app, updater)), r)
            self.assertTrue(read(updater) == newer, "the updater is not the copy")
            accepted = read(copy_path + ".minisig")
            self.assertEqual(read(record), accepted)

            refusals = (
                ("signed earlier", lambda p: sign_at(p, 1700000000, "velmora_pull 2.0"),
                 "la firma es más antigua que la instalada (1700000000 < 1800000000)"),
                ("undated", lambda p: sign(p, comment="velmora_pull 2.0"),
                 "la firma no lleva fecha (timestamp:) y la instalada sí (1800000000)"),
            )
            for what, resign, reason in refusals:
                with self.subTest(what):
                    offer(8192, resign)
                    r = run()
                    # The run goes on with the installed updater: no package folder here.
                    self.assertEqual(r.returncode, 1, r)
                    line = ("La copia de velmora_pull.exe no se instala: %s; se conserva el "
                            "actualizador instalado.\n" % reason)
                    self.assertIn(line, r.stderr, r)
                    self.assertNotIn("No se pudo comprobar auto-actualizacion", r.stderr, r)
                    self.assertIn("La carpeta tarvion no existe en el servidor FTP.", r.stderr, r)
                    self.assertTrue(read(updater) == newer, "the installed updater was touched")
                    self.assertFalse(os.path.exists(os.path.splitext(updater)[0] + ".tmp"))
                    self.assertEqual(read(record), accepted)

            # A damaged record proves nothing: the earlier copy is taken.
            write(record, b"damaged\n")
            older = offer(8192, lambda p: sign_at(p, 1700000000, "velmora_pull 2.0"))
            r = run()
            self.assertEqual(r.returncode, 0, r)
            self.assertTrue(wait_until(lambda: harness.replacement_finished(app, updater)), r)
            self.assertTrue(read(updater) == older, "the updater is not the copy")
            self.assertEqual(read(record), read(copy_path + ".minisig"))


if __name__ == "__main__":
    unittest.main()
