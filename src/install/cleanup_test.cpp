#include "install/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "platform/fs.h"
#include "platform/path.h"
#include "tests/support/test_env.h"
#include "tests/support/tree.h"

namespace install {

namespace {

const std::string kStart = "\n🧹  Forzando limpieza de archivos temporales...\n";
const std::string kArchiveRemoved = "✅  Archivo ZIP eliminado: tarvion.zip\n";
const std::string kCheck = "\n🔍  Verificación final de archivos...\n";
const std::string kFound = "✅  Verificación final exitosa - Archivos principales encontrados\n";
const std::string kMissing =
    "⚠️  Advertencia: No se encontraron los archivos principales esperados\n"
    "\n📋  Archivos encontrados en el directorio actual:\n";

run::RunContext tarvion() {
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";
  ctx.app_name = "tarvion";
  return ctx;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(CleanupTest, NormalEndAfterASuccessfulMove) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"tarvion.zip", "PK"}, {"_internal/x.dll", "x"}, {"tarvion.exe", "e"}});
  test_env::Transcript transcript;
  run::RunContext ctx = tarvion();
  ctx.set_pending_failure("Error al cerrar la conexion FTP: z");

  cleanup_and_check(ctx, run::UpdaterSettings{});

  // No line about the staging folder: the move already removed it.
  EXPECT_EQ(transcript.all(), kStart + kArchiveRemoved + kCheck + kFound);
  EXPECT_FALSE(platform::path_exists("tarvion.zip"));
  EXPECT_EQ(ctx.pending_failure.value_or(""), "Error al cerrar la conexion FTP: z");
}

TEST(CleanupTest, LeftoverStagingFolderIsRemoved) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"tarvion.zip", "PK"}, {"temp_zip/a/b.txt", "b"}, {"_internal/", ""}});
  test_env::Transcript transcript;
  cleanup_and_check(tarvion(), run::UpdaterSettings{});
  EXPECT_EQ(transcript.all(), kStart + kArchiveRemoved +
                                  "✅  Directorio temporal eliminado: temp_zip\n" + kCheck + kFound);
  EXPECT_FALSE(platform::path_exists("temp_zip"));
}

TEST(CleanupTest, FailuresAreReportedAndTheRunGoesOn) {
  // No archive to remove, and a staging folder that cannot be removed: on Windows a file in
  // it held open without sharing; as root on POSIX nothing refuses, so only the archive's
  // failure is seen there.
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"temp_zip/held.txt", "in use"}, {"tarvion.exe", "e"}});
  std::string archive_error = platform::remove_file("tarvion.zip").error().text();
  auto holder = platform::open_file("temp_zip/held.txt", platform::OpenOptions{.share = false});
  ASSERT_TRUE(holder.has_value());
  std::string staging_line = "✅  Directorio temporal eliminado: temp_zip\n";
#ifdef _WIN32
  staging_line = "⚠️  Error al eliminar directorio temporal temp_zip: " +
                 platform::error_from_code(32).text() +
                 "\n"
                 "💡  Nota: Esto puede ocurrir si archivos están en uso\n"
                 "🔍  Los archivos movidos permanecerán en el directorio raíz\n";
#endif
  test_env::Transcript transcript;
  cleanup_and_check(tarvion(), run::UpdaterSettings{});
  EXPECT_EQ(transcript.all(), kStart + "⚠️  Error al eliminar archivo ZIP tarvion.zip: " +
                                  archive_error + "\n" + staging_line + kCheck + kFound);
}

