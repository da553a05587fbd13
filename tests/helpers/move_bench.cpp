// Drives the installation's move step on its own, for bench/move.sh: in the folder given it
// moves the staging folder "temp_zip" over the installed files exactly as a run does (every
// replaced file set aside in the rollback backup, the backup dropped at the end, the staging
// folder removed), and prints how many files it moved. The benchmark times the process.
#include <cstdio>
#include <string>

#include "install/move.h"
#include "platform/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: move_bench FOLDER\n  moves FOLDER/temp_zip into FOLDER\n");
    return 2;
  }
  if (auto entered = platform::change_dir(argv[1]); !entered) {
    std::fprintf(stderr, "move_bench: %s: %s\n", argv[1], entered.error().text().c_str());
    return 1;
  }
  auto moved = install::move_to_root("temp_zip");
  if (!moved) {
    std::fprintf(stderr, "move_bench: the move failed: %s\n", moved.error().text.c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*moved));
  return 0;
}
