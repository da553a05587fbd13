"""scripts/publish against a real FTP server (pyftpdlib) with an account that may write: the
package lands where the updaters look for it, AES-256 with the archive password, signed by
the vendor's key; a new updater lands in temp/; bad credentials and a key other than the
build's stop it with a clear message, leaving the server as it was."""
import logging
import os
import shutil
import subprocess
import threading
import unittest

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

import harness
from harness import read, write

PUBLISH = os.path.join(harness.ROOT, "scripts", "publish")
USER = "vendor"
PASSWORD = 'pa ss"wo\\rd'

# pyftpdlib logs every command at INFO unless logging is already set up.
logging.basicConfig(level=logging.ERROR)


def tree(root):
    """Relative path -> bytes of every file below root."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            out[os.path.relpath(path, root)] = read(path)
    return out


class Publish(harness.E2ETestCase):
    def setUp(self):
        super().setUp()
        self.server_root = self.path("server")
        os.makedirs(self.server_root)
        authorizer = DummyAuthorizer()
        authorizer.add_user(USER, PASSWORD, self.server_root, perm="elradfmw")
        authorizer.add_anonymous(self.server_root, perm="elr")

        class Handler(FTPHandler):
            pass

        Handler.authorizer = authorizer
        self.server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.socket.getsockname()[1]
        thread = threading.Thread(target=self.server.serve_forever,
                                  kwargs={"timeout": 0.2, "handle_exit": False}, daemon=True)
        thread.start()

        def stop():
            self.server.close_all()
            thread.join(timeout=10)

        self.addCleanup(stop)

        for name in ("a", "b"):
            subprocess.run(["minisign", "-G", "-W", "-f", "-p", self.path(name + ".pub"),
                            "-s", self.path(name + ".key")], check=True,
                           capture_output=True)
        self.app = self.path("release")
        write(os.path.join(self.app, "tarvion.exe"), b"MZ version 2" + os.urandom(5000))
        write(os.path.join(self.app, "_internal", "data", "config.json"), b'{"version": "2"}\n')

    def key_line(self, name):
        with open(self.path(name + ".pub")) as f:
            return f.read().splitlines()[1]

    def publish(self, *args, stdin=None, password=PASSWORD):
        cmd = [PUBLISH, "--server", "127.0.0.1", "--port", str(self.port), "--user", USER]
        if password is not None:
            cmd += ["--password", password]
        cmd += list(args)
        p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=120,
                           cwd=self.tmp, env=dict(os.environ, TMPDIR=self.tmp))
        return harness.Run(p.returncode, p.stdout.decode("utf-8", "replace"),
                           p.stderr.decode("utf-8", "replace"))

    def assert_verifies(self, path, key, comment):
        p = subprocess.run(["minisign", "-V", "-p", self.path(key + ".pub"), "-m", path],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("Trusted comment: " + comment, p.stdout)

    def assert_unpacks_to_app(self, package, password):
        listing = subprocess.run(["7zz", "l", "-slt", "-p" + password, package],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn("Method = AES-256", listing)
        out = self.path("unpacked")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["7zz", "x", "-p" + password, "-o" + out, package], check=True,
                       capture_output=True)
        self.assertEqual(tree(out), tree(self.app))

    def test_package_and_updater_land_where_updaters_look(self):
        updater = self.path("new", "velmora_pull.exe")
        write(updater, b"MZ new updater")
        run = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 2.1",
                           "--archive-password", "417", "--updater", updater)
        self.assertEqual(run.returncode, 0, run)

        served = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        self.assertEqual(sorted(tree(self.server_root)), [
            "tarvion/tarvion.zip", "tarvion/tarvion.zip.minisig",
            "temp/velmora_pull.exe", "temp/velmora_pull.exe.minisig"])
        self.assert_unpacks_to_app(served, "417")
        self.assert_verifies(served, "a", "tarvion 2.1")
        self.assert_verifies(os.path.join(self.server_root, "temp", "velmora_pull.exe"), "a",
                             "tarvion 2.1")
        self.assertEqual(read(os.path.join(self.server_root, "temp", "velmora_pull.exe")),
                         b"MZ new updater")
        base = "ftp://127.0.0.1:%d/" % self.port
        for name in ("tarvion/tarvion.zip", "tarvion/tarvion.zip.minisig",
                     "temp/velmora_pull.exe", "temp/velmora_pull.exe.minisig"):
            self.assertIn("publish: uploaded " + base + name + " (", run.stdout)
        self.assertNotIn(PASSWORD, run.stdout + run.stderr)
        # Nothing of the run is left on the vendor's side.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("velmora-publish")], [])

    def test_password_from_the_prompt_and_a_second_version_replaces_the_first(self):
        first = self.publish(self.app, "--key", self.path("a.key"), "--archive-password", "417",
                             password=None, stdin=(PASSWORD + "\n").encode())
        self.assertEqual(first.returncode, 0, first)
        write(os.path.join(self.app, "tarvion.exe"), b"MZ version 3")
        second = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 3",
                              "--archive-password", "417", password=None,
                              stdin=(PASSWORD + "\n").encode())
        self.assertEqual(second.returncode, 0, second)
        served = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        self.assertEqual(sorted(tree(self.server_root)),
                         ["tarvion/tarvion.zip", "tarvion/tarvion.zip.minisig"])
        self.assert_unpacks_to_app(served, "417")
        self.assert_verifies(served, "a", "tarvion 3")

    def test_build_settings_give_password_and_check_the_key(self):
        build = self.path("build")
        os.makedirs(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("UPDATER_ARCHIVE_PASSWORD:STRING=905\n")
            f.write("UPDATER_SIGNING_KEY:STRING=%s\n" % self.key_line("a"))

        wrong = self.publish(self.app, "--key", self.path("b.key"), "--build", build)
        self.assertNotEqual(wrong.returncode, 0, wrong)
        self.assertIn("does not verify with the build's key (UPDATER_SIGNING_KEY)", wrong.stderr)
        self.assertEqual(tree(self.server_root), {})

        right = self.publish(self.app, "--key", self.path("a.key"), "--build", build)
        self.assertEqual(right.returncode, 0, right)
        self.assert_unpacks_to_app(os.path.join(self.server_root, "tarvion", "tarvion.zip"),
                                   "905")

    def test_refusals_leave_the_server_as_it_was(self):
        cases = [
            ("wrong password", [self.app, "--key", self.path("a.key"),
                                "--archive-password", "417"], "wrong",
             "the upload to ftp://127.0.0.1:%d/tarvion/ failed" % self.port),
            ("no application folder", [self.path("missing"), "--key", self.path("a.key"),
                                       "--archive-password", "417"], PASSWORD,
             "is not a folder"),
            ("folder without the application", [self.path(), "--key", self.path("a.key"),
                                                "--archive-password", "417"], PASSWORD,
             "has neither tarvion.exe nor _internal at its top"),
            ("archive password not three digits", [self.app, "--key", self.path("a.key"),
                                                   "--archive-password", "41"], PASSWORD,
             "the archive password must be three digits"),
        ]
        for name, args, password, message in cases:
            with self.subTest(name):
                run = self.publish(*args, password=password)
                self.assertNotEqual(run.returncode, 0, run)
                self.assertIn(message, run.stderr)
                self.assertEqual(tree(self.server_root), {})


if __name__ == "__main__":
    unittest.main()
