"""Releases in stages, natively and under Wine: releases published by the real
scripts/publish --rollout (7-Zip, minisign, curl) to a real FTP server (pyftpdlib, which
logs every transfer), installed by the real updaters built with the test-only key.

A machine in the first group installs a release in stages at once; one in the last group
starts the application as it is, says from when the release comes, and downloads nothing of
the package (the server's log shows only the signature). A bad release is stopped by
publishing the previous release's folder again: a machine that installed the bad one goes
back to the good files at its next start (with the delta road, through the republished
manifest), and one still waiting takes the good release, whose files it already has."""
import datetime
import os
import random
import re
import subprocess

import harness
from harness import SECRET_KEY, read, write
from test_delta import (PACKAGE, PUBLISH, RECORD, VENDOR, VENDOR_PASSWORD, ftp_server,
                        trusted_comment)

GROUP_FILE = "grupo_actualizacion.txt"
WAITING = re.compile(r"^⏳ La versión nueva llegará a este equipo a partir del (.+)$", re.M)
FINAL_CHECK = "Verificación final exitosa"
LIBRARY = "_internal/base_library.bin"
CONFIG = "_internal/data/config.json"


def release(kind, version):
    """Relative path -> bytes of a version of the application: a large library that stays
    the same, and a small file that says the version."""
    files = {
        LIBRARY: random.Random(1).randbytes(300_000),
        CONFIG: b'{"version": %d}\n' % version,
    }
    if kind == "wine":
        # Natively the executable would lose its x bit when a full download extracts it, so
        # there the stand-in application stays outside the package.
        files["tarvion.exe"] = read(harness.built_binary(kind, "fake_app"))
    return files


def signed_at(package_folder):
    """The time in the trusted comment of the package's signature."""
    return int(re.match(r"timestamp:(\d+)\t", trusted_comment(
        os.path.join(package_folder, PACKAGE + ".minisig"))).group(1))


