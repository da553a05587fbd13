"""The real updater binary, natively and under Wine, installs a package from a real FTP
server (pyftpdlib) over an older copy of the application: the files of the package replace
the old ones byte for byte (a read-only one too), files the package lacks stay, folders
merge, the archive and the staging folder are gone, and the application starts with the
error flag clear.

The updater is the shipped one, with its waits (release 2 s, settle 10 s, pause 1 s), so each
run lasts about 13 s: one run per binary, the transcript users see."""
import os
import stat
import subprocess
import time
import unittest

import harness

# The archive password of the default build (UPDATER_ARCHIVE_PASSWORD); other tests import it.
ARCHIVE_PASSWORD = harness.ARCHIVE_PASSWORD


def read_tree(root):
    """{relative path with "/": bytes, or None for a folder}."""
    tree = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        for d in dirs:
            tree[prefix + d + "/"] = None
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                tree[prefix + f] = fh.read()
    return tree


def write_tree(root, tree):
    for rel, content in tree.items():
        path = os.path.join(root, rel)
        if content is None:
            os.makedirs(path, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def make_read_only(kind, path):
    if kind == "wine":
        subprocess.run(["wine", "cmd", "/c", "attrib", "+r", harness.to_windows_path(path)],
                       env=harness.wine_env(), check=True, capture_output=True, timeout=120)
    os.chmod(path, stat.S_IRUSR | stat.S_IRGRP | stat.S_IROTH)


class InstallFromRealServer(harness.E2ETestCase):
    def package_tree(self, kind):
        tree = {
            "_internal/": None,
            "_internal/base_library.bin": os.urandom(300 * 1024),
            "_internal/readonly.dat": b"new content of a file that was read-only\n",
            "_internal/data/": None,
            "_internal/data/deep/": None,
            "_internal/data/deep/config.json": b'{"version": "2.0"}\n',
            "docs/": None,
            "docs/readme.txt": "Versión 2.0 — ñandú\n".encode() * 200,
            "empty/": None,
        }
        if kind == "wine":
            # Under Wine the launcher itself is replaced, by the stand-in application that
            # records how it was started. (Natively an extracted file gets no execute bit,
            # so there the installed stand-in stays.)
            with open(harness.built_binary(kind, "fake_app"), "rb") as f:
                tree["tarvion.exe"] = f.read()
        return tree

    def test_package_installed_over_older_version(self):
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                self.install_and_check(kind)

    def install_and_check(self, kind):
        package = self.package_tree(kind)
        src = self.path(kind, "package")
        write_tree(src, package)
        server = self.path(kind, "server")
        os.makedirs(os.path.join(server, "tarvion"))
        harness.pack(src, os.path.join(server, "tarvion", "tarvion.zip"))

        app = self.path(kind, "app")
        harness.install_updater(kind, app, waits="shipped")
        old = {
            "_internal/": None,
            "_internal/base_library.bin": b"old library\n",
            "_internal/readonly.dat": b"old read-only content\n",
            "_internal/old_only.txt": b"a file the new version lacks\n",
            "docs/": None,
            "docs/old.txt": b"old docs\n",
            "user_settings.ini": b"[user]\nkept=1\n",
        }
        write_tree(app, old)
        if kind == "wine":
            with open(os.path.join(app, "tarvion.exe"), "wb") as f:
                f.write(b"old launcher\n")
            make_read_only(kind, os.path.join(app, "tarvion.exe"))
        else:
            harness.install_fake_app(kind, app, "tarvion")
        make_read_only(kind, os.path.join(app, "_internal", "readonly.dat"))
        before = read_tree(app)

        with harness.ftp_server(server):
            started = time.monotonic()
            run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=240)
            elapsed = time.monotonic() - started
        print("\n[%s] install run took %.1f s" % (kind, elapsed))

        self.assertEqual(run.returncode, 0, run)
        files = sum(1 for rel, content in package.items() if content is not None)
        out = run.stdout
        expected_in_order = [
            "Esperando a que el archivo se libere completamente...\n",
            "\n🔧 Iniciando nueva estrategia de descompresión segura para: tarvion.zip\n",
            "📁 Se encontraron %d archivos/directorios descomprimidos\n"
            % len({rel.split("/")[0] for rel in package}),
            "✅  Permisos de escritura verificados\n",
            "✅  Se movieron %d archivos/directorios al raíz exitosamente\n" % files,
            "✅  Archivo ZIP eliminado: tarvion.zip\n",
            "✅  Verificación final exitosa - Archivos principales encontrados\n",
            "🚀 Ejecutando: ",
        ]
        at = 0
        for line in expected_in_order:
            found = out.find(line, at)
            self.assertNotEqual(found, -1, "%r missing or out of order\n%r" % (line, run))
            at = found + len(line)
        for failure in ("❌", "⚠️", "Error", "No se pudo"):
            self.assertNotIn(failure, out + run.stderr, run)

        record = harness.wait_for_file(os.path.join(app, "launched.txt"))
        self.assertEqual(record, "end\n", run)  # started with the error flag clear

        expected = dict(before)
        expected.update(package)
        after = read_tree(app)
        # The run's lock stays in the folder, let go, and so does its log.
        self.assertEqual(after.pop("actualizacion.lock", None), b"")
        self.assertIn("🏁 Resultado: actualización instalada; la aplicación se inició en modo "
                      "normal; estado de salida 0\n",
                      after.pop("actualizacion.log", b"").decode("utf-8"))
        for name in ("launched.txt", "_internal.hidden-mark", ".standins/", ".standins/cmd",
                     ".standins/attrib"):
            after.pop(name, None)
        self.assertEqual(sorted(after), sorted(expected))
        for rel, content in expected.items():
            self.assertTrue(after[rel] == content, "%s differs" % rel)
        for gone in ("tarvion.zip", "temp_zip", ".velmora_backup", "test_permisos.txt"):
            self.assertFalse(os.path.exists(os.path.join(app, gone)), gone)
        self.assertTrue(harness.is_hidden(kind, os.path.join(app, "_internal")))


if __name__ == "__main__":
    unittest.main()
