#include "install/move.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace install {

using test_env::Tree;

namespace {

const std::string kHeader =
    "\n🚚 Iniciando movimiento de archivos al raíz...\n"
    "\n🚀 INICIANDO ESTRATEGIA DE MOVIMIENTO SEGURO...\n"
    "\n🔍 Verificando permisos necesarios...\n";
const std::string kProbeOk = "✅  Permisos de escritura verificados\n";

const std::string kAccessDeniedAdvice =
    "\n💡  SOLUCIONES POSIBLES:\n"
    "   1.  Ejecutar como administrador\n"
    "   2.  Desactivar antivirus temporalmente\n"
    "   3.  Revisar permisos de la carpeta\n"
    "   4.  Cerrar programas que usen archivos\n";

// The working folder without the staging folder: what a failed move must leave behind.
Tree installed_part(Tree tree) {
  std::erase_if(tree, [](const auto& item) { return item.first.starts_with("temp_zip/"); });
  return tree;
}

// The name the move meets last among the staging folder's top-level "f*" files: the walk
// follows the listing order, so a conflict placed there comes after most other files.
std::string last_listed_file(const std::string& folder) {
  std::string last;
  auto names = platform::list_dir(folder).value();
  for (const auto& name : names) {
    if (name.value().starts_with("f")) last = *name;
  }
  return last;
}

// Twenty files old and new, plus new folders, so that a failure on the last file comes
// after the move has replaced, added and created plenty.
void make_many(Tree& installed, Tree& package) {
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i) + ".dat";
    installed[name] = "old " + name;
    package["temp_zip/" + name] = "new " + name;
  }
  installed["_internal/"] = "";
  installed["_internal/lib.dll"] = "old lib";
  package["temp_zip/_internal/lib.dll"] = "new lib";
  package["temp_zip/_internal/added/deep/x.txt"] = "added";
  package["temp_zip/brand_new/y.txt"] = "added";
  package["temp_zip/brand_new/empty/"] = "";
}

}  // namespace

TEST(MoveTest, ReplacesFilesMergesFoldersAndKeepsTheRest) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {
                               {"tarvion.exe", "old exe"},
                               {"_internal/base.bin", "old base"},
                               {"_internal/keep.txt", "kept"},
                               {"notes.txt", "user notes"},
                               {"test_permisos.txt", "stale probe"},
                               {"temp_zip/tarvion.exe", "new exe"},
                               {"temp_zip/_internal/base.bin", "new base"},
                               {"temp_zip/_internal/data/config.json", "cfg"},
                               {"temp_zip/docs/readme.txt", "readme"},
                               {"temp_zip/empty/", ""},
                           });
  ASSERT_TRUE(platform::set_read_only("tarvion.exe", true));  // replaced like any other
  test_env::Transcript transcript;
  run::RunContext ctx;
  ctx.set_pending_failure("Error al cerrar la conexion FTP: x");

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  EXPECT_TRUE(outcome.has_value());
  // Files at every depth are counted; folders are not.
  EXPECT_EQ(transcript.all(),
            kHeader + kProbeOk + "✅  Se movieron 4 archivos/directorios al raíz exitosamente\n");
  EXPECT_EQ(test_env::read_tree("."), (Tree{
                                          {"tarvion.exe", "new exe"},
                                          {"_internal/", ""},
                                          {"_internal/base.bin", "new base"},
                                          {"_internal/keep.txt", "kept"},
                                          {"_internal/data/", ""},
                                          {"_internal/data/config.json", "cfg"},
                                          {"docs/", ""},
                                          {"docs/readme.txt", "readme"},
                                          {"empty/", ""},
                                          {"notes.txt", "user notes"},
                                      }));
  // A pending failure from before is left alone.
  EXPECT_EQ(ctx.pending_failure.value_or(""), "Error al cerrar la conexion FTP: x");
}

