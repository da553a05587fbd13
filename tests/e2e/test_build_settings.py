"""The configure-time checks of the build settings UPDATER_APP_NAME, run as CMake runs it,
and UPDATER_SKIP_UNCHANGED, UPDATER_DELTA and UPDATER_COPY_CHUNK_BYTES, in a whole
configure. The check of UPDATER_APP_NAME against the run's own names needs the native test
build (its own_names helper)."""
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


def run_own_names():
    """The names the run keeps for itself, from the C++ list (the own_names helper of the
    native test build), with the default settings and the updater velmora_pull.exe."""
    helper = os.path.join(harness.BUILD_NATIVE, "own_names")
    if not os.path.isfile(helper):
        raise AssertionError(f"{helper} is missing: build the native build's tests first")
    p = subprocess.run([helper], capture_output=True, timeout=60, check=True)
    return p.stdout.decode("utf-8").split()


def readme_app_name_paragraph():
    with open(os.path.join(harness.ROOT, "README.md"), encoding="utf-8") as f:
        paragraphs = f.read().split("\n\n")
    return next(p for p in paragraphs if p.startswith("`UPDATER_APP_NAME` is what"))


class AppNameAgainstTheRunsOwnNames(unittest.TestCase):
    """The run's own names are listed once, in the C++ source; the configure check and the
    README repeat them by hand, and are held to that list here."""

    @classmethod
    def setUpClass(cls):
        cls.names = run_own_names()

    def test_the_list_is_read(self):
        # A few names that must be there whatever else changes, so an empty or cut list
        # cannot pass the tests below.
        for name in ("velmora_pull.exe", "actualizacion.lock", "_internal"):
            self.assertIn(name, self.names)

    def test_configure_refuses_each(self):
        for name in self.names:
            with self.subTest(name=name):
                ok, err = configure_accepts(name)
                self.assertFalse(ok)
                self.assertIn("UPDATER_APP_NAME", err)

    def test_readme_names_each(self):
        paragraph = readme_app_name_paragraph()
        for name in self.names:
            with self.subTest(name=name):
                self.assertIn(f"`{name}`", paragraph)


def configure(*settings):
    with tempfile.TemporaryDirectory() as build:
        p = subprocess.run(["cmake", "-S", harness.ROOT, "-B", build, "-G", "Ninja",
                            "-DVELMORA_BUILD_TESTS=OFF", *settings],
                           capture_output=True, timeout=300)
    return p.returncode == 0, p.stdout.decode("utf-8", "replace") + p.stderr.decode(
        "utf-8", "replace")


class SettingsThatNeedTheSigningKey(unittest.TestCase):
    SETTINGS = ("UPDATER_SKIP_UNCHANGED", "UPDATER_DELTA")

    def test_each_needs_a_signing_key(self):
        for setting in self.SETTINGS:
            with self.subTest(setting=setting):
                ok, out = configure(f"-D{setting}=ON")
                self.assertFalse(ok)
                self.assertIn(f"{setting} needs UPDATER_SIGNING_KEY", out)

    def test_each_configures_with_a_signing_key(self):
        pub = os.path.join(harness.ROOT, "tests", "fixtures", "test_only_key",
                           "velmora-test-only.pub")
        with open(pub) as f:
            key = f.read().splitlines()[1]
        for setting in self.SETTINGS:
            with self.subTest(setting=setting):
                ok, out = configure(f"-D{setting}=ON", "-DUPDATER_SIGNING_KEY=" + key)
                self.assertTrue(ok, out)


SOURCES_CHECK = os.path.join(harness.ROOT, "cmake", "check-sources.cmake")
with open(os.path.join(harness.ROOT, "tests", "fixtures", "test_only_key",
                       "velmora-test-only.pub")) as _pub:
    TEST_KEY = _pub.read().splitlines()[1]


class ResumeSetting(unittest.TestCase):
    """UPDATER_RESUME needs no key: without one, a package put together from pieces that will
    not open comes once more whole, so the extraction is the proof."""

    def test_configures_with_and_without_a_key(self):
        for key in ("", TEST_KEY):
            with self.subTest(key=bool(key)):
                ok, out = configure("-DUPDATER_RESUME=ON", "-DUPDATER_SIGNING_KEY=" + key)
                self.assertTrue(ok, out)


