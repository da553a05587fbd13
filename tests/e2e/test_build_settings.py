"""The configure-time check of the build setting UPDATER_APP_NAME, run as CMake runs it."""
import os
import subprocess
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
                     "com1.zip", "_internal", "temp_zip", "Posponer.update", "velmora_pull"):
            with self.subTest(name=name):
                ok, err = configure_accepts(name)
                self.assertFalse(ok)
                self.assertIn("UPDATER_APP_NAME", err)


if __name__ == "__main__":
    unittest.main()
