// For tests of whole runs that end in a launch: the stand-in application, and on POSIX the
// stand-ins for the Windows programs the launch starts.
#ifndef VELMORA_TESTS_SUPPORT_LAUNCH_ENV_H_
#define VELMORA_TESTS_SUPPORT_LAUNCH_ENV_H_

#include <string>

namespace test_env {

/// While alive, on POSIX, the stand-ins for cmd and attrib come first on PATH; the old PATH
/// comes back when it is destroyed. Nothing to do on Windows, which has both.
class LaunchEnv {
 public:
  LaunchEnv();
  ~LaunchEnv();
  LaunchEnv(const LaunchEnv&) = delete;
  LaunchEnv& operator=(const LaunchEnv&) = delete;

 private:
  std::string saved_path_;
};

/// Puts the stand-in application (built beside the test binary) at `path`. Started, it
/// records its arguments, one a line as "[arg]", then "end", in launched.txt of its working
/// folder.
void install_fake_app(const std::string& path);

/// Waits (a few seconds at most) for the stand-in's complete record in the working folder,
/// since the launch does not wait for the application; "(nothing recorded)" when none comes.
std::string wait_for_launch_record();

}  // namespace test_env

#endif  // VELMORA_TESTS_SUPPORT_LAUNCH_ENV_H_
