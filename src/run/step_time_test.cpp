#include "run/step_time.h"

#include <gtest/gtest.h>

namespace run {

TEST(StepTimeTest, DurationsInSecondsToTheMillisecond) {
  using namespace std::chrono_literals;
  EXPECT_EQ(step_time_text("descarga", 1234ms), "⏱ descarga: 1.234 s\n");
  EXPECT_EQ(step_time_text("conexión", 0ms), "⏱ conexión: 0.000 s\n");
  EXPECT_EQ(step_time_text("espera tras la descarga", 2000400us),
            "⏱ espera tras la descarga: 2.000 s\n");
  EXPECT_EQ(step_time_text("descompresión", 125s), "⏱ descompresión: 125.000 s\n");
}

}  // namespace run
