/*
 * Finds and starts programs through the wide-character Windows calls, converting from and to UTF-8
 * at the edges. Each start goes through create_process, whose caller owns the returned handles and
 * must close them. Starts that are not waited for release both at once, while run_system_program
 * keeps the process handle until the output is drained and the exit code read.
 */
#include <windows.h>

#include "platform/path.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace platform {
namespace {

// The failure value has all its bits set, the directory bit included, so it is tested for by
// itself. Whatever exists and is not a folder counts as a file.
bool is_regular_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring system_folder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  // When the buffer is too small the call returns the size it needs, and on failure 0. Both become
  // an empty string, which find_system_program skips; windows_folder works the same way.
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring windows_folder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// Starts a process; `application` is the file to run, `command_line` what it receives.
std::expected<PROCESS_INFORMATION, SysError> create_process(const std::string& application,
                                                            const std::string& command_line,
                                                            STARTUPINFOW* startup,
                                                            bool inherit_handles) {
  std::wstring app = to_wide(application);
  // CreateProcessW may write into the command line, so it needs this modifiable copy.
  std::wstring line = to_wide(command_line);
  PROCESS_INFORMATION pi{};
  // Passing the file separately keeps Windows from taking the program out of the command line and
  // searching for it.
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                      nullptr, startup, &pi))
    return std::unexpected(last_error());
  // Windows always hands back both handles. Wine starts a Unix program (the tests' FTP
  // server) without any: the process handle is null and the thread handle whatever lay on
  // the stack, often a live handle of ours, which releasing would close.
  if (pi.hProcess == nullptr) pi.hThread = nullptr;
  return pi;
}

}  // namespace

std::expected<std::string, SysError> own_executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::unexpected(last_error());
    // A truncated path returns the full buffer size, so only a smaller count proves that the path
    // is whole.
    if (n < buf.size()) {
      buf.resize(n);
      return to_utf8(buf);
    }
    // The buffer doubles from 260 up to 33280, the first size past this bound, and that size is
    // still tried before giving up.
    if (buf.size() >= 32768) return std::unexpected(error_from_code(ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, SysError> find_system_program(std::string_view bare_name) {
  std::wstring file = to_wide(bare_name) + L".exe";
  std::vector<std::wstring> dirs = {system_folder(), windows_folder()};
  // With no buffer the call returns the size including the terminating NUL; the second call
  // returns the length without it, so the resize drops the NUL.
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring path(n, L'\0');
    n = GetEnvironmentVariableW(L"PATH", path.data(), n);
    path.resize(n);
    size_t start = 0;
    while (start <= path.size()) {
      size_t semi = path.find(L';', start);
      std::wstring dir = path.substr(start, semi == std::wstring::npos ? std::wstring::npos
                                                                       : semi - start);
      // PATH entries may be wrapped in quotes, which are not part of the folder name. An entry of
      // just two quotes becomes empty and is dropped below.
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
        dir = dir.substr(1, dir.size() - 2);
      if (!dir.empty()) dirs.push_back(dir);
      if (semi == std::wstring::npos) break;
      start = semi + 1;
    }
  }
  for (const std::wstring& dir : dirs) {
    // Skipping empty names also protects back() below, which needs at least one character.
    if (dir.empty()) continue;
    std::wstring candidate = dir;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate.push_back(L'\\');
    candidate += file;
    if (is_regular_file(candidate)) return to_utf8(candidate);
  }
  return std::unexpected(error_from_code(ERROR_FILE_NOT_FOUND));
}

std::expected<void, SysError> spawn_detached(const std::string& program,
                                             const std::vector<std::string>& args,
                                             bool system_program) {
  std::string application = program;
  if (system_program) {
    auto found = find_system_program(program);
    if (!found) return std::unexpected(found.error());
    application = *found;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The file to run is the resolved path, while the command line still carries the program as the
  // caller named it.
  auto pi = create_process(application, build_command_line(program, args), &si, FALSE);
  if (!pi) return std::unexpected(pi.error());
  // Closing the handles does not end the process; it only gives up our means to wait for it.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

std::expected<void, SysError> spawn_through_cmd(const std::string& target) {
  auto found = find_system_program("cmd");
  if (!found) return std::unexpected(found.error());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // "cmd" here is only the name the interpreter sees in its command line; the file that runs is
  // the one found above.
  auto pi = create_process(*found, cmd_command_line("cmd", target), &si, FALSE);
  if (!pi) return std::unexpected(pi.error());
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

std::expected<RunResult, SysError> run_system_program(std::string_view bare_name,
                                                      const std::vector<std::string>& args) {
  auto found = find_system_program(bare_name);
  if (!found) return std::unexpected(found.error());

  // Handles created with these attributes can be inherited, which the child's standard streams
  // require.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return std::unexpected(last_error());
  // The read end is ours alone, so inheritance is switched off again for it.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = null_in;
  si.hStdOutput = write_end;
  si.hStdError = write_end;
  // Inheritance must be on here, or the three stream handles would mean nothing in the child.
  auto pi = create_process(*found, build_command_line(bare_name, args), &si, TRUE);
  // Our write end has to go before reading: ReadFile reports the end of the output only when the
  // last write handle is closed.
  CloseHandle(write_end);
  if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
  if (!pi) {
    CloseHandle(read_end);
    return std::unexpected(pi.error());
  }
  CloseHandle(pi->hThread);

  RunResult result;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0)
    result.output.append(buf, got);
  CloseHandle(read_end);
  // The wait comes after the output is drained, since a child blocked on a full pipe would never
  // end.
  WaitForSingleObject(pi->hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi->hProcess, &code);
  CloseHandle(pi->hProcess);
  // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
  result.exit_code = static_cast<int>(code);
  return result;
}

std::string get_env(const std::string& name) {
  std::wstring wname = to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // Zero means the variable could not be read, usually because it is not set. An empty value gives
  // 1 for its NUL and ends as "" too.
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return to_utf8(value);
}

void set_env(const std::string& name, const std::string& value) {
  // Both converted strings live until the call returns, so the pointers stay valid throughout.
  SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str());
}

}  // namespace platform
