/*
 * Checks the package-name rules, and the refusal step built on them, against run contexts filled
 * in by hand. A table of names is tried with the default settings, then a second test changes the
 * updater's file, the application name and the support folder to show that the refused names
 * follow them. The last test checks what the step returns and what it writes for an accepted and
 * for a refused name.
 */
#include "run/package_name.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace {

// Leaves package_name empty, so run_own_names adds no cut-download names. The executable to
// protect comes from app_name: exe_name() cuts "tarvion.zip" at its first dot and gives
// "tarvion.exe".
run::RunContext context(const std::string& updater_file) {
  run::RunContext ctx;
  ctx.app_name = "tarvion.zip";
  ctx.updater_file = updater_file;
  return ctx;
}

}  // namespace

TEST(PackageNameTest, OnlyPlainNamesOfNoneOfTheRunsOwnFiles) {
  struct Case {
    const char* name;
    bool allowed;
  } cases[] = {
      {"tarvion.zip", true},
      {"tarvion", true},
      {"tarvion_v2", true},
      {"Tarvion 2.ZIP", true},
      {".zip", true},
      {"tarvion.exe.zip", true},
      // Anywhere but directly in the working folder.
      {"tarvion/../../victim.txt", false},
      {"../victim.txt", false},
      {"..\\victim.txt", false},
      {"sub/tarvion.zip", false},
      {"sub\\tarvion.zip", false},
      {"/etc/tarvion.zip", false},
      {"C:\\tarvion.zip", false},
      {"c:tarvion.zip", false},
      {"tarvion.zip:stream", false},
      {"..", false},
      {"tarvion..zip", false},
      {".", false},
      {"", false},
      {" . ", false},
      // The files the run keeps, in any letter case, with the trailing dots and spaces
      // Windows ignores.
      {"tarvion.exe", false},
      {"TARVION.EXE", false},
      {"tarvion.exe.", false},
      {"tarvion.exe ", false},
      {"velmora_pull.exe", false},
      {"Velmora_Pull.EXE", false},
      {"velmora_pull.tmp", false},
      {"velmora_pull.bak", false},
      {"velmora_pull.update.bat", false},
      {"Velmora_Pull.MINISIG", false},
      {"_internal", false},
      {"_INTERNAL", false},
      {"posponer.update", false},
      {"test_permisos.txt", false},
      {"temp_zip", false},
      {".velmora_backup", false},
      {"Firma_Instalada.minisig", false},
      {"actualizacion.lock", false},
      {"ACTUALIZACION.LOCK. ", false},
      {"Grupo_Actualizacion.TXT", false},
  };
  // The updater's file name is what gets the companion rows refused: "velmora_pull.exe" yields the
  // .tmp, .bak, .update.bat and .minisig names. With an empty one, those rows and the updater's
  // own would be allowed.
  run::RunContext ctx = context("velmora_pull.exe");
  for (const Case& c : cases)
    EXPECT_EQ(run::is_allowed_package_name(c.name, ctx, run::UpdaterSettings{}), c.allowed)
        << c.name;
}

TEST(PackageNameTest, OwnFilesComeFromTheRunAndTheSettings) {
  run::UpdaterSettings settings;
  settings.internal_folder = "_soporte";
  run::RunContext ctx = context("Actualizador.exe");
  ctx.app_name = "ventas.zip";
  // These three names are refused in the table above and pass here, since nothing in this context
  // or these settings claims them.
  EXPECT_TRUE(run::is_allowed_package_name("_internal", ctx, settings));
  EXPECT_TRUE(run::is_allowed_package_name("tarvion.exe", ctx, settings));
  EXPECT_TRUE(run::is_allowed_package_name("velmora_pull.exe", ctx, settings));
  EXPECT_FALSE(run::is_allowed_package_name("_Soporte", ctx, settings));
  EXPECT_FALSE(run::is_allowed_package_name("VENTAS.exe", ctx, settings));
  EXPECT_FALSE(run::is_allowed_package_name("actualizador.exe", ctx, settings));
  EXPECT_FALSE(run::is_allowed_package_name("actualizador.bak", ctx, settings));
}

TEST(PackageNameTest, RefusalNamesTheNameOnStandardError) {
  run::RunContext ctx = context("velmora_pull.exe");
  {
    // The inner block ends this transcript before the next one starts, so the two checks do not
    // share output.
    test_env::Transcript transcript;
    auto o = run::check_package_name("tarvion.zip", ctx, run::UpdaterSettings{});
    EXPECT_TRUE(o.has_value());
    EXPECT_EQ(transcript.all(), "");
  }
  test_env::Transcript transcript;
  auto o = run::check_package_name("Tarvion.exe", ctx, run::UpdaterSettings{});
  const std::string text =
      "Nombre de paquete no permitido: Tarvion.exe. Debe ser un nombre de archivo simple en la "
      "carpeta de la aplicación, distinto de los archivos de la aplicación y del actualizador.";
  // An assertion that ends the test, because the next line reads error(), which an accepted name's
  // result does not have.
  ASSERT_TRUE(test_env::stopped_with(o, run::Stop::Kind::LaunchInErrorMode));
  EXPECT_EQ(o.error().text, text);
  EXPECT_EQ(transcript.all(), "ERR:" + text + "\n");
}
