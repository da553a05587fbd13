/*
 * Finds and starts programs with posix_spawn. Bare names are first looked up in the PATH folders;
 * a started program is then either left running or has its output read to the end before it is
 * waited for. Started programs receive this process's environment, so a PATH changed through
 * set_env affects both later lookups and later children.
 */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "platform/path.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// The result points into `name` and `args`, so both must stay alive and unchanged until the spawn
// call returns. The closing null marks the end of the list.
std::vector<char*> make_argv(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::expected<std::string, SysError> own_executable_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the returned count sets the length of the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return std::unexpected(last_error());
  return std::string(buf, static_cast<size_t>(n));
}

std::expected<std::string, SysError> find_system_program(std::string_view bare_name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry conventionally means the working folder, so it is skipped. A PATH that
    // is set but empty therefore finds nothing, while an unset one uses the default folders.
    if (!dir.empty()) {
      std::string candidate = join_path(dir, bare_name);
      struct stat st;
      // access alone would accept a folder, since folders carry execute permission too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(error_from_code(ENOENT));
}

std::expected<void, SysError> spawn_detached(const std::string& program,
                                             const std::vector<std::string>& args,
                                             bool system_program) {
  std::string resolved = program;
  if (system_program) {
    auto found = find_system_program(program);
    if (!found) return std::unexpected(found.error());
    resolved = *found;
  }
  // The child sees the name as the caller gave it as its argument 0, not the resolved path.
  std::vector<char*> argv = make_argv(program, args);
  pid_t pid;
  int rc = ::posix_spawn(&pid, resolved.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(error_from_code(rc));
  // The child outlives us; nobody waits for it. Reaping happens when we exit.
  return {};
}

std::expected<void, SysError> spawn_through_cmd(const std::string& target) {
  return spawn_detached("cmd", {"/C", target}, /*system_program=*/true);
}

std::expected<RunResult, SysError> run_system_program(std::string_view bare_name,
                                                      const std::vector<std::string>& args) {
  auto found = find_system_program(bare_name);
  if (!found) return std::unexpected(found.error());
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of started programs; the copies that dup2 makes
  // as 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
  std::string name(bare_name);
  std::vector<char*> argv = make_argv(name, args);
  pid_t pid;
  int rc = ::posix_spawn(&pid, found->c_str(), &actions, nullptr, argv.data(), environ);
  // Our write end must be closed before reading starts: while it is open, read never reports the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return std::unexpected(error_from_code(rc));
  }
  RunResult result;
  char buf[4096];
  for (;;) {
    // Only a read interrupted by a signal is retried. The end of the output and other errors both
    // leave the loop with what was collected so far.
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out_pipe[0]);
  // Waiting comes after the pipe is drained, because a child blocked on a full pipe would never
  // end.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported the way shells do it: signal 9 gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string get_env(const std::string& name) {
  // An unset variable and an empty one both read as "".
  const char* v = ::getenv(name.c_str());
  return v ? v : "";
}

// The last argument makes setenv replace an existing value.
void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace platform