def sources_accepted(sources, key=""):
    p = subprocess.run(["cmake", "-DUPDATER_SOURCES=" + sources, "-DUPDATER_SIGNING_KEY=" + key,
                        "-P", SOURCES_CHECK], capture_output=True, timeout=60)
    return p.returncode == 0, p.stderr.decode("utf-8", "replace")


class SourcesSetting(unittest.TestCase):
    """UPDATER_SOURCES at configure time; src/run/sources_test.cpp holds the run-time reading
    of the same lists."""

    def test_well_formed_lists_pass(self):
        for sources, key in (("", ""), ("ftp://files.example.com", ""),
                             ("FTP://10.0.0.5:2121/releases/", ""),
                             ("https://cdn.example.com/", ""),
                             ("https://[::1]:8443/a/b%20c", ""),
                             ("https://cdn.example.com/rel;ftp://backup.example.com:21/x", TEST_KEY),
                             ("https://cdn.example.com/rel, ftp://backup.example.com", TEST_KEY),
                             ("http://mirror.example.com/r", TEST_KEY)):
            with self.subTest(sources=sources):
                ok, err = sources_accepted(sources, key)
                self.assertTrue(ok, err)

    def test_malformed_lists_stop_the_configure_saying_why(self):
        for sources, key, why in (
                ("gopher://host/x", TEST_KEY, "unknown scheme 'gopher'"),
                ("files.example.com", TEST_KEY, "not a URL"),
                ("http://mirror.example.com/r", "", "http:// needs UPDATER_SIGNING_KEY"),
                ("ftp://host:0", TEST_KEY, "bad port '0'"),
                ("ftp://host:65536", TEST_KEY, "bad port '65536'"),
                ("ftp://host:21a", TEST_KEY, "bad port '21a'"),
                ("ftp://host:", TEST_KEY, "bad port ''"),
                ("https://:443/x", TEST_KEY, "no host"),
                ("https:///x", TEST_KEY, "no host"),
                ("ftp://user:pw@host", TEST_KEY, "user name or password"),
                ("https://host/x?y=1", TEST_KEY, "query"),
                ("https://host/x#top", TEST_KEY, "fragment"),
                ("https://host", TEST_KEY, "needs a path"),
                ("https://host/../etc", TEST_KEY, "no . or .. folder"),
                ("https://ho_st/x", TEST_KEY, "not a host name"),
                ("ftp://a.example.com;ftp://b.example.com", "", "more than one source needs")):
            with self.subTest(sources=sources):
                ok, err = sources_accepted(sources, key)
                self.assertFalse(ok)
                self.assertIn("UPDATER_SOURCES", err)
                self.assertIn(why, " ".join(err.split()))

    def test_a_list_configures_and_reaches_the_build(self):
        ok, out = configure("-DUPDATER_SOURCES=https://cdn.example.com/r;ftp://b.example.com",
                            "-DUPDATER_SIGNING_KEY=" + TEST_KEY)
        self.assertTrue(ok, out)
        ok, out = configure("-DUPDATER_SOURCES=https://a.example.com/r;https://b.example.com/r")
        self.assertFalse(ok)
        self.assertIn("more than one source needs UPDATER_SIGNING_KEY", " ".join(out.split()))


class ReadSizeSetting(unittest.TestCase):
    """UPDATER_COPY_CHUNK_BYTES: a byte count from 1 KiB to 1 MiB, nothing else."""

    def test_only_byte_counts_in_range_configure(self):
        for value, accepted in (("1024", True), ("1048576", True),
                                ("1023", False), ("1048577", False), ("64k", False),
                                ("", False)):
            with self.subTest(value=value):
                ok, out = configure("-DUPDATER_COPY_CHUNK_BYTES=" + value)
                self.assertEqual(ok, accepted, out)
                if not accepted:
                    self.assertIn("UPDATER_COPY_CHUNK_BYTES must be a byte count", out)


if __name__ == "__main__":
    unittest.main()