// A package packed from an installed folder carries the updater and the run's records. The
// running updater stays as it is (only the server's checked copy replaces it), and no
// marker, lock or record comes in from elsewhere; other files of the package, and a file of
// the same name deeper down, are installed.
TEST(MoveTest, UpdatersOwnFilesInThePackageAreNotInstalled) {
  test_env::ScratchDir dir(true);
  const std::vector<std::string> own = {
      "Velmora_Pull.EXE",        "velmora_pull.tmp",        "velmora_pull.bak",
      "velmora_pull.update.bat", "posponer.update",         "firma_instalada.minisig",
      "actualizacion.lock",      "test_permisos.txt",       ".velmora_backup",
      "temp_zip"};
  Tree tree = {{"velmora_pull.exe", "running updater"},
               {"tarvion.exe", "old exe"},
               {"temp_zip/tarvion.exe", "new exe"},
               {"temp_zip/_internal/velmora_pull.exe", "a file of the application"}};
  for (const std::string& name : own) tree["temp_zip/" + name + "/x"] = "from the package";
  tree["temp_zip/Velmora_Pull.EXE"] = "vendor's copy of the updater";  // a file, not a folder
  tree.erase("temp_zip/Velmora_Pull.EXE/x");
  test_env::make_tree(".", tree);
  test_env::Transcript transcript;
  run::RunContext ctx;
  ctx.app_name = "tarvion";
  ctx.updater_file = "velmora_pull.exe";

  EXPECT_TRUE(move_into_place(ctx, run::UpdaterSettings{}).has_value());

  std::string expected_out = kHeader + kProbeOk;
  for (const std::string& name : own) {
    std::string line = "⏭️  " + name + " no se instala: es un archivo propio del actualizador\n";
    EXPECT_NE(transcript.out().find(line), std::string::npos) << line << transcript.all();
    expected_out += line;
  }
  expected_out += "✅  Se movieron 2 archivos/directorios al raíz exitosamente\n";
  EXPECT_EQ(transcript.all().size(), expected_out.size()) << transcript.all();
  EXPECT_EQ(test_env::read_tree("."), (Tree{
                                          {"velmora_pull.exe", "running updater"},
                                          {"tarvion.exe", "new exe"},
                                          {"_internal/", ""},
                                          {"_internal/velmora_pull.exe", "a file of the application"},
                                      }));
}

TEST(MoveTest, PackageOfEmptyFoldersMovesNothing) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"temp_zip/a/b/", ""}, {"temp_zip/c/", ""}});
  test_env::Transcript transcript;
  run::RunContext ctx;
  EXPECT_TRUE(move_into_place(ctx, run::UpdaterSettings{}).has_value());
  EXPECT_EQ(transcript.all(),
            kHeader + kProbeOk + "✅  Se movieron 0 archivos/directorios al raíz exitosamente\n");
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"a/", ""}, {"a/b/", ""}, {"c/", ""}}));
  EXPECT_FALSE(ctx.pending_failure.has_value());
}

TEST(MoveTest, FailedPermissionProbeAborts) {
  // A folder in the probe file's place makes the write fail even for an administrator.
  test_env::ScratchDir dir(true);
  Tree before = {
      {"test_permisos.txt/", ""}, {"temp_zip/", ""}, {"temp_zip/a.txt", "new"}, {"a.txt", "old"}};
  test_env::make_tree(".", before);
  std::string error = platform::write_file("test_permisos.txt", "x").error().text();
  test_env::Transcript transcript;
  run::RunContext ctx;
  ctx.set_pending_failure("Error al descargar el archivo: y");

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  ASSERT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::LaunchInErrorMode));
  EXPECT_EQ(outcome.error().text, "Error de permisos: " + error);
  EXPECT_EQ(transcript.all(), kHeader + "❌  Error de permisos: " + error +
                                  "\n"
                                  "⚠️  POSIBLE SOLUCIÓN:\n"
                                  "   1. Ejecutar como administrador\n"
                                  "   2. Desactivar antivirus temporalmente\n"
                                  "   3. Revisar permisos de la carpeta\n");
  EXPECT_EQ(test_env::read_tree("."), before);  // staging folder and all stay
}

