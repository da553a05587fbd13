"""scripts/publish against a real FTP server (pyftpdlib) with an account that may write: the
package lands where the updaters look for it, AES-256 with the archive password, signed by
the vendor's key with the time of signing and the vendor's comment, with its signed manifest
beside it (read back with the updater's own reader); a new updater lands in
temp/; bad credentials, a key other than the build's and a password on the command line
stop it with a clear message, and an upload failing part-way leaves the previous release
as it was."""
import hashlib
import logging
import os
import re
import shutil
import time
import subprocess
import threading
import unittest
import zipfile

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

        Handler.authorizer = self.authorizer = authorizer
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
        """password: handed over in VELMORA_PUBLISH_PASSWORD; None: on standard input."""
        cmd = [PUBLISH, "--server", "127.0.0.1", "--port", str(self.port), "--user", USER]
        cmd += list(args)
        env = dict(os.environ, TMPDIR=self.tmp)
        env.pop("VELMORA_PUBLISH_PASSWORD", None)
        if password is not None:
            env["VELMORA_PUBLISH_PASSWORD"] = password
        p = subprocess.run(cmd, input=stdin if stdin is not None else b"", capture_output=True,
                           timeout=120, cwd=self.tmp, env=env)
        return harness.Run(p.returncode, p.stdout.decode("utf-8", "replace"),
                           p.stderr.decode("utf-8", "replace"))

    def assert_verifies(self, path, key, comment):
        """Signed with the key, at about now, the vendor's comment kept after the time."""
        p = subprocess.run(["minisign", "-V", "-p", self.path(key + ".pub"), "-m", path],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        signed = re.search(r"^Trusted comment: timestamp:(\d+)\t(.*)$", p.stdout, re.M)
        self.assertIsNotNone(signed, p.stdout)
        self.assertLess(abs(int(signed.group(1)) - time.time()), 600, p.stdout)
        self.assertEqual(signed.group(2), comment)

    def assert_unpacks_to_app(self, package, password):
        listing = subprocess.run(["7zz", "l", "-slt", "-p" + password, package],
                                 capture_output=True, text=True, check=True).stdout
        self.assertIn("Method = AES-256", listing)
        out = self.path("unpacked")
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run(["7zz", "x", "-p" + password, "-o" + out, package], check=True,
                       capture_output=True)
        self.assertEqual(tree(out), tree(self.app))

    def assert_manifest_describes(self, package, comment):
        """The manifest beside the package is signed like it, is read by the updater's own
        reader, and lists exactly the package's entries with the released files' sizes and
        BLAKE2b-256, bound to the package by its size and BLAKE2b-512."""
        manifest = package + ".manifest"
        self.assert_verifies(manifest, "a", comment)
        helper = os.path.join(harness.BUILD_NATIVE, "velmora_manifest")
        p = subprocess.run([helper, "check", manifest], capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, read(manifest))  # read as written, nothing dropped

        lines = read(manifest).decode("utf-8").splitlines()
        data = read(package)
        self.assertEqual(lines[0], "velmora-manifest 1")
        self.assertEqual(lines[1], "package %d %s" % (
            len(data), hashlib.blake2b(data, digest_size=64).hexdigest()))
        expected = []
        for entry in zipfile.ZipFile(package).infolist():
            if entry.is_dir():
                expected.append("folder " + entry.filename[:-1])
            else:
                content = read(os.path.join(self.app, entry.filename))
                expected.append("file %d %s %s" % (
                    len(content), hashlib.blake2b(content, digest_size=32).hexdigest(),
                    entry.filename))
        self.assertEqual(lines[2:], expected)
        self.assertIn("file 17 ", "\n".join(lines))  # _internal/data/config.json is there

    def test_package_and_updater_land_where_updaters_look(self):
        updater = self.path("new", "velmora_pull.exe")
        write(updater, b"MZ new updater")
        run = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 2.1",
                           "--archive-password", "417", "--updater", updater)
        self.assertEqual(run.returncode, 0, run)

        served = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        self.assertEqual(sorted(tree(self.server_root)), [
            "tarvion/tarvion.zip", "tarvion/tarvion.zip.manifest",
            "tarvion/tarvion.zip.manifest.minisig", "tarvion/tarvion.zip.minisig",
            "temp/velmora_pull.exe", "temp/velmora_pull.exe.minisig"])
        self.assert_unpacks_to_app(served, "417")
        self.assert_verifies(served, "a", "tarvion 2.1")
        self.assert_manifest_describes(served, "tarvion 2.1")
        self.assert_verifies(os.path.join(self.server_root, "temp", "velmora_pull.exe"), "a",
                             "tarvion 2.1")
        self.assertEqual(read(os.path.join(self.server_root, "temp", "velmora_pull.exe")),
                         b"MZ new updater")
        base = "ftp://127.0.0.1:%d/" % self.port
        for name in ("tarvion/tarvion.zip", "tarvion/tarvion.zip.minisig",
                     "tarvion/tarvion.zip.manifest", "tarvion/tarvion.zip.manifest.minisig",
                     "temp/velmora_pull.exe", "temp/velmora_pull.exe.minisig"):
            self.assertIn("publish: uploaded " + base + name + " (", run.stdout)
        self.assertNotIn(PASSWORD, run.stdout + run.stderr)
        # Nothing of the run is left on the vendor's side.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("velmora-publish")], [])

    def publish_local(self, *args):
        """scripts/publish with no FTP server: no user, no password, nothing on stdin."""
        env = dict(os.environ, TMPDIR=self.tmp)
        env.pop("VELMORA_PUBLISH_PASSWORD", None)
        p = subprocess.run([PUBLISH, *args], input=b"", capture_output=True, timeout=120,
                           cwd=self.tmp, env=env)
        return harness.Run(p.returncode, p.stdout.decode("utf-8", "replace"),
                           p.stderr.decode("utf-8", "replace"))

    def test_out_lays_the_release_out_as_a_source(self):
        updater = self.path("new", "velmora_pull.exe")
        write(updater, b"MZ new updater")
        out = self.path("cdn", "releases")
        common = [self.app, "--key", self.path("a.key"), "--archive-password", "417",
                  "--updater", updater, "--out", out]
        run = self.publish_local(*common, "--comment", "tarvion 2.1")
        self.assertEqual(run.returncode, 0, run)
        layout = ["tarvion/tarvion.zip", "tarvion/tarvion.zip.manifest",
                  "tarvion/tarvion.zip.manifest.minisig", "tarvion/tarvion.zip.minisig",
                  "temp/velmora_pull.exe", "temp/velmora_pull.exe.minisig"]
        self.assertEqual(sorted(tree(out)), layout)
        package = os.path.join(out, "tarvion", "tarvion.zip")
        self.assert_unpacks_to_app(package, "417")
        self.assert_verifies(package, "a", "tarvion 2.1")
        self.assert_manifest_describes(package, "tarvion 2.1")
        for name in layout:
            self.assertIn("publish: wrote %s/%s (" % (out, name), run.stdout)

        # The next release replaces this one whole, with nothing of the writing left; with
        # --server too, the FTP server gets the same files.
        write(os.path.join(self.app, "tarvion.exe"), b"MZ version 3")
        run = self.publish(*common, "--comment", "tarvion 3")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(sorted(tree(out)), layout)
        self.assert_verifies(package, "a", "tarvion 3")
        self.assertEqual(tree(out), tree(self.server_root))

    def test_out_names_the_application_in_lower_case(self):
        # The updaters ask a web server, which tells letter cases apart, for the lower-case
        # names; the FTP server keeps the vendor's spelling, found there by its listing.
        os.rename(os.path.join(self.app, "tarvion.exe"), os.path.join(self.app, "Tarvion.exe"))
        out = self.path("cdn")
        run = self.publish(self.app, "--app", "Tarvion", "--key", self.path("a.key"),
                           "--archive-password", "417", "--out", out)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(sorted(tree(out)), [
            "tarvion/tarvion.zip", "tarvion/tarvion.zip.manifest",
            "tarvion/tarvion.zip.manifest.minisig", "tarvion/tarvion.zip.minisig"])
        self.assertIn("Tarvion/tarvion.zip", sorted(tree(self.server_root)))

    def test_out_refusals_write_nothing(self):
        blocker = self.path("a-file")
        write(blocker, b"not a folder")
        for args, message in (
                ([self.app, "--archive-password", "417"], "--server or --out is required"),
                ([self.app, "--archive-password", "417", "--out", blocker],
                 "--out: %s is not a folder that can be written" % blocker)):
            with self.subTest(args=args):
                run = self.publish_local("--key", self.path("a.key"), *args)
                self.assertNotEqual(run.returncode, 0, run)
                self.assertIn(message, run.stderr)
                self.assertEqual(read(blocker), b"not a folder")

    def test_rollout_stages_the_package_and_its_manifest(self):
        updater = self.path("new", "velmora_pull.exe")
        write(updater, b"MZ new updater")
        run = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 2.1",
                           "--archive-password", "417", "--updater", updater,
                           "--rollout", "024")
        self.assertEqual(run.returncode, 0, run)
        served = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        self.assert_verifies(served, "a", "rollout:24\ttarvion 2.1")
        self.assert_manifest_describes(served, "rollout:24\ttarvion 2.1")
        # The updater's own copy is not a release in stages.
        self.assert_verifies(os.path.join(self.server_root, "temp", "velmora_pull.exe"), "a",
                             "tarvion 2.1")

    def test_password_from_the_prompt_and_a_second_version_replaces_the_first(self):
        first = self.publish(self.app, "--key", self.path("a.key"), "--archive-password", "417",
                             password=None, stdin=(PASSWORD + "\n").encode())
        self.assertEqual(first.returncode, 0, first)
        # Without --comment the file's name says what was signed.
        self.assert_verifies(os.path.join(self.server_root, "tarvion", "tarvion.zip"), "a",
                             "tarvion.zip")
        write(os.path.join(self.app, "tarvion.exe"), b"MZ version 3")
        second = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 3",
                              "--archive-password", "417", password=None,
                              stdin=(PASSWORD + "\n").encode())
        self.assertEqual(second.returncode, 0, second)
        served = os.path.join(self.server_root, "tarvion", "tarvion.zip")
        self.assertEqual(sorted(tree(self.server_root)),
                         ["tarvion/tarvion.zip", "tarvion/tarvion.zip.manifest",
                          "tarvion/tarvion.zip.manifest.minisig", "tarvion/tarvion.zip.minisig"])
        self.assert_unpacks_to_app(served, "417")
        self.assert_verifies(served, "a", "tarvion 3")
        self.assert_manifest_describes(served, "tarvion 3")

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
             "the upload to ftp://127.0.0.1:%d/ failed" % self.port),
            ("no application folder", [self.path("missing"), "--key", self.path("a.key"),
                                       "--archive-password", "417"], PASSWORD,
             "is not a folder"),
            ("folder without the application", [self.path(), "--key", self.path("a.key"),
                                                "--archive-password", "417"], PASSWORD,
             "has neither tarvion.exe nor _internal at its top"),
            ("archive password not three digits", [self.app, "--key", self.path("a.key"),
                                                   "--archive-password", "41"], PASSWORD,
             "the archive password must be three digits"),
            # ps would show it to every user of the machine.
            ("password on the command line", [self.app, "--key", self.path("a.key"),
                                              "--archive-password", "417",
                                              "--password", PASSWORD], PASSWORD,
             "--password is no longer taken"),
            ("comment of two lines", [self.app, "--key", self.path("a.key"),
                                      "--archive-password", "417", "--comment", "a\nb"],
             PASSWORD, "--comment must be one line of text"),
            ("missing key", [self.app, "--key", self.path("none.key"),
                             "--archive-password", "417"], PASSWORD, "is not a file"),
        ]
        # A count of hours the updaters would not read as one would release to everyone at
        # once; so would a comment that holds a field of its own.
        for hours in ("a day", "-1", "8761", "1.5", ""):
            cases.append(("--rollout " + hours, [self.app, "--key", self.path("a.key"),
                                                 "--archive-password", "417",
                                                 "--rollout", hours], PASSWORD,
                          "--rollout must be a whole number of hours from 0 to 8760"))
        for comment in ("tarvion 2 rollout:1", "timestamp:1 tarvion"):
            cases.append(("comment " + comment, [self.app, "--key", self.path("a.key"),
                                                 "--archive-password", "417",
                                                 "--comment", comment], PASSWORD,
                          "--comment must not hold"))
        for name, args, password, message in cases:
            with self.subTest(name):
                run = self.publish(*args, password=password)
                self.assertNotEqual(run.returncode, 0, run)
                self.assertIn(message, run.stderr)
                self.assertEqual(tree(self.server_root), {})

    def test_names_the_updaters_would_refuse_stop_it_before_the_upload(self):
        # Both are fine on Linux; on Windows the first is one file and the second a stream
        # of "a".
        for name, files, message in (
                ("one file in two letter cases", ["_internal/Lib.dll", "_internal/lib.DLL"],
                 "twice, as Windows sees names"),
                ("a colon", ["_internal/a:b"], "which Windows refuses")):
            with self.subTest(name):
                app = self.path("odd", name)
                write(os.path.join(app, "tarvion.exe"), b"MZ")
                for f in files:
                    write(os.path.join(app, *f.split("/")), b"x")
                run = self.publish(app, "--key", self.path("a.key"), "--archive-password", "417")
                self.assertNotEqual(run.returncode, 0, run)
                self.assertIn(message, run.stderr)
                self.assertEqual(tree(self.server_root), {})

    def test_password_only_from_a_pipe_or_the_environment(self):
        # A last line without its line end counts; with the variable set, standard input
        # is not read at all.
        for name, password, stdin in (("pipe", None, PASSWORD.encode()),
                                      ("environment", PASSWORD, b"not the password\n")):
            with self.subTest(name):
                run = self.publish(self.app, "--key", self.path("a.key"),
                                   "--archive-password", "417", password=password, stdin=stdin)
                self.assertEqual(run.returncode, 0, run)
        none = self.publish(self.app, "--key", self.path("a.key"), "--archive-password", "417",
                            password=None, stdin=b"")
        self.assertNotEqual(none.returncode, 0, none)
        self.assertIn("no password on standard input", none.stderr)

    def test_a_failure_part_way_leaves_the_previous_release_whole(self):
        updater = self.path("new", "velmora pull.exe")  # a space: curl needs it encoded
        write(updater, b"MZ updater 1")
        first = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 2.1",
                             "--archive-password", "417", "--updater", updater)
        self.assertEqual(first.returncode, 0, first)
        self.assertEqual(read(os.path.join(self.server_root, "temp", "velmora pull.exe")),
                         b"MZ updater 1")
        before = tree(self.server_root)

        # The package's files go up, then the updater's folder refuses writing.
        self.authorizer.override_perm(
            USER, os.path.join(self.server_root, "temp"), "elr", recursive=True)
        write(os.path.join(self.app, "tarvion.exe"), b"MZ version 3")
        write(updater, b"MZ updater 2")
        run = self.publish(self.app, "--key", self.path("a.key"), "--comment", "tarvion 3",
                           "--archive-password", "417", "--updater", updater)
        self.assertNotEqual(run.returncode, 0, run)
        self.assertIn("the release on the server is as it was", run.stderr)
        self.assertEqual(tree(self.server_root), before)
        self.assertNotIn("publish: uploaded", run.stdout)


if __name__ == "__main__":
    unittest.main()
