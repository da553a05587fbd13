#!/usr/bin/env bash
# A package of many small files with long paths, as PyInstaller-style applications have: its
# central directory is many megabytes. Makes FILES files whose paths are 170 characters long
# below `_internal`, packs them with the command the README gives vendors
# (`7zz a -tzip -p417 -mem=AES256 ../tarvion.zip tarvion.exe _internal`), then
#   - measures the peak memory of the project's extraction (tests/helpers/velmora_unzip.cpp,
#     which calls the installation's own extraction routine) with /usr/bin/time -v;
#   - times it against 7-Zip on one thread (`7zz x -mmt=1`) in alternating runs (ours, 7-Zip,
#     ours, 7-Zip, ...), so that a change in the machine's load falls on both, and prints
#     each pair's ratio and the medians.
# Each tool's output is checked against the source files once.
#
# Usage: bench/big_directory.sh VELMORA_UNZIP [FOLDER] [FILES] [RUNS]
#   VELMORA_UNZIP  the built extractor (a Release build: build/bench-native/velmora_unzip)
#   FOLDER         where to work (default build/bench); "velmora-bigcd.*" is made in it
#   FILES          files in the package (default 100000; the issue's case is 70000)
#   RUNS           runs per tool (default 3)
set -euo pipefail
usage="usage: bench/big_directory.sh VELMORA_UNZIP [FOLDER] [FILES] [RUNS]"
tool=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
files=${3:-100000}
runs=${4:-3}
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-bigcd.XXXXXX")
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/release" "$files" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(170)
os.makedirs(os.path.join(root, "_internal"))
with open(os.path.join(root, "tarvion.exe"), "wb") as f:
    f.write(b"MZ" + bytes(rng.getrandbits(8) for _ in range(4000)))
words = "import module package data value return self class def".split()
for i in range(count):
    # _internal/libNN/package_NNN_modules/ (100 files a folder), then a file name that brings
    # the path to 170 characters.
    folder = "_internal/lib%02d/package_%03d_modules" % (i // 100 % 50, i // 100)
    stem = "/module_%06d_" % i
    name = folder + stem + "x" * (170 - len(folder) - len(stem) - 4) + ".pyc"
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(" ".join(rng.choice(words) for _ in range(rng.randrange(10, 200))))
PY
(cd "$work/release" && 7zz a -tzip -p417 -mem=AES256 ../tarvion.zip tarvion.exe _internal >/dev/null)
/usr/bin/python3 - "$work/tarvion.zip" <<'PY' >&2
import struct, sys
data = open(sys.argv[1], "rb").read()
end = data.rfind(b"PK\x05\x06")
count, size = struct.unpack("<HI", data[end + 10:end + 16])
if data.rfind(b"PK\x06\x06") >= 0:
    z = data.rfind(b"PK\x06\x06")
    count, size = struct.unpack("<QQ", data[z + 32:z + 48])
print("package: %d entries, %.1f MiB, central directory %.1f MiB"
      % (count, len(data) / 2**20, size / 2**20))
PY

command_for() {  # $1 = tool, $2 = output folder; sets cmd
  case $1 in
    velmora_unzip) cmd=("$tool" "$work/tarvion.zip" "$2" 417) ;;
    7zz-mmt1) cmd=(7zz x -mmt=1 -p417 -y -o"$2" "$work/tarvion.zip") ;;
  esac
}

for name in velmora_unzip 7zz-mmt1; do
  rm -rf "$work/out"
  mkdir -p "$work/out"
  command_for "$name" "$work/out"
  "${cmd[@]}" >/dev/null
  diff -r "$work/release" "$work/out" >/dev/null || { echo "$name extracted wrongly" >&2; exit 1; }
done
rm -rf "$work/out"
mkdir -p "$work/out"
/usr/bin/time -v "$tool" "$work/tarvion.zip" "$work/out" 417 2>"$work/time-v.txt"
peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time-v.txt")
echo "velmora_unzip peak memory: $peak KiB ($((peak / 1024)) MiB)" >&2

declare -A wall cpu
ratios=()
for ((run = 1; run <= runs; run++)); do
  for name in velmora_unzip 7zz-mmt1; do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    sync
    command_for "$name" "$work/out"
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "${cmd[@]}" >/dev/null
    read -r seconds user sys <"$work/time.txt"
    wall[$name,$run]=$seconds
    cpu[$name,$run]=$(echo "$user $sys" | awk '{printf "%.2f", $1 + $2}')
    echo "run $run: $name ${seconds}s, CPU ${cpu[$name,$run]}s" >&2
  done
  ratios+=("$(echo "${wall[velmora_unzip,$run]} ${wall[7zz-mmt1,$run]}" | awk '{printf "%.2f", $1 / $2}')")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
for name in velmora_unzip 7zz-mmt1; do
  w=() c=()
  for ((run = 1; run <= runs; run++)); do w+=("${wall[$name,$run]}"); c+=("${cpu[$name,$run]}"); done
  printf 'bench\textract, %s files, 170-char paths\t%s\t%s\t%s\n' "$files" "$name" \
    "$(median "${w[@]}")" "$(median "${c[@]}")"
done
echo "velmora ÷ 7-Zip, wall clock, pair by pair: ${ratios[*]}; median $(median "${ratios[@]}")"
