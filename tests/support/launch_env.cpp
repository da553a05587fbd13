#include "tests/support/launch_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/test_env.h"

namespace test_env {

LaunchEnv::LaunchEnv() : saved_path_(platform::get_env("PATH")) {
#ifndef _WIN32
  platform::set_env("PATH",
                    std::string(VELMORA_SOURCE_DIR) + "/tests/support/standins:" + saved_path_);
#endif
}

LaunchEnv::~LaunchEnv() { platform::set_env("PATH", saved_path_); }

void install_fake_app(const std::string& path) {
  std::string built = platform::parent_path(platform::own_executable_path().value()).value();
#ifdef _WIN32
  std::string source = platform::join_path(built, "fake_app.exe");
#else
  std::string source = platform::join_path(built, "fake_app");
#endif
  write_file(path, read_file(source));
#ifndef _WIN32
  // Only the file's bytes were copied, so the permission to execute has to be set separately.
  auto made_executable = platform::run_system_program("chmod", {"755", path});
  EXPECT_TRUE(made_executable && made_executable->exit_code == 0);
#endif
}

std::string wait_for_launch_record() {
  // 300 rounds of 100 ms bound the wait at about 30 seconds.
  for (int i = 0; i < 300; ++i) {
    if (platform::path_exists("launched.txt")) {
      std::string text = read_file("launched.txt");
      // The file can be seen while it is still being written; the closing "end" line shows that
      // the record is complete.
      if (text.ends_with("end\n")) return text;
    }
    // A real pause even when a test records the run's waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "(nothing recorded)";
}

}  // namespace test_env
