#include "install/move.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/path.h"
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

// The same among the "f*" entries of a package table (without the staging folder's prefix),
// once made on disk.
std::string last_listed_file_of(const Tree& package) {
  test_env::ScratchDir probe;
  for (const auto& [rel, content] : package)
    if (rel.starts_with("temp_zip/f")) test_env::write_file(probe / rel.substr(9), content);
  return last_listed_file(probe.path());
}

#ifndef _WIN32
// Makes the last entry the move meets a deep file, in the working folder and the package:
// its path fits the system's limit of 4095 bytes, in the staging folder too, but not under
// the backup folder, so the move fails there, after plenty of other steps. Returns its path.
std::string make_deep_clash(Tree& installed, Tree& package) {
  std::string clash = last_listed_file_of(package);
  package.erase("temp_zip/" + clash);
  installed.erase(clash);
  std::string deep = clash;
  while (deep.size() + 101 <= 3980) deep += "/" + std::string(100, 'd');
  deep += "/" + std::string(4079 - deep.size(), 'e');
  installed[deep] = "old deep";
  package["temp_zip/" + deep] = "new deep";
  return deep;
}
#endif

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

// A move that fails at one entry puts everything back and names the entry. Natively the
// failure is a path the backup cannot hold (longer than the system allows once under the
// backup folder); on Windows, a file another program holds open (see below).
#ifndef _WIN32
TEST(MoveTest, AnEntryThatCannotBeSetAsideUndoesTheWholeMoveAndIsNamed) {
  test_env::ScratchDir dir(true);
  Tree installed, package;
  make_many(installed, package);
  std::string deep = make_deep_clash(installed, package);
  test_env::make_tree(".", installed);
  test_env::make_tree(".", package);
  ASSERT_TRUE(platform::set_read_only("f3.dat", true));
  Tree before = installed_part(test_env::read_tree("."));
  test_env::Transcript transcript;
  run::RunContext ctx;

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::SkipInstallation));
  std::string error = deep + ": " + platform::error_from_code(ENAMETOOLONG).text();
  EXPECT_EQ(transcript.all(), kHeader + kProbeOk + "❌  Error al mover archivos al raíz: " +
                                  error +
                                  "\n?  Directorio temporal eliminado a pesar del error: "
                                  "temp_zip\n");
  EXPECT_EQ(outcome.error().text, "Error al mover archivos: " + error);
  // Every replaced file is back, every added file and folder gone, and so are the staging
  // folder and the backup.
  EXPECT_EQ(test_env::read_tree("."), before);
}
#endif

// What the application folder holds where the release puts a file or a folder: the same
// kind (the plain case), the other kind (a release that turned a module into a package, or
// back), or a link someone made, to a folder or a file outside. Each case moves the
// release in whole, is undone whole by a failure, and is put back by the next start's
// repair when the move was cut off; a link is never written through, nor its target
// emptied, on any of the three.
struct KindCase {
  const char* what;
  Tree installed;          // the application folder, "@x" entries being links to outside/x
  Tree package;            // the staging folder's content
  Tree moved;              // the application folder after the move, links as "(link)"
  Tree repaired;           // after a cut move and the repair: `installed` unless it differs
};

const Tree kOutside = {{"lib/", ""},
                       {"lib/old.dll", "outside old"},
                       {"lib/mine.txt", "not the application's"},
                       {"file.txt", "outside file"},
                       {"planted/", ""},
                       {"planted/1/", ""},
                       {"planted/1/pending", ""},
                       {"planted/1/files/", ""},
                       {"planted/1/files/tarvion.exe", "planted exe"}};

std::vector<KindCase> kind_cases() {
  const std::string link = test_env::kLinkContent;
  return {
      {"a file becomes a folder",
       {{"_internal/", ""}, {"_internal/data", "v1"}, {"_internal/keep.txt", "k"}},
       {{"_internal/data/config.ini", "v2"}},
       {{"_internal/", ""},
        {"_internal/data/", ""},
        {"_internal/data/config.ini", "v2"},
        {"_internal/keep.txt", "k"}},
       {}},
      {"a folder becomes a file",
       {{"_internal/", ""},
        {"_internal/data/", ""},
        {"_internal/data/a.txt", "v1"},
        {"_internal/data/sub/", ""},
        {"_internal/data/sub/b.txt", "v1"}},
       {{"_internal/data", "v2"}},
       {{"_internal/", ""}, {"_internal/data", "v2"}},
       {}},
      {"a linked support folder",
       {{"@_internal", "lib"}},
       {{"_internal/old.dll", "v2"}, {"_internal/new.dll", "v2"}},
       {{"_internal/", ""}, {"_internal/old.dll", "v2"}, {"_internal/new.dll", "v2"}},
       // A link is never put back over a real folder (see MoveBackup::recover).
       {{"_internal/", ""}, {"_internal/old.dll", "v2"}, {"_internal/new.dll", "v2"}}},
      {"a linked folder inside it",
       {{"_internal/", ""}, {"_internal/base.bin", "v1"}, {"@_internal/lib1", "lib"}},
       {{"_internal/lib1/old.dll", "v2"}},
       {{"_internal/", ""},
        {"_internal/base.bin", "v1"},
        {"_internal/lib1/", ""},
        {"_internal/lib1/old.dll", "v2"}},
       {{"_internal/", ""},
        {"_internal/base.bin", "v1"},
        {"_internal/lib1/", ""},
        {"_internal/lib1/old.dll", "v2"}}},
      {"a linked file, and a link to nothing",
       {{"@tarvion.exe", "file.txt"}, {"@readme.txt", "nowhere"}},
       {{"tarvion.exe", "v2"}, {"readme.txt", "v2"}},
       {{"tarvion.exe", "v2"}, {"readme.txt", "v2"}},
       {}},
  };
}