TEST(MoveTest, FolderWhereAFileMustGoUndoesTheWholeMove) {
  test_env::ScratchDir dir(true);
  Tree installed, package;
  make_many(installed, package);
  test_env::make_tree(".", installed);
  test_env::make_tree(".", package);
  ASSERT_TRUE(platform::set_read_only("f3.dat", true));
  // The last file the move meets finds a folder in its way.
  std::string clash = last_listed_file("temp_zip");
  ASSERT_TRUE(platform::remove_file(clash));
  test_env::make_tree(".", {{clash + "/inner.txt", "in the way"}});
  std::string error = platform::remove_file(clash).error().text();
  Tree before = installed_part(test_env::read_tree("."));
  test_env::Transcript transcript;
  run::RunContext ctx;

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::SkipInstallation));
  std::string expected = kHeader + kProbeOk + "❌  Error al mover archivos al raíz: " + error +
                         "\n?  Directorio temporal eliminado a pesar del error: temp_zip\n";
  if (mentions_access_denied(error)) expected += kAccessDeniedAdvice;
  EXPECT_EQ(transcript.all(), expected);
  EXPECT_TRUE(ctx.pending_failure.has_value());
  EXPECT_EQ(ctx.pending_failure.value_or(""), "Error al mover archivos: " + error);
  // Every replaced file is back, every added file and folder gone, and so are the staging
  // folder and the backup.
  EXPECT_EQ(test_env::read_tree("."), before);
}

TEST(MoveTest, PackageFolderMeetingAFileUndoesTheMove) {
  test_env::ScratchDir dir(true);
  Tree installed, package;
  make_many(installed, package);
  installed["zz_docs"] = "a file, not a folder";
  package["temp_zip/zz_docs/readme.txt"] = "readme";
  test_env::make_tree(".", installed);
  test_env::make_tree(".", package);
  std::string error = platform::create_dirs("zz_docs").error().text();
  Tree before = installed_part(test_env::read_tree("."));
  test_env::Transcript transcript;
  run::RunContext ctx;

  EXPECT_TRUE(test_env::stopped_with(move_into_place(ctx, run::UpdaterSettings{}),
                                     run::Stop::Kind::SkipInstallation));
  EXPECT_EQ(ctx.pending_failure.value_or(""), "Error al mover archivos: " + error);
  EXPECT_EQ(test_env::read_tree("."), before);
}

TEST(MoveTest, MissingStagingFolder) {
  test_env::ScratchDir dir(true);
  test_env::write_file("app.txt", "old");
  std::string removal_error = platform::remove_tree("temp_zip").error().text();
  test_env::Transcript transcript;
  run::RunContext ctx;

  EXPECT_TRUE(test_env::stopped_with(move_into_place(ctx, run::UpdaterSettings{}),
                                     run::Stop::Kind::SkipInstallation));
  EXPECT_EQ(transcript.all(), kHeader + kProbeOk +
                                  "❌  Error al mover archivos al raíz: Directorio origen no "
                                  "existe: temp_zip\n"
                                  "??  No se pudo eliminar el directorio temporal temp_zip: " +
                                  removal_error + "\n");
  EXPECT_EQ(ctx.pending_failure.value_or(""),
            "Error al mover archivos: Directorio origen no existe: temp_zip");
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"app.txt", "old"}}));
}

