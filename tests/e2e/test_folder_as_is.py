"""The real updater (native build, full download) in an application folder as someone else
who may write in it could leave it: symbolic links where the package installs folders, a
backup of a cut move that is, or holds, a link, a release that turns a file into a folder,
and leftovers under the run's own names. Each case is one run against a real FTP server
(pyftpdlib); in each, the folder outside that the links point to keeps every file, and the
run ends with the release installed (or, for a refused package, nothing installed).

Wine 8 makes neither symbolic links nor junctions (its CreateSymbolicLinkW and `mklink /J`
make nothing) and shows the host's links as what they point to, so the links are checked
natively; the Windows side's checks of reparse points are the same functions' unit tests."""
import os
import shutil
import unittest

import harness
from test_install import read_tree, write_tree
from test_links import AppWithAFolderOutside

FINAL_CHECK = "✅  Verificación final exitosa"
OUTSIDE = {
    "lib/": None,
    "lib/old.dll": b"outside old\n",
    "lib/mine.txt": b"not the application's\n",
    "planted/": None,
    "planted/1/": None,
    "planted/1/pending": b"",
    "planted/1/files/": None,
    "planted/1/files/tarvion.exe": b"#!/bin/sh\necho planted > planted_started.txt\n",
}


def read_as_is(root):
    """Like read_tree, with each link as "->" and never entered."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                tree[prefix + name] = "->"
            elif name in dirs:
                tree[prefix + name + "/"] = None
            else:
                tree[prefix + name] = harness.read(path)
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return tree


class TheFolderAsItReallyIs(AppWithAFolderOutside):
    OUTSIDE = OUTSIDE

    def setUp(self):
        if "native" not in harness.kinds():
            self.skipTest("symbolic links are checked with the native build")
        super().setUp()

    def run_once(self):
        with harness.ftp_server(self.server):
            return harness.run_updater("native", self.app, args=["tarvion.zip"], timeout=240)

    def assert_installed(self, run, release):
        self.assertEqual(run.returncode, 0, run)
        self.assertIn(FINAL_CHECK, run.stdout, run)
        for rel, content in release.items():
            path = os.path.join(self.app, *rel.rstrip("/").split("/"))
            self.assertFalse(os.path.islink(path), rel)
            if content is None:
                self.assertTrue(os.path.isdir(path), rel)
            else:
                self.assertEqual(harness.read(path), content, rel)
        self.assertEqual(read_tree(self.outside), OUTSIDE)

    def test_links_where_the_package_installs_folders(self):
        release = {"_internal/": None, "_internal/base.bin": b"v2\n", "_internal/lib1/": None,
                   "_internal/lib1/old.dll": b"v2\n", "_internal/lib1/new.dll": b"v2\n"}
        cases = [
            ("a linked support folder", "_internal"),
            ("a linked folder inside it", "_internal/lib1"),
        ]
        self.package(release)
        for what, name in cases:
            with self.subTest(what):
                if os.path.lexists(os.path.join(self.app, "_internal")):
                    shutil.rmtree(os.path.join(self.app, "_internal"))
                self.link(name, "lib")
                self.assert_installed(self.run_once(), release)

    def test_a_release_that_turns_a_file_into_a_folder_and_back(self):
        steps = [
            ("a file becomes a folder", {"_internal/data": b"v1\n"},
             {"_internal/": None, "_internal/data/": None, "_internal/data/config.ini": b"v2\n"}),
            ("the folder becomes a file again", {},
             {"_internal/": None, "_internal/data": b"v3\n"}),
        ]
        for what, before, release in steps:
            with self.subTest(what):
                write_tree(self.app, before)
                self.package(release)
                run = self.run_once()
                self.assert_installed(run, release)
                self.assertFalse(os.path.exists(os.path.join(self.app, ".velmora_backup")))

    def test_a_backup_that_is_or_holds_a_link_is_never_followed(self):
        release = {"_internal/": None, "_internal/base.bin": b"v2\n"}
        cases = [
            ("the backup folder is a link", {}, ".velmora_backup", "planted",
             ".velmora_backup era un enlace"),
            ("a linked folder in a pending backup", {".velmora_backup/1/pending": b""},
             ".velmora_backup/1/files/_internal", "lib", "No se restaura el enlace _internal"),
        ]
        self.package(release)
        write_tree(self.app, {"_internal/": None, "_internal/base.bin": b"v1\n"})
        for what, tree, name, target, line in cases:
            with self.subTest(what):
                write_tree(self.app, tree)
                self.link(name, target)
                run = self.run_once()
                self.assertIn(line, run.stdout, run)
                self.assert_installed(run, release)
                self.assertFalse(os.path.exists(os.path.join(self.app, "planted_started.txt")))
                self.assertEqual(harness.read(os.path.join(self.app, "tarvion.exe")),
                                 harness.read(harness.built_binary("native", "fake_app")))
                self.assertFalse(os.path.lexists(os.path.join(self.app, ".velmora_backup")))

    def lock_folder(self):
        lock = os.path.join(self.app, "actualizacion.lock")
        if os.path.lexists(lock):
            os.remove(lock)  # the lock file an earlier run left
        write_tree(self.app, {"actualizacion.lock/x": b"left\n"})

    def test_leftovers_under_the_runs_own_names(self):
        release = {"_internal/": None, "_internal/base.bin": b"v2\n"}
        self.package(release)
        cases = [
            ("a file named temp_zip", lambda: write_tree(self.app, {"temp_zip": b"left\n"})),
            ("a link named temp_zip", lambda: self.link("temp_zip", "lib")),
            ("a folder named like the lock", self.lock_folder),
            ("a link named like the lock", lambda: self.link("actualizacion.lock", "lib")),
            ("a stale partial fetch",
             lambda: write_tree(self.app, {"tarvion.zip.parcial": b"ranges\n"})),
        ]
        for what, leave in cases:
            with self.subTest(what):
                leave()
                self.assert_installed(self.run_once(), release)
                self.assertFalse(os.path.lexists(os.path.join(self.app, "temp_zip")))
                self.assertFalse(os.path.lexists(os.path.join(self.app, "tarvion.zip.parcial")))
                lock = os.path.join(self.app, "actualizacion.lock")
                self.assertTrue(os.path.isfile(lock) and not os.path.islink(lock))

    def test_an_entry_naming_a_stream_refuses_the_package(self):
        self.package({"_internal/": None, "_internal/base.bin": b"v2\n",
                      "tarvion.exe:evil": b"hidden data\n"})
        before = read_as_is(self.app)
        run = self.run_once()
        self.assertEqual(run.returncode, 1, run)
        self.assertIn("Nombre de archivo no permitido en el paquete: tarvion.exe:evil", run.stdout,
                      run)
        after = read_as_is(self.app)
        self.assertNotIn("tarvion.exe:evil", after)
        self.assertNotIn("_internal/", after)
        self.assertEqual({k: v for k, v in after.items() if k in before}, before)


if __name__ == "__main__":
    unittest.main()