// Makes `tree` under the working folder, its "@" entries as links into `outside`. False
// when the system cannot make links.
bool make_with_links(const Tree& tree, const std::string& outside) {
  for (const auto& [rel, content] : tree) {
    if (!rel.starts_with("@")) {
      test_env::make_tree(".", {{rel, content}});
      continue;
    }
    if (auto parent = platform::parent_path(rel.substr(1)); parent && !parent->empty()) {
      EXPECT_TRUE(platform::create_dirs(*parent));
    }
    if (std::string target = platform::join_path(outside, content);
               !test_env::make_symlink(target, rel.substr(1),
                                       platform::entry_kind(target) ==
                                           platform::FileKind::Directory)) {
      return false;
    }
  }
  return true;
}

// The folder as `tree` describes it once made, links as "(link)".
Tree as_made(const Tree& tree) {
  Tree out;
  for (const auto& [rel, content] : tree)
    out[rel.starts_with("@") ? rel.substr(1) : rel] =
        rel.starts_with("@") ? test_env::kLinkContent : content;
  return out;
}

enum class Ending { Finished, RolledBack, CutOff };

TEST(MoveTest, WhatStandsInThePackagesWayIsSetAsideAsItself) {
  for (const KindCase& c : kind_cases()) {
    for (Ending ending : {Ending::Finished, Ending::RolledBack, Ending::CutOff}) {
      SCOPED_TRACE(std::string(c.what) + " / ending " + std::to_string(static_cast<int>(ending)));
      test_env::ScratchDir outside;
      test_env::make_tree(outside.path(), kOutside);
      test_env::ScratchDir dir(true);
      if (!make_with_links(c.installed, outside.path())) GTEST_SKIP() << "no symbolic links here";
      for (const auto& [rel, content] : c.package)
        test_env::make_tree(".", {{"temp_zip/" + rel, content}});

      if (ending == Ending::Finished) {
        test_env::Transcript transcript;
        ASSERT_TRUE(move_to_root("temp_zip").has_value());
        EXPECT_EQ(test_env::read_tree_as_is("."), c.moved);
      } else {
        auto backup = MoveBackup::begin(".velmora_backup");
        ASSERT_TRUE(backup.has_value());
        uint64_t count = 0;
        ASSERT_TRUE(move_tree("temp_zip", ".", "", count, *backup).has_value());
        if (ending == Ending::RolledBack) {
          EXPECT_TRUE(backup->roll_back().has_value());
        } else {
          test_env::Transcript transcript;  // the run ends here; the next one repairs
          MoveBackup::recover(".velmora_backup");
        }
        ASSERT_TRUE(platform::remove_tree("temp_zip"));
        Tree repaired = ending == Ending::CutOff && !c.repaired.empty() ? c.repaired
                                                                        : as_made(c.installed);
        EXPECT_EQ(test_env::read_tree_as_is("."), repaired);
      }
      EXPECT_EQ(test_env::read_tree(outside.path()), kOutside);
    }
  }
}

TEST(MoveTest, MissingStagingFolder) {
  test_env::ScratchDir dir(true);
  test_env::write_file("app.txt", "old");
  std::string removal_error = platform::remove_tree("temp_zip").error().text();
  test_env::Transcript transcript;
  run::RunContext ctx;

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});
  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::SkipInstallation));
  EXPECT_EQ(transcript.all(), kHeader + kProbeOk +
                                  "❌  Error al mover archivos al raíz: Directorio origen no "
                                  "existe: temp_zip\n"
                                  "??  No se pudo eliminar el directorio temporal temp_zip: " +
                                  removal_error + "\n");
  EXPECT_EQ(outcome.error().text, "Error al mover archivos: Directorio origen no existe: temp_zip");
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
  package["temp_zip/tarvion.exe"] = "newest exe";
#ifndef _WIN32
  make_deep_clash(installed, package);  // the new move fails there
#endif
  test_env::make_tree(".", installed);
  Tree expected = test_env::read_tree(".");
  test_env::make_tree(".", {{".velmora_backup/1/pending", ""},
                            {".velmora_backup/1/files/tarvion.exe", "old exe"},
                            {".velmora_backup/1/files/_internal/lib.dll", "older lib"}});
  test_env::make_tree(".", package);