TEST(MoveTest, AccessDeniedAdviceTest) {
  struct Case {
    const char* text;
    bool advice;
  } cases[] = {
      {"Access denied. (os error 5)", true},
      {"ACCESS DENIED", true},
      {"error: xaccess deniedx", true},
      {"Access is denied. (os error 5)", false},
      {"Access  denied", false},
      {"denied access", false},
      {"Permission denied (os error 13)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mentions_access_denied(c.text), c.advice) << c.text;
}

// Real Windows words access denied its own way ("Access is denied.", "Acceso denegado."):
// the system's code decides as well as the text.
TEST(MoveTest, AccessDeniedAdviceByTheSystemsCode) {
  const struct {
    platform::SysError error;
    bool advice;
  } cases[] = {
#ifdef _WIN32
      {platform::SysError{5, "Access is denied."}, true},
      {platform::SysError{5, "Acceso denegado."}, true},
      {platform::SysError{32, "The process cannot access the file"}, false},
#else
      {platform::SysError{EACCES, "Permission denied"}, true},
      {platform::SysError{EPERM, "Operation not permitted"}, true},
      {platform::SysError{EISDIR, "Is a directory"}, false},
#endif
  };
  for (const auto& c : cases) {
    MoveError error{c.error.text(), platform::is_permission_denied(c.error), {}, {}};
    EXPECT_EQ(calls_for_access_advice(error), c.advice) << c.error.text();
  }
  EXPECT_TRUE(calls_for_access_advice(MoveError{"Access denied. (os error 5)", false, {}, {}}));
}

// ---- The backup of an interrupted move ------------------------------------------------

TEST(MoveBackupTest, InterruptedMoveIsRestoredBeforeTheNextOne) {
  // A run ended between replacing tarvion.exe and lib.dll: the working folder holds one new
  // and one old file, and the pending backup holds the old tarvion.exe. The next move
  // first makes the old version whole, so that when it fails itself it goes back to that.
  test_env::ScratchDir dir(true);
  Tree installed, package;
  make_many(installed, package);
  installed["tarvion.exe"] = "half-installed new exe";
  test_env::make_tree(".", installed);
  test_env::make_tree(".", {{".velmora_backup/1/pending", ""},
                            {".velmora_backup/1/files/tarvion.exe", "old exe"},
                            {".velmora_backup/1/files/_internal/lib.dll", "older lib"}});
  test_env::make_tree(".", package);
  package["temp_zip/tarvion.exe"] = "newest exe";
  test_env::write_file("temp_zip/tarvion.exe", "newest exe");
  std::string clash = last_listed_file("temp_zip");
  ASSERT_TRUE(platform::remove_file(clash));
  test_env::make_tree(".", {{clash + "/", ""}});

  auto moved = move_to_root("temp_zip");

  ASSERT_FALSE(moved.has_value());
  Tree expected = installed;
  expected.erase(clash);
  expected[clash + "/"] = "";
  expected["tarvion.exe"] = "old exe";
  expected["_internal/lib.dll"] = "older lib";
  EXPECT_EQ(installed_part(test_env::read_tree(".")), expected);
}

TEST(MoveBackupTest, InterruptedMoveThenSuccessfulMove) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"tarvion.exe", "half-installed new exe"},
                            {".velmora_backup/1/pending", ""},
                            {".velmora_backup/1/files/tarvion.exe", "old exe"},
                            {"temp_zip/tarvion.exe", "newest exe"}});
  auto moved = move_to_root("temp_zip");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"tarvion.exe", "newest exe"}}));
}

TEST(MoveBackupTest, FinishedBackupIsDiscardedNotRestored) {
  // No pending marker: that move completed, and only the removal of its backup failed.
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"tarvion.exe", "current exe"},
                            {".velmora_backup/3/files/tarvion.exe", "previous exe"}});
  MoveBackup::recover(".velmora_backup");
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"tarvion.exe", "current exe"}}));
}

TEST(MoveBackupTest, NewestPendingBackupIsRestoredFirst) {
  // Two interrupted moves: the older backup holds the older version, which must win.
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"a.txt", "v3"},
                            {".velmora_backup/1/pending", ""},
                            {".velmora_backup/1/files/a.txt", "v1"},
                            {".velmora_backup/2/pending", ""},
                            {".velmora_backup/2/files/a.txt", "v2"},
                            {".velmora_backup/2/files/b.txt", "v2 b"}});
  MoveBackup::recover(".velmora_backup");
  EXPECT_EQ(test_env::read_tree("."), (Tree{{"a.txt", "v1"}, {"b.txt", "v2 b"}}));
}

