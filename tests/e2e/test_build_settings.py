"""The configure-time checks of the build settings UPDATER_APP_NAME, run as CMake runs it,
and UPDATER_SKIP_UNCHANGED, in a whole configure."""
import os
import subprocess
import tempfile
import unittest

import harness

CHECK = os.path.join(harness.ROOT, "cmake", "check-app-name.cmake")


def configure_accepts(name):
    p = subprocess.run(["cmake", "-DUPDATER_APP_NAME=" + name, "-P", CHECK],
                       capture_output=True, timeout=60)
    return p.returncode == 0, p.stderr.decode("utf-8", "replace")


class AppNameSetting(unittest.TestCase):
    def test_plain_names_pass(self):
        for name in ("tarvion", "Ventas2", "acme-pos", "mi_app", "suite.pro", "tempo"):
            with self.subTest(name=name):
                ok, err = configure_accepts(name)
                self.assertTrue(ok, err)

    def test_names_that_are_no_plain_file_name_stop_the_configure(self):
        for name in ("", "mi app", "../tarvion", "dir/tarvion", "dir\\tarvion", "c:tarvion",
                     "tar\"vion", "tarvion.", ".tarvion", "tar..vion", "tarvión", "NUL",
                     "com1.zip", "_internal", "temp_zip", "Posponer.update", "velmora_pull",
                     "Velmora_Pull.minisig", "firma_instalada.minisig", "Actualizacion.lock"):
            with self.subTest(name=name):
                ok, err = configure_accepts(name)
                self.assertFalse(ok)
                self.assertIn("UPDATER_APP_NAME", err)


def configure(*settings):
    with tempfile.TemporaryDirectory() as build:
        p = subprocess.run(["cmake", "-S", harness.ROOT, "-B", build, "-G", "Ninja",
                            "-DVELMORA_BUILD_TESTS=OFF", *settings],
                           capture_output=True, timeout=300)
    return p.returncode == 0, p.stdout.decode("utf-8", "replace") + p.stderr.decode(
        "utf-8", "replace")


class SkipUnchangedSetting(unittest.TestCase):
    def test_needs_a_signing_key(self):
        ok, out = configure("-DUPDATER_SKIP_UNCHANGED=ON")
        self.assertFalse(ok)
        self.assertIn("UPDATER_SKIP_UNCHANGED needs UPDATER_SIGNING_KEY", out)

    def test_configures_with_a_signing_key(self):
        pub = os.path.join(harness.ROOT, "tests", "fixtures", "test_only_key",
                           "velmora-test-only.pub")
        with open(pub) as f:
            key = f.read().splitlines()[1]
        ok, out = configure("-DUPDATER_SKIP_UNCHANGED=ON", "-DUPDATER_SIGNING_KEY=" + key)
        self.assertTrue(ok, out)


if __name__ == "__main__":
    unittest.main()