class Rollout(harness.E2ETestCase):
    def publish(self, server, folder, comment, *extra):
        tmp = self.path("publish-tmp")
        os.makedirs(tmp, exist_ok=True)
        env = dict(os.environ, VELMORA_PUBLISH_PASSWORD=VENDOR_PASSWORD, TMPDIR=tmp)
        p = subprocess.run([PUBLISH, "--server", "127.0.0.1", "--port", str(harness.SERVER_PORT),
                            "--user", VENDOR, "--key", SECRET_KEY,
                            "--archive-password", harness.ARCHIVE_PASSWORD,
                            "--comment", comment, *extra, folder],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout.decode() + p.stderr.decode())

    def release_folder(self, kind, version):
        folder = self.path(kind, "release%d" % version)
        if not os.path.exists(folder):
            for name, data in release(kind, version).items():
                write(os.path.join(folder, *name.split("/")), data)
        return folder

    def app_folder(self, kind, settings, name, files, group):
        """An application folder with the updater of the built-in `settings`, `files`
        installed and the machine's group kept."""
        app = self.path(kind, name)
        for rel, data in files.items():
            write(os.path.join(app, *rel.split("/")), data)
        harness.install_updater(kind, app, settings=settings)
        if kind == "native":
            harness.install_fake_app(kind, app)
        write(os.path.join(app, GROUP_FILE), b"%d\n" % group)
        return app

    def run_in(self, kind, app, transfers):
        """One start of the updater in `app`; returns its Run and the files the server sent
        meanwhile."""
        launched = os.path.join(app, "launched.txt")
        if os.path.exists(launched):
            os.remove(launched)
        before = len(transfers)
        r = harness.run_updater(kind, app, args=[PACKAGE], timeout=240)
        self.assertEqual(r.returncode, 0, r)
        self.assertEqual(harness.wait_for_file(launched), "end\n", r)  # the normal launch
        return r, [t.name for t in transfers[before:]]

    def assert_holds(self, app, files):
        for rel, data in files.items():
            self.assertTrue(read(os.path.join(app, *rel.split("/"))) == data,
                            "%s is not the release's" % rel)

    def test_one_group_installs_and_another_waits_downloading_nothing(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                settings = "signed"
                server = self.path(kind, "server")
                os.makedirs(server)
                v1, v2 = release(kind, 1), release(kind, 2)
                with ftp_server(server) as transfers:
                    self.publish(server, self.release_folder(kind, 2), "tarvion 2",
                                 "--rollout", "1")
                    at = signed_at(os.path.join(server, "tarvion"))

                    last = self.app_folder(kind, settings, "group6", v1, 6)
                    r, sent = self.run_in(kind, last, transfers)
                    line = WAITING.search(r.stdout)
                    self.assertIsNotNone(line, r)
                    self.assertEqual(line.group(1), datetime.datetime.fromtimestamp(
                        at + 6 * 3600).strftime("%d/%m/%Y %H:%M"), r)
                    self.assertEqual(sent, ["tarvion/" + PACKAGE + ".minisig"], r)
                    self.assert_holds(last, v1)
                    for absent in ("posponer.update", RECORD, PACKAGE):
                        self.assertFalse(os.path.exists(os.path.join(last, absent)), absent)

                    first = self.app_folder(kind, settings, "group0", v1, 0)
                    r, sent = self.run_in(kind, first, transfers)
                    self.assertNotRegex(r.stdout, WAITING, r)
                    self.assertIn("🔏 Firma verificada: tarvion 2\n", r.stdout, r)
                    self.assertIn(FINAL_CHECK, r.stdout, r)
                    self.assertIn("tarvion/" + PACKAGE, sent, r)
                    self.assert_holds(first, v2)
                    self.assertEqual(read(os.path.join(first, RECORD)),
                                     read(os.path.join(server, "tarvion", PACKAGE + ".minisig")))

    def test_publishing_the_previous_release_again_stops_a_bad_one(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                settings = "delta"
                server = self.path(kind, "server-stop")
                os.makedirs(server)
                package_folder = os.path.join(server, "tarvion")
                good, bad = release(kind, 1), release(kind, 2)
                with ftp_server(server) as transfers:
                    self.publish(server, self.release_folder(kind, 1), "tarvion 1")
                    early = self.app_folder(kind, settings, "early", good, 0)
                    late = self.app_folder(kind, settings, "late", good, 6)
                    for app in (early, late):  # both on the good release, its signature kept
                        r, _ = self.run_in(kind, app, transfers)
                        self.assertEqual(read(os.path.join(app, RECORD)),
                                         read(os.path.join(package_folder, PACKAGE + ".minisig")))

                    self.publish(server, self.release_folder(kind, 2), "tarvion 2",
                                 "--rollout", "24")
                    bad_at = signed_at(package_folder)
                    r, _ = self.run_in(kind, early, transfers)
                    self.assertIn("🧩 Actualización parcial: 1 de ", r.stdout, r)
                    self.assert_holds(early, bad)
                    r, sent = self.run_in(kind, late, transfers)
                    self.assertRegex(r.stdout, WAITING, r)
                    self.assertEqual(sent, ["tarvion/" + PACKAGE + ".minisig"], r)
                    self.assert_holds(late, good)

                    # The stop: the good release's folder, published again.
                    self.publish(server, self.release_folder(kind, 1), "tarvion 1")
                    self.assertGreaterEqual(signed_at(package_folder), bad_at)
                    r, _ = self.run_in(kind, early, transfers)
                    self.assertIn("🔏 Firma verificada: tarvion 1\n", r.stdout, r)
                    self.assertIn("🧩 Actualización parcial: 1 de ", r.stdout, r)
                    self.assertNotIn("Actualización parcial no posible", r.stdout, r)
                    self.assertIn(FINAL_CHECK, r.stdout, r)
                    self.assert_holds(early, good)
                    r, _ = self.run_in(kind, late, transfers)
                    self.assertNotRegex(r.stdout, WAITING, r)
                    self.assertIn("✅ Los archivos instalados ya coinciden con el paquete\n",
                                  r.stdout, r)
                    self.assert_holds(late, good)
                    for app in (early, late):
                        self.assertEqual(read(os.path.join(app, RECORD)),
                                         read(os.path.join(package_folder, PACKAGE + ".minisig")))


if __name__ == "__main__":
    import unittest
    unittest.main()