TEST(MoveBackupTest, RollBackUndoesEveryStep) {
  test_env::ScratchDir dir(true);
  Tree before = {{"a.txt", "old a"}, {"sub/", ""}, {"sub/b.txt", "old b"}, {"keep.txt", "k"}};
  test_env::make_tree(".", before);
  test_env::make_tree(".", {{"new/a.txt", "new a"},
                            {"new/b.txt", "new b"},
                            {"new/c.txt", "new c"},
                            {"new/d.txt", "new d"}});
  ASSERT_TRUE(platform::set_read_only("sub/b.txt", true));
  auto backup = MoveBackup::begin(".velmora_backup");
  ASSERT_TRUE(backup.has_value());
  ASSERT_TRUE(backup->place_file("new/a.txt", "a.txt", "a.txt"));
  ASSERT_TRUE(backup->make_folder("sub"));
  ASSERT_TRUE(backup->place_file("new/b.txt", "sub/b.txt", "sub/b.txt"));
  ASSERT_TRUE(backup->make_folder("sub/added"));
  ASSERT_TRUE(backup->place_file("new/c.txt", "sub/added/c.txt", "sub/added/c.txt"));
  EXPECT_EQ(test_env::read_file("sub/b.txt"), "new b");
  EXPECT_TRUE(platform::path_exists(".velmora_backup/1/pending"));

  EXPECT_TRUE(backup->roll_back().has_value());

  Tree after = test_env::read_tree(".");
  after.erase("new/");
  std::erase_if(after, [](const auto& item) { return item.first.starts_with("new/"); });
  EXPECT_EQ(after, before);
}

// A replaced file that cannot go back (a folder now stands in its place) is named, and its
// backup stays pending for the next run to restore.
TEST(MoveBackupTest, RollBackThatFailsNamesTheFilesNotPutBack) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(
      ".",
      {{"a.txt", "old a"}, {"b.txt", "old b"}, {"new/a.txt", "new a"}, {"new/b.txt", "new b"}});
  auto backup = MoveBackup::begin(".velmora_backup");
  ASSERT_TRUE(backup.has_value());
  ASSERT_TRUE(backup->place_file("new/a.txt", "a.txt", "a.txt"));
  ASSERT_TRUE(backup->place_file("new/b.txt", "b.txt", "b.txt"));
  ASSERT_TRUE(platform::remove_file("a.txt"));
  test_env::make_tree(".", {{"a.txt/inner.txt", "in the way"}});

  auto undone = backup->roll_back();

  ASSERT_FALSE(undone.has_value());
  EXPECT_EQ(undone.error().not_restored, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(test_env::read_file("b.txt"), "old b");
  EXPECT_EQ(test_env::read_file(".velmora_backup/1/files/a.txt"), "old a");
  EXPECT_TRUE(platform::path_exists(".velmora_backup/1/pending"));
}

#ifdef _WIN32
TEST(MoveTest, FileHeldOpenWithoutSharingUndoesTheWholeMove) {
  // Another program (the running application, say) holds an installed file open without
  // allowing its deletion: the move fails at that file and everything goes back.
  test_env::ScratchDir dir(true);
  Tree installed, package;
  make_many(installed, package);
  test_env::make_tree(".", installed);
  test_env::make_tree(".", package);
  ASSERT_TRUE(platform::set_read_only("f3.dat", true));
  std::string held = last_listed_file("temp_zip");
  Tree before = installed_part(test_env::read_tree("."));
  auto holder = platform::open_file(held, platform::OpenOptions{.share = false});
  ASSERT_TRUE(holder.has_value());
  std::string error = platform::error_from_code(32).text();  // sharing violation
  test_env::Transcript transcript;
  run::RunContext ctx;

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::SkipInstallation));
  EXPECT_EQ(transcript.all(), kHeader + kProbeOk + "❌  Error al mover archivos al raíz: " + error +
                                  "\n?  Directorio temporal eliminado a pesar del error: "
                                  "temp_zip\n");
  EXPECT_EQ(ctx.pending_failure.value_or(""), "Error al mover archivos: " + error);
  holder->close();
  EXPECT_EQ(test_env::read_tree("."), before);
}
#endif

}  // namespace install
