"""The real updater, natively and under Wine, on packages whose entries Windows treats in its
own way: an entry named like a device (`_internal/NUL`, `aux.txt`) refuses the whole package,
as a damaged one does, and an entry path of 400 characters installs in a deep folder (the
Windows build hands such paths to the system in their long form)."""
import os
import unittest

import harness
from harness import read

from harness import pack


class PackageEntries(harness.E2ETestCase):
    def test_device_name_refuses_the_package(self):
        src = self.path("package")
        for rel, data in (("tarvion.exe", b"new launcher\n"), ("_internal/ok.txt", b"new\n"),
                          ("_internal/NUL", b"meant for a file\n"), ("aux.txt", b"aux\n")):
            harness.write(os.path.join(src, rel), data)
        server = self.path("server")
        pack(src, os.path.join(server, "tarvion", "tarvion.zip"))
        refusal = ("No se pudo descomprimir el archivo. Último error: Nombre de archivo no "
                   "permitido en el paquete: _internal/NUL")
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                app = self.path(kind, "app")
                harness.install_updater(kind, app)
                exe = harness.install_fake_app(kind, app, "tarvion")
                harness.write(os.path.join(app, "_internal", "ok.txt"), b"old\n")
                with harness.ftp_server(server):
                    run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=300)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.stdout.count(
                    "❌ Error en descompresión: Nombre de archivo no permitido en el paquete: "
                    "_internal/NUL\n"), 3, run)
                record = harness.wait_for_file(os.path.join(app, "launched.txt"))
                self.assertEqual(record, "[-no]\n[" + refusal + "]\nend\n", run)
                # Nothing installed, the postponement marker written, nothing left over.
                self.assertEqual(read(os.path.join(app, "_internal", "ok.txt")), b"old\n")
                self.assertEqual(read(exe), read(harness.built_binary(kind, "fake_app")))
                self.assertEqual(sorted(os.listdir(os.path.join(app, "_internal"))), ["ok.txt"])
                self.assertFalse(os.path.exists(os.path.join(app, "aux.txt")))
                self.assertTrue(os.path.exists(os.path.join(app, "posponer.update")))
                for gone in ("tarvion.zip", "temp_zip"):
                    self.assertFalse(os.path.exists(os.path.join(app, gone)), gone)

    def test_entry_path_of_400_characters_installs_in_a_deep_folder(self):
        # 400 characters below the application folder, in components Linux accepts.
        parts = ["_internal"] + ["paquete_%02d_" % i + "p" * 38 for i in range(7)]
        deep_rel = "/".join(parts) + "/"
        deep_rel += "m" * (400 - len(deep_rel) - len(".pyc")) + ".pyc"
        self.assertEqual(len(deep_rel), 400)
        content = b"deep module\n" * 100
        src = self.path("package")
        harness.write(os.path.join(src, deep_rel), content)
        harness.write(os.path.join(src, "_internal", "base.txt"), b"base\n")
        server = self.path("server")
        pack(src, os.path.join(server, "tarvion", "tarvion.zip"))
        for kind in harness.kinds():
            with self.subTest(kind=kind):
                # The application folder alone takes about 150 characters.
                app = self.path(kind, "Clientes y proveedores", "Aplicaciones de gestion 2024",
                                "Sucursal central de la empresa", "Departamento de ventas",
                                "tarvion", "app")
                self.assertGreater(len(app), 140)
                harness.install_updater(kind, app)
                harness.install_fake_app(kind, app, "tarvion")
                with harness.ftp_server(server):
                    run = harness.run_updater(kind, app, args=["tarvion.zip"], timeout=300)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("✅  Se movieron 2 archivos/directorios al raíz exitosamente\n",
                              run.stdout, run)
                self.assertEqual(read(os.path.join(app, deep_rel)), content)
                self.assertEqual(harness.wait_for_file(os.path.join(app, "launched.txt")),
                                 "end\n", run)
                for gone in ("tarvion.zip", "temp_zip", ".velmora_backup"):
                    self.assertFalse(os.path.exists(os.path.join(app, gone)), gone)


if __name__ == "__main__":
    unittest.main()
