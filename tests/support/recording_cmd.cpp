#include "tests/support/recording_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process.h"
#include "tests/support/test_env.h"

namespace test_env {

std::string install_recording_cmd(const std::string& folder) {
  EXPECT_TRUE(platform::create_dirs(folder).has_value()) << folder;
  std::string record = platform::join_path(folder, "cmd-args.txt");
  std::string cmd = platform::join_path(folder, "cmd");
  // Written under another name first, so that a reader never sees half a record.
  write_file(cmd, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".part'\nmv '" + record +
                      ".part' '" + record + "'\n");
  auto made_executable = platform::run_system_program("chmod", {"755", cmd});
  EXPECT_TRUE(made_executable && made_executable->exit_code == 0);
  platform::set_env("PATH", folder + ":" + platform::get_env("PATH"));
  return record;
}

std::string wait_for_record(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    if (platform::path_exists(path)) return read_file(path);
    // A real pause even when a test records the run's waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return "(nothing recorded)";
}

}  // namespace test_env
