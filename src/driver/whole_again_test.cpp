#include "driver/whole_again.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "tests/support/test_env.h"

namespace driver {

namespace {

// Only a failed extraction of a package from pieces that no signature proved whole may be
// the pieces' fault; every other end is the release's or the line's own.
TEST(WholeAgainTest, OnlyAnUnprovenPackageFromPiecesThatWillNotOpenComesAgain) {
  using Kind = run::Stop::Kind;
  struct Case {
    bool pieced;
    Kind kind;
    bool key;
    bool again;
  };
  const Case cases[] = {
      {true, Kind::Postpone, false, true},
      {false, Kind::Postpone, false, false},
      {true, Kind::Postpone, true, false},  // the signature proved it whole
      {true, Kind::LaunchInErrorMode, false, false},
      {true, Kind::SkipInstallation, false, false},
  };
  for (const Case& c : cases) {
    run::UpdaterSettings settings;
    if (c.key) settings.signing_key = "RWQ...";
    EXPECT_EQ(extraction_may_be_the_pieces(c.pieced, run::Stop{c.kind, "x"}, settings), c.again)
        << c.pieced << " " << static_cast<int>(c.kind) << " " << c.key;
  }
}

TEST(WholeAgainTest, TheWholeDownloadNeitherGoesOnNorKeeps) {
  run::UpdaterSettings settings;
  run::UpdaterSettings whole = whole_download_settings(settings);
  EXPECT_EQ(whole.download_resumes, 0);
  EXPECT_EQ(whole.cut_download_max_age_secs, 0);
  EXPECT_EQ(whole.server_port, settings.server_port);
}

// The package goes, open or not, file or folder, with one line saying why.
TEST(WholeAgainTest, ThePiecedPackageIsRemoved) {
  for (bool open : {false, true}) {
    test_env::ScratchDir work(/*enter=*/true);
    run::RunContext ctx;
    ctx.package_name = "tarvion.zip";
    test_env::write_file("tarvion.zip", "pieces");
    platform::File file;
    if (open) file = std::move(*platform::open_for_read("tarvion.zip"));
    test_env::Transcript transcript;
    drop_pieced_package(ctx, "El paquete reanudado no se pudo descomprimir", std::move(file));
    EXPECT_EQ(transcript.all(),
              "ERR:⚠️  El paquete reanudado no se pudo descomprimir; se descarga de nuevo "
              "completo...\n");
    EXPECT_EQ(platform::entry_kind("tarvion.zip"), platform::FileKind::Missing);
  }
  test_env::ScratchDir work(/*enter=*/true);
  run::RunContext ctx;
  ctx.package_name = "tarvion.zip";
  ASSERT_TRUE(platform::create_dirs("tarvion.zip/inner").has_value());
  test_env::Transcript transcript;
  drop_pieced_package(ctx, "x");
  EXPECT_EQ(platform::entry_kind("tarvion.zip"), platform::FileKind::Missing);
}

}  // namespace

}  // namespace driver
