#include "driver/identity.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/test_env.h"

using platform::PathStyle;

TEST(IdentityTest, NamesFromTheArgument) {
  UpdaterSettings settings;
  struct Case {
    std::vector<std::string> args;
    const char *app, *base, *exe;
  } cases[] = {
      {{"u.exe"}, "tarvion", "tarvion", "tarvion.exe"},
      {{"u.exe", "Tarvion.ZIP"}, "tarvion.zip", "tarvion", "tarvion.exe"},
      {{"u.exe", "mi.app.zip"}, "mi.app.zip", "mi", "mi.exe"},
      {{"u.exe", ".zip"}, ".zip", "", ".exe"},
      {{"u.exe", ""}, "", "", ".exe"},
      {{"u.exe", "ÑANDÚ.zip", "other", "args"}, "ñandú.zip", "ñandú", "ñandú.exe"},
  };
  for (const Case& c : cases) {
    std::string app = app_name_from_args(c.args, settings);
    Identity id = derive_identity(app, R"(C:\Apps\u.exe)", settings, PathStyle::Windows);
    EXPECT_EQ(id.app_name, c.app);
    EXPECT_EQ(id.base_name, c.base);
    EXPECT_EQ(id.exe_name, c.exe);
    EXPECT_EQ(id.exe_path, std::string(R"(C:\Apps\)") + c.exe);
  }
}

TEST(IdentityTest, FolderAndExecutablePath) {
  UpdaterSettings settings;
  struct Case {
    const char *own_path, *folder, *exe_path;
  } cases[] = {
      {R"(C:\Apps\u.exe)", R"(C:\Apps)", R"(C:\Apps\tarvion.exe)"},
      {R"(C:\Apps\temp\u.exe)", R"(C:\Apps)", R"(C:\Apps\tarvion.exe)"},
      {R"(C:\Apps\Temp\u.exe)", R"(C:\Apps\Temp)", R"(C:\Apps\Temp\tarvion.exe)"},
      {R"(C:\Apps\temp2\u.exe)", R"(C:\Apps\temp2)", R"(C:\Apps\temp2\tarvion.exe)"},
      {R"(C:\Apps\temp\temp\u.exe)", R"(C:\Apps\temp)", R"(C:\Apps\temp\tarvion.exe)"},
      {R"(C:\temp\u.exe)", R"(C:\)", R"(C:\tarvion.exe)"},
      {R"(C:\u.exe)", R"(C:\)", R"(C:\tarvion.exe)"},
      {R"(C:\Mis Apps\u.exe)", R"(C:\Mis Apps)", R"(C:\Mis Apps\tarvion.exe)"},
      {"u.exe", ".", R"(.\tarvion.exe)"},
  };
  for (const Case& c : cases) {
    Identity id = derive_identity("tarvion", c.own_path, settings, PathStyle::Windows);
    EXPECT_EQ(id.app_folder, c.folder) << c.own_path;
    EXPECT_EQ(id.exe_path, c.exe_path) << c.own_path;
  }
  Identity posix = derive_identity("tarvion", "/opt/app/temp/u", settings, PathStyle::Posix);
  EXPECT_EQ(posix.exe_path, "/opt/app/tarvion.exe");
}

TEST(IdentityTest, OwnPathFailureIsFatalAfterTheFirstLine) {
  test_env::Transcript transcript;
  RunContext ctx;
  StepOutcome o = establish_identity(ctx, {"u.exe", "App"}, UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(
        std::unexpected(platform::SysError{2, "not found"}));
  });
  EXPECT_TRUE(std::holds_alternative<Fatal>(o));
  EXPECT_EQ(transcript.all(), "APP procesando: app\n");
}

TEST(IdentityTest, EstablishPrintsNameAndFinalPath) {
  test_env::Transcript transcript;
  RunContext ctx;
  StepOutcome o = establish_identity(ctx, {"u"}, UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(std::string("/opt/app/u"));
  });
  ASSERT_TRUE(std::holds_alternative<Proceed>(o));
  std::string expected_path = platform::join_path("/opt/app", "tarvion.exe");
  EXPECT_EQ(ctx.exe_path, expected_path);
  EXPECT_EQ(ctx.updater_file, "u");
  EXPECT_EQ(transcript.all(), "APP procesando: tarvion\nRuta final: " + expected_path + "\n");
}

TEST(LeftoverPackageTest, RemovedOnlyWhenTheApplicationIsThere) {
  struct Case {
    bool archive, internal;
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
    RunContext ctx;
    ctx.app_name = "app.zip";
    test_env::Transcript transcript;
    StepOutcome o = check_leftover_package(ctx, UpdaterSettings{});
    EXPECT_EQ(transcript.all().substr(0, std::string(c.transcript).size()), c.transcript);
    EXPECT_EQ(std::holds_alternative<Abort>(o), c.aborts);
    if (c.aborts) {
      EXPECT_EQ(std::get<Abort>(o).text.rfind("Error al borrar el archivo existente: ", 0), 0u);
    }
    EXPECT_EQ(platform::path_exists("app.zip"), c.archive && !c.removed);
  }
}

TEST(LeftoverPackageTest, RefusedNameAbortsAndDeletesNothing) {
  test_env::ScratchDir dir(/*enter=*/true);
  ASSERT_TRUE(platform::create_dirs("app"));
  ASSERT_TRUE(platform::change_dir("app"));
  test_env::write_file("tarvion.exe", "the application");
  test_env::write_file("../victim.zip", "not ours");
  ASSERT_TRUE(platform::create_dirs("_internal"));
  for (const char* name : {"tarvion.exe", "../victim.zip", "_internal"}) {
    RunContext ctx;
    ctx.app_name = name;
    ctx.exe_name = "tarvion.exe";
    test_env::Transcript transcript;
    StepOutcome o = check_leftover_package(ctx, UpdaterSettings{});
    ASSERT_TRUE(std::holds_alternative<Abort>(o)) << name;
    std::string refused = std::string("Nombre de paquete no permitido: ") + name + ". ";
    EXPECT_TRUE(std::get<Abort>(o).text.starts_with(refused)) << name;
    EXPECT_EQ(transcript.all(), "ERR:" + std::get<Abort>(o).text + "\n") << name;
  }
  EXPECT_EQ(test_env::read_file("tarvion.exe"), "the application");
  EXPECT_EQ(test_env::read_file("../victim.zip"), "not ours");
  EXPECT_TRUE(platform::path_exists("_internal"));
  ASSERT_TRUE(platform::change_dir(dir.path()));
}