// Whatever an earlier run left under the run's own scratch names goes as itself: a file, a
// folder or a link at the staging folder's name (never what a link points to), and the
// scratch file of a run that fetched only the changed entries, whatever the build.
TEST(CleanupTest, LeftoversOfAnyKindAreRemovedAsThemselves) {
  test_env::ScratchDir outside;
  test_env::make_tree(outside.path(), {{"keep/", ""}, {"keep/a.txt", "a"}});
  const struct {
    const char* what;
    test_env::Tree tree;
    std::string link;  // "temp_zip" made a link to outside/keep
    std::string lines;
  } cases[] = {
      {"a file named like the staging folder",
       {{"temp_zip", "not a folder"}},
       "",
       "✅  Directorio temporal eliminado: temp_zip\n"},
      {"a link named like it", {}, "temp_zip", "✅  Directorio temporal eliminado: temp_zip\n"},
      {"a partial fetch",
       {{"tarvion.zip.parcial", "ranges"}},
       "",
       "✅  Archivo parcial eliminado: tarvion.zip.parcial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_env::ScratchDir dir(true);
    test_env::make_tree(".", c.tree);
    test_env::make_tree(".", {{"tarvion.zip", "PK"}, {"tarvion.exe", "e"}});
    if (!c.link.empty() && !test_env::make_symlink(outside / "keep", c.link, true)) continue;
    test_env::Transcript transcript;
    cleanup_and_check(tarvion(), run::UpdaterSettings{});
    EXPECT_EQ(transcript.all(), kStart + kArchiveRemoved + c.lines + kCheck + kFound);
    EXPECT_EQ(test_env::read_tree_as_is("."), (test_env::Tree{{"tarvion.exe", "e"}}));
  }
  EXPECT_EQ(test_env::read_tree(outside.path()), (test_env::Tree{{"keep/", ""}, {"keep/a.txt", "a"}}));
}

TEST(CleanupTest, EitherMainFileIsEnough) {
  const test_env::Tree cases[] = {
      {{"_internal/", ""}},
      {{"_internal", "even a file"}},
      {{"tarvion.exe", "exe"}},
      {{"tarvion.exe/", ""}},  // a folder named like the executable counts too
  };
  for (const auto& tree : cases) {
    test_env::ScratchDir dir(true);
    test_env::make_tree(".", tree);
    test_env::write_file("tarvion.zip", "PK");
    test_env::Transcript transcript;
    cleanup_and_check(tarvion(), run::UpdaterSettings{});
    EXPECT_EQ(transcript.all(), kStart + kArchiveRemoved + kCheck + kFound) << tree.begin()->first;
  }
}

TEST(CleanupTest, ListsTheFolderWhenBothMainFilesAreMissing) {
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"tarvion.zip", "PK"},
                            {"other.exe", "e"},
                            {"readme.txt", "r"},
                            {"data/", ""},
                            {"data/inner.txt", "not listed: one level only"},
                            {"Tarvion/", ""}});
#ifndef _WIN32
  // A link to nothing is neither a file nor a folder, and is left out.
  std::filesystem::create_symlink("nowhere", "dangling");
  std::filesystem::create_symlink("data", "data_link");  // links are followed
#endif
  test_env::Transcript transcript;
  cleanup_and_check(tarvion(), run::UpdaterSettings{});

  std::string out = transcript.all();
  const std::string head = kStart + kArchiveRemoved + kCheck + kMissing;
  ASSERT_TRUE(out.starts_with(head)) << out;
  // The listing keeps the system's order; compare it as a set.
  std::vector<std::string> listing = lines_of(out.substr(head.size()));
  std::sort(listing.begin(), listing.end());
  auto file = [](const char* name) { return "   📄  " + platform::join_path(".", name); };
  auto folder = [](const char* name) { return "   📁  " + platform::join_path(".", name); };
  std::vector<std::string> expected = {file("other.exe"), file("readme.txt"), folder("data"),
                                       folder("Tarvion")};
#ifndef _WIN32
  expected.push_back(folder("data_link"));
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listing, expected);
}

TEST(CleanupTest, ListingOfAMissingFolderPrintsNothing) {
  test_env::ScratchDir dir;
  test_env::Transcript transcript;
  print_folder_listing(dir / "missing");
  EXPECT_EQ(transcript.all(), "");
}

}  // namespace install