#ifdef _WIN32
  // The new move fails at a file another program holds open without sharing.
  auto holder = platform::open_file(last_listed_file("temp_zip"), platform::OpenOptions{.share = false});
  ASSERT_TRUE(holder.has_value());
#endif

  auto moved = move_to_root("temp_zip");

  ASSERT_FALSE(moved.has_value());
#ifdef _WIN32
  ASSERT_TRUE(holder->close());  // the program lets go, so the folder can be read
#endif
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
  ASSERT_TRUE(backup->make_folder("sub", "sub"));
  ASSERT_TRUE(backup->place_file("new/b.txt", "sub/b.txt", "sub/b.txt"));
  ASSERT_TRUE(backup->make_folder("sub/added", "sub/added"));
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

// The start-of-run repair never follows a link at any depth of the backup: the files a link
// points to are never moved into the application, and a planted backup never starts. A
// link the move set aside goes back as itself, but never over a real folder.
TEST(MoveBackupTest, RepairNeverFollowsALink) {
  const std::string link = test_env::kLinkContent;
  const struct {
    const char* what;
    Tree installed;  // "@x": a link to outside/x
    Tree repaired;   // links as "(link)"
    std::string lines;
  } cases[] = {
      {"the backup folder is a link",
       {{"tarvion.exe", "mine"}, {"@.velmora_backup", "planted"}},
       {{"tarvion.exe", "mine"}},
       "⚠️ .velmora_backup era un enlace y no una copia de seguridad del actualizador: se "
       "eliminó el enlace, sin tocar aquello a lo que apunta\n"},
      {"one backup is a link",
       {{"tarvion.exe", "mine"}, {"@.velmora_backup/1", "planted/1"}},
       {{"tarvion.exe", "mine"}},
       "⚠️ .velmora_backup/1 era un enlace y no una copia de seguridad del actualizador: se "
       "eliminó el enlace, sin tocar aquello a lo que apunta\n"},
      {"its files folder is a link",
       {{"tarvion.exe", "mine"},
        {".velmora_backup/1/pending", ""},
        {"@.velmora_backup/1/files", "planted/1/files"}},
       {{"tarvion.exe", "mine"}},
       "⚠️ .velmora_backup/1/files era un enlace y no una copia de seguridad del actualizador: "
       "se eliminó el enlace, sin tocar aquello a lo que apunta\n"},
      {"a linked folder where the application has a folder",
       {{"_internal/", ""},
        {"_internal/base.bin", "mine"},
        {".velmora_backup/1/pending", ""},
        {"@.velmora_backup/1/files/_internal", "lib"}},
       {{"_internal/", ""}, {"_internal/base.bin", "mine"}},
       "⚠️ No se restaura el enlace _internal: en su lugar hay una carpeta, que se conserva\n"},
      {"a link the move set aside goes back as itself",
       {{"tarvion.exe", "new"},
        {"_internal/", ""},
        {"_internal/lib1/", ""},
        {"_internal/lib1/new.dll", "new"},
        {".velmora_backup/1/pending", ""},
        {"@.velmora_backup/1/files/tarvion.exe", "file.txt"},
        {".velmora_backup/1/files/_internal/", ""},
        {"@.velmora_backup/1/files/_internal/lib2", "lib"}},
       {{"tarvion.exe", link},
        {"_internal/", ""},
        {"_internal/lib1/", ""},
        {"_internal/lib1/new.dll", "new"},
        {"_internal/lib2", link}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir outside;
    test_env::make_tree(outside.path(), kOutside);
    test_env::ScratchDir dir(true);
    if (!make_with_links(c.installed, outside.path())) GTEST_SKIP() << "no symbolic links here";
    test_env::Transcript transcript;

    MoveBackup::recover(".velmora_backup");

    EXPECT_EQ(test_env::read_tree_as_is("."), c.repaired);
    EXPECT_EQ(transcript.all(), c.lines);
    EXPECT_EQ(test_env::read_tree(outside.path()), kOutside);
  }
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
  std::string error = held + ": " + platform::error_from_code(32).text();  // sharing violation
  test_env::Transcript transcript;
  run::RunContext ctx;

  auto outcome = move_into_place(ctx, run::UpdaterSettings{});

  EXPECT_TRUE(test_env::stopped_with(outcome, run::Stop::Kind::SkipInstallation));
  EXPECT_EQ(transcript.all(), kHeader + kProbeOk + "❌  Error al mover archivos al raíz: " + error +
                                  "\n?  Directorio temporal eliminado a pesar del error: "
                                  "temp_zip\n");
  EXPECT_EQ(outcome.error().text, "Error al mover archivos: " + error);
  holder->close();
  EXPECT_EQ(test_env::read_tree("."), before);
}
#endif

}  // namespace install
