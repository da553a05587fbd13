// Extracts a ZIP archive with the installation's own extraction routine (the one each
// extraction attempt of a run calls: names, free space, overlapping entries and every
// entry's checks included), for the benchmark (bench/extract_zip.sh, bench/big_directory.sh)
// and for looking at a package by hand:
//
//   velmora_unzip ARCHIVE FOLDER [PASSWORD]
//
// FOLDER is made when missing. Exit code 0 when every entry was extracted and passed its
// checks; otherwise the run's own error text goes to standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "install/extraction.h"
#include "platform/args.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::command_line_args(argc, argv);
  if (args.size() < 3 || args.size() > 4) {
    std::fprintf(stderr, "velmora_unzip: usage: velmora_unzip ARCHIVE FOLDER [PASSWORD]\n");
    return 2;
  }
  const std::string& folder = args[2];
  std::string password = args.size() == 4 ? args[3] : "";
  if (auto made = platform::create_dirs(folder); !made) {
    std::fprintf(stderr, "velmora_unzip: %s: %s\n", folder.c_str(), made.error().text().c_str());
    return 1;
  }
  if (auto extracted = install::extract_archive(args[1], folder, password); !extracted) {
    std::fprintf(stderr, "velmora_unzip: %s: %s\n", args[1].c_str(),
                 extracted.error().display().c_str());
    return 1;
  }
  return 0;
}
