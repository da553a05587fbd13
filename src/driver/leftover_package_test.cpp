/*
 * Runs check_leftover_package on real files in a scratch folder and judges it by the returned
 * step, the console transcript and what is left on disk. One test walks the combinations of
 * archive and internal folder; the other passes names that must be refused before anything is
 * deleted.
 */
#include "driver/leftover_package.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/test_env.h"

namespace driver {

TEST(LeftoverPackageTest, RemovedOnlyWhenTheApplicationIsThere) {
  struct Case {
    bool archive, internal;
    // A folder called app.zip passes the existence check, but remove_file fails on it, which
    // brings out the deletion error.
    bool archive_is_folder;
    const char* transcript;
    bool removed;
    bool aborts;
  } cases[] = {
      {false, false, false, "El archivo app.zip no existe previamente. Se proceder a descargarlo.\n",
       false, false},
      {true, false, false, "El archivo app.zip no existe previamente. Se proceder a descargarlo.\n",
       false, false},
      {false, true, false, "El archivo app.zip no existe previamente. Se proceder a descargarlo.\n",
       false, false},
      {true, true, false, "Archivo existente app.zip borrado.\n", true, false},
      {true, true, true, "ERR:Error al borrar el archivo existente app.zip: ", false, true},
  };
  for (const Case& c : cases) {
    test_env::ScratchDir dir(/*enter=*/true);
    if (c.archive) {
      if (c.archive_is_folder) {
        ASSERT_TRUE(platform::create_dirs("app.zip"));
      } else {
        test_env::write_file("app.zip", "old");
      }
    }
    if (c.internal) {
      ASSERT_TRUE(platform::create_dirs("_internal"));
    }
    run::RunContext ctx;
    ctx.app_name = "app.zip";
    test_env::Transcript transcript;
    auto o = check_leftover_package(ctx, run::UpdaterSettings{});
    // Compares only the beginning, because the failure row ends where the system's own error text
    // starts.
    EXPECT_EQ(transcript.all().substr(0, std::string(c.transcript).size()), c.transcript);
    EXPECT_EQ(test_env::stopped_with(o, run::Stop::Kind::LaunchInErrorMode), c.aborts);
    if (c.aborts) {
      EXPECT_EQ(o.error().text.rfind("Error al borrar el archivo existente: ", 0), 0u);
    }
    // With both present, true && !true expects the file gone; in the folder row, true && !false
    // expects it still there.
    EXPECT_EQ(platform::path_exists("app.zip"), c.archive && !c.removed);
  }
}

TEST(LeftoverPackageTest, RefusedNameAbortsAndDeletesNothing) {
  test_env::ScratchDir dir(/*enter=*/true);
  // Working one level down keeps "../victim.zip" inside the scratch folder.
  ASSERT_TRUE(platform::create_dirs("app"));
  ASSERT_TRUE(platform::change_dir("app"));
  test_env::write_file("tarvion.exe", "the application");
  test_env::write_file("../victim.zip", "not ours");
  // With this folder and all three names present, only the name check stands between them and
  // remove_file.
  ASSERT_TRUE(platform::create_dirs("_internal"));
  for (const char* name : {"tarvion.exe", "../victim.zip", "_internal"}) {
    run::RunContext ctx;
    ctx.app_name = name;
    test_env::Transcript transcript;
    auto o = check_leftover_package(ctx, run::UpdaterSettings{});
    ASSERT_TRUE(test_env::stopped_with(o, run::Stop::Kind::LaunchInErrorMode)) << name;
    std::string refused = std::string("Nombre de paquete no permitido: ") + name + ". ";
    EXPECT_TRUE(o.error().text.starts_with(refused)) << name;
    EXPECT_EQ(transcript.all(), "ERR:" + o.error().text + "\n") << name;
  }
  EXPECT_EQ(test_env::read_file("tarvion.exe"), "the application");
  EXPECT_EQ(test_env::read_file("../victim.zip"), "not ours");
  EXPECT_TRUE(platform::path_exists("_internal"));
  // Leaves "app" before dir is destroyed, since Windows will not remove a process's current
  // directory.
  ASSERT_TRUE(platform::change_dir(dir.path()));
}

}  // namespace driver
