// The demo's application: a stand-in for the real "tarvion" that the updater keeps up to
// date. It tells which version it was built as (TARVION_VERSION), what its support folder
// says, and which arguments it received, so that the demo can show the updater's launch:
// no arguments in normal mode, "-no" and the failure text in error mode.
//
// The same lines also go into "tarvion-said.txt" in the working folder, ending with "end":
// the updater starts the application without waiting for it, so the demo script waits for
// that file to know the application has had its say.
//
// Built on its own (no project library), natively or with MinGW-w64:
//   x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -static -municode -DTARVION_VERSION=2 ...
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#endif

#ifndef TARVION_VERSION
#error "build with -DTARVION_VERSION=<n>"
#endif
#define TARVION_STR2(x) #x
#define TARVION_STR(x) TARVION_STR2(x)

namespace {

#ifdef _WIN32
std::string to_utf8(const wchar_t* wide) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));  // without the terminating NUL
  return out;
}

// The failure text is Spanish: on a console it goes out as UTF-16 so that accents show
// whatever the console's code page; into a file or pipe it goes as UTF-8.
void say(const std::string& text) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  DWORD done = 0;
  if (GetConsoleMode(h, &mode)) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &done, nullptr);
  } else {
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  }
}
#else
void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}
#endif

std::string support_files_version() {
  std::ifstream in("_internal/version.txt");
  std::string line;
  if (!in || !std::getline(in, line)) return "(missing)";
  return line;
}

std::string report(const std::vector<std::string>& args) {
  std::ostringstream out;
  out << "    [tarvion] version " TARVION_STR(TARVION_VERSION) " running (support files: "
      << support_files_version() << ")\n";
  if (args.empty()) out << "    [tarvion] no arguments: normal start\n";
  for (size_t i = 0; i < args.size(); ++i)
    out << "    [tarvion] argument " << i + 1 << ": [" << args[i] << "]\n";
  if (!args.empty() && args[0] == "-no")
    out << "    [tarvion] started in error mode: the update failed\n";
  return out.str();
}

int run(const std::vector<std::string>& args) {
  std::string text = report(args);
  say(text);
  std::ofstream record("tarvion-said.txt", std::ios::binary | std::ios::trunc);
  record << text << "end\n";
  return record ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
