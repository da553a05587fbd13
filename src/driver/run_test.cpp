#include "driver/run.h"

#include <gtest/gtest.h>

#include "driver/banner.h"
#include "tests/support/test_env.h"

TEST(RunTest, OwnPathUnknownEndsWithoutLaunch) {
  test_env::ScratchDir dir(/*enter=*/true);
  test_env::Transcript transcript;
  int status = run_main({"velmora_pull"}, UpdaterSettings{}, [] {
    return std::expected<std::string, platform::SysError>(
        std::unexpected(platform::SysError{5, "Acceso denegado."}));
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(transcript.all(), banner_text() +
                                  "APP procesando: tarvion\n"
                                  "ERR:Error: no se pudo obtener la ruta del ejecutable: "
                                  "Acceso denegado. (os error 5)\n");
}
