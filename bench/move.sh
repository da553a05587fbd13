#!/usr/bin/env bash
# The installation's move, timed: a package of 10,000 small files (tarvion.exe and
# _internal/ with nine folders of 1,111) moved from the staging folder into an application
# folder that already holds the older version of every one of them. velmora_pull's move
# (move_to_root, through the move_bench driver) against plain `mv` of the same files into
# the same folder (one `mv -f -t` per folder, which is as little work as the file system
# allows: one rename per file).
#
# Our move does more on purpose: every installed file it replaces is first renamed into a
# backup folder, so that a failed move can put the old version back, and the backup is
# removed once every file is in place. The ratio is the price of that rollback.
#
# Where the folders live matters more than either program: replacing a file frees the old
# one's blocks, and on a disk mounted with online discard that costs milliseconds per file,
# for both tools alike. So it runs on the disk of the checkout and, where there is one, on a
# RAM disk, which shows the programs' own cost.
#
# Usage: bench/move.sh MOVE_BENCH [FOLDER] [RUNS]
#   MOVE_BENCH  the built driver (tests/helpers/move_bench.cpp)
#   FOLDER      where to work (default build/bench); a folder "velmora-move" is made in it
#   RUNS        runs per tool (default 3)
# Prints one line per tool: "bench<TAB>move, <file system><TAB>tool<TAB>seconds<TAB>peak
# KiB<TAB>CPU seconds", seconds (wall clock) and CPU seconds (user + system) the medians of
# the runs; each run goes to standard error.
set -euo pipefail
usage="usage: bench/move.sh MOVE_BENCH [FOLDER] [RUNS]"
driver=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
runs=${3:-3}
mkdir -p "$base"
work=$(realpath "$base")/velmora-move
fstype=$(df --output=fstype "$base" | tail -n 1)  # stat -f calls ext4 "ext2/ext3"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# The two versions, made once: the same 10,000 paths, different contents.
/usr/bin/python3 - "$work" <<'EOF'
import os, sys
work = sys.argv[1]
for version in (1, 2):
    root = os.path.join(work, "v%d" % version)
    os.makedirs(root)
    with open(os.path.join(root, "tarvion.exe"), "wb") as f:
        f.write(b"MZ" + bytes([version]) * 4000)
    for d in range(9):
        folder = os.path.join(root, "_internal", "part%02d" % d)
        os.makedirs(folder)
        for i in range(1111):
            with open(os.path.join(folder, "mod%04d.py" % i), "w") as f:
                f.write(("# version %d of module %d.%d\n" % (version, d, i)) * (8 + i % 40))
EOF
files=$(find "$work/v2" -type f | wc -l)
[[ $files -eq 10000 ]] || { echo "move.sh: expected 10000 files, made $files" >&2; exit 1; }

# A fresh application folder holding version 1, with version 2 in its staging folder.
prepare() {
  rm -rf "$work/app"
  cp -a "$work/v1" "$work/app"
  # The installed version has long been on the disk; the new one was just extracted.
  sync -f "$work/app" 2>/dev/null || true
  cp -a "$work/v2" "$work/app/temp_zip"
}
verify() {  # every file of version 2 in place, nothing else left behind
  diff -r "$work/v2" "$work/app" >/dev/null ||
    { echo "move.sh: $1 left the folder different from version 2" >&2; exit 1; }
}

plain_mv() {
  cd "$work/app/temp_zip"
  mv -f -t .. tarvion.exe
  for d in _internal/part*; do mv -f -t "../$d" "$d"/*; done
  cd .. && rm -r temp_zip
}
export -f plain_mv
export work

measure() {  # $1 = tool name, rest = command; prints "seconds peak_kib cpu_seconds"
  local name=$1 start end
  shift
  prepare
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null
  end=$(date +%s.%N)
  verify "$name"
  awk -v a="$start" -v b="$end" -F': ' '
    /Maximum resident set size/ { kib = $2 }
    /User time \(seconds\)/ { cpu += $2 }
    /System time \(seconds\)/ { cpu += $2 }
    END { printf "%.4f %d %.2f\n", b - a, kib, cpu }' "$work/time.txt"
}

median() { sort -n | awk '{ v[NR] = $0 } END { print v[int((NR + 1) / 2)] }'; }

# The tools take turns, run by run, so that a change in the machine's load (or in what the
# disk is still doing in the background) falls on both alike.
tools=(velmora_pull mv)
for tool in "${tools[@]}"; do : >"$work/$tool.runs"; done
for ((r = 1; r <= runs; r++)); do
  for tool in "${tools[@]}"; do
    if [[ $tool == velmora_pull ]]; then
      result=$(measure "$tool" "$driver" "$work/app")
    else
      result=$(measure "$tool" bash -c plain_mv)
    fi
    echo "move ($fstype) $tool run $r: $result" >&2
    echo "$result" >>"$work/$tool.runs"
  done
done
for tool in "${tools[@]}"; do
  secs=$(cut -d' ' -f1 "$work/$tool.runs" | median)
  kib=$(cut -d' ' -f2 "$work/$tool.runs" | sort -n | tail -1)
  cpu=$(cut -d' ' -f3 "$work/$tool.runs" | median)
  printf 'bench\tmove, %s\t%s\t%s\t%s\t%s\n' "$fstype" "$tool" "$secs" "$kib" "$cpu"
done
