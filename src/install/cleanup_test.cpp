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
  // No archive to remove, and a file where the staging folder would be: removing it as a
  // folder fails.
  test_env::ScratchDir dir(true);
  test_env::make_tree(".", {{"temp_zip", "not a folder"}, {"tarvion.exe", "e"}});
  std::string archive_error = platform::remove_file("tarvion.zip").error().text();
  std::string staging_error = platform::remove_tree("temp_zip").error().text();
  test_env::Transcript transcript;
  cleanup_and_check(tarvion(), run::UpdaterSettings{});
  EXPECT_EQ(transcript.all(),
            kStart + "⚠️  Error al eliminar archivo ZIP tarvion.zip: " + archive_error +
                "\n"
                "⚠️  Error al eliminar directorio temporal temp_zip: " +
                staging_error +
                "\n"
                "💡  Nota: Esto puede ocurrir si archivos están en uso\n"
                "🔍  Los archivos movidos permanecerán en el directorio raíz\n" +
                kCheck + kFound);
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
