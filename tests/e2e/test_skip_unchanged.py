"""The real updater built with the test-only key and UPDATER_SKIP_UNCHANGED=ON, natively and
under Wine, against a real FTP server: after an installation, a start with the same signature
downloads nothing and launches at once; a new package, a deleted executable and a damaged
record install again; an older signing is refused with the installed application untouched.

The updater is the test build's velmora_pull_skip_short."""
import os

import harness
from harness import read, write, record_of, wait_until

RECORD = "firma_instalada.minisig"


def sign_at(path, seconds):
    """Signed as minisign signs by itself, at the time `seconds`."""
    harness.sign_at(path, seconds, "file:%s\thashed" % os.path.basename(path))


class SkipUnchanged(harness.E2ETestCase):
    def test_the_record_decides_what_is_downloaded(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.check(kind)

    def check(self, kind):
        app = self.path(kind, "app")
        harness.install_updater(kind, app, settings="skip")
        harness.install_fake_app(kind, app, "tarvion")
        fake = read(os.path.join(app, "tarvion.exe"))
        server = self.path(kind, "server")
        src = self.path(kind, "package")
        write(os.path.join(src, "_internal", "base_library.bin"), b"version 2\n")
        if kind == "wine":
            write(os.path.join(src, "tarvion.exe"), fake)  # natively it would lose its x bit
        package = os.path.join(server, "tarvion", "tarvion.zip")
        harness.pack(src, package)
        sign_at(package, 1800000000)
        signature = read(package + ".minisig")
        record = os.path.join(app, RECORD)
        launched = os.path.join(app, "launched.txt")

        def run(expect_status=0):
            if os.path.exists(launched):
                os.remove(launched)
            with harness.ftp_server(server):
                r = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
            self.assertEqual(r.returncode, expect_status, r)
            return r

        def installed(r):
            self.assertIn("Tamano del archivo:", r.stdout, r)
            self.assertIn("Verificación final exitosa", r.stdout, r)
            self.assertEqual(read(record), signature)

        installed(run())  # the first start installs and records
        write(os.path.join(app, "_internal", "base_library.bin"), b"touched\n")
        r = run()  # unchanged: nothing downloaded, nothing installed, the normal launch
        self.assertIn("✅ La aplicación ya está al día: file:tarvion.zip hashed\n", r.stdout, r)
        self.assertNotIn("Tamano del archivo:", r.stdout, r)
        self.assertTrue(wait_until(lambda: record_of(launched) is not None), r)
        self.assertEqual(record_of(launched), "end\n")
        self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")), b"touched\n")

        write(record, b"damaged\n")
        installed(run())

        # A record that is a link to another file: read through, it is no record, and the
        # new one replaces the link, never the file it points to. (Natively only: Wine shows
        # the host's links as the files they point to.)
        if kind == "native":
            victim = os.path.join(self.path(kind, "outside"), "victim.txt")
            write(victim, b"not the record\n")
            os.remove(record)
            os.symlink(victim, record)
            installed(run())
            self.assertFalse(os.path.islink(record))
            self.assertEqual(read(victim), b"not the record\n")
        if kind == "wine":  # natively the package has no executable to put back
            os.remove(os.path.join(app, "tarvion.exe"))
            installed(run())
            self.assertEqual(read(os.path.join(app, "tarvion.exe")), fake)

        # An older signing of a package: refused, nothing installed changes.
        old = read(package)
        sign_at(package, 1700000000)
        before = read(os.path.join(app, "_internal", "base_library.bin"))
        r = run(expect_status=1)
        self.assertIn("La firma del paquete no es válida: la firma es más antigua que la "
                      "instalada (1700000000 < 1800000000)", r.stderr, r)
        self.assertNotIn("Tamano del archivo:", r.stdout, r)
        self.assertEqual(read(os.path.join(app, "_internal", "base_library.bin")), before)
        self.assertEqual(read(record), signature)
        self.assertEqual(read(package), old)

        # A newer signing is a new package.
        sign_at(package, 1900000000)
        signature = read(package + ".minisig")
        installed(run())


if __name__ == "__main__":
    import unittest
    unittest.main()
