#!/usr/bin/env bash
# A PPMd package of many small entries, where each entry's own set-up (key derivation, a
# fresh model) weighs more than its data: ENTRIES files of 1 to 30 KiB, a third word text,
# a third base64 lines and a third slices of the system's shared libraries, packed by 7-Zip
# with `-mm=PPMd -mem=AES256`. Then
#   - times the project's extraction (tests/helpers/velmora_unzip.cpp, which calls the
#     installation's own extraction routine) against 7-Zip on one thread (`7zz x -mmt=1`)
#     in alternating runs (ours, 7-Zip, ours, 7-Zip, ...), so that a change in the
#     machine's load falls on both, and prints each pair's ratio and the medians.
# Each tool's output is checked against the source files once.
#
# The files come from a seeded generator: the same SEED makes the same text entries on any
# machine; the library slices are taken from the sorted list of /usr/lib/x86_64-linux-gnu's
# shared libraries, so they are the same on machines with the same packages installed.
#
# Usage: bench/small_entries.sh VELMORA_UNZIP [FOLDER] [RUNS]
#        bench/small_entries.sh --make FOLDER   only make FOLDER/src and FOLDER/package.zip
#   VELMORA_UNZIP  the built extractor (a Release build: build/bench-native/velmora_unzip)
#   FOLDER         where to work (default build/bench); "velmora-small.*" is made in it. A
#                  RAM disk (/dev/shm) shows the programs' own cost best.
#   RUNS           runs per tool (default 5)
# Environment: BENCH_ENTRIES (default 2000), BENCH_SEED (default 25).
set -euo pipefail
usage="usage: bench/small_entries.sh VELMORA_UNZIP [FOLDER] [RUNS] | --make FOLDER"
entries=${BENCH_ENTRIES:-2000}
seed=${BENCH_SEED:-25}
[[ $entries =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ENTRIES: a number of files" >&2; exit 2; }
[[ $seed =~ ^[0-9]+$ ]] || { echo "BENCH_SEED: a number" >&2; exit 2; }

make_package() {  # $1 = folder: makes $1/src and $1/package.zip
  mkdir -p "$1/src"
  /usr/bin/python3 - "$1/src" "$entries" "$seed" <<'PY'
import base64, os, random, sys
src, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
libdir = "/usr/lib/x86_64-linux-gnu"
libs = sorted(os.path.join(libdir, n) for n in os.listdir(libdir)
              if ".so" in n and os.path.isfile(os.path.join(libdir, n))
              and not os.path.islink(os.path.join(libdir, n))
              and os.path.getsize(os.path.join(libdir, n)) >= 256 * 1024)
if not libs:
    sys.exit("no shared libraries of 256 KiB or more in " + libdir)
words = ("update package launcher folder entry stream archive version server client "
         "texture model sound level config script data the a of and to in").split()
for i in range(count):
    folder = os.path.join(src, "group%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    size = rng.randrange(1024, 30 * 1024 + 1)
    kind = i % 3
    if kind == 0:  # word text
        data = b""
        while len(data) < size:
            data += (rng.choice(words) + rng.choice("  ,.\n")).encode()
        name = "text%04d.txt" % i
    elif kind == 1:  # base64 lines of bytes that repeat in part
        raw = bytes(rng.choice(b"abcdefgh\0\1\2\3") if rng.random() < 0.5 else rng.getrandbits(8)
                    for _ in range(size * 3 // 4 + 3))
        data = b"\n".join(base64.b64encode(raw)[j:j + 76] for j in range(0, size, 76))
        name = "blob%04d.b64" % i
    else:  # a slice of a shared library
        lib = rng.choice(libs)
        with open(lib, "rb") as f:
            f.seek(rng.randrange(os.path.getsize(lib) - size))
            data = f.read(size)
        name = "part%04d.bin" % i
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data[:size])
PY
  (cd "$1/src" && 7zz a -tzip -mm=PPMd -p417 -mem=AES256 ../package.zip . >/dev/null)
  echo "package: $entries files, $(du -sk "$1/src" | cut -f1) KiB; $1/package.zip" \
    "$(du -k "$1/package.zip" | cut -f1) KiB" >&2
}

if [[ ${1:-} == --make ]]; then
  make_package "${2:?$usage}"
  exit 0
fi

tool=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
runs=${3:-5}
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-small.XXXXXX")
trap 'rm -rf "$work"' EXIT
make_package "$work"

command_for() {  # $1 = tool, $2 = output folder; sets cmd
  case $1 in
    velmora_unzip) cmd=("$tool" "$work/package.zip" "$2" 417) ;;
    7zz-mmt1) cmd=(7zz x -mmt=1 -p417 -y -o"$2" "$work/package.zip") ;;
  esac
}

for name in velmora_unzip 7zz-mmt1; do
  rm -rf "$work/out"
  mkdir -p "$work/out"
  command_for "$name" "$work/out"
  "${cmd[@]}" >/dev/null
  diff -r "$work/src" "$work/out" >/dev/null || { echo "$name extracted wrongly" >&2; exit 1; }
done

declare -A wall cpu
ratios=()
for ((run = 1; run <= runs; run++)); do
  for name in velmora_unzip 7zz-mmt1; do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    command_for "$name" "$work/out"
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "${cmd[@]}" >/dev/null
    read -r seconds user sys <"$work/time.txt"
    wall[$name,$run]=$seconds
    cpu[$name,$run]=$(echo "$user $sys" | awk '{printf "%.2f", $1 + $2}')
    echo "run $run: $name ${seconds}s, CPU ${cpu[$name,$run]}s" >&2
  done
  ratios+=("$(echo "${cpu[velmora_unzip,$run]} ${cpu[7zz-mmt1,$run]}" | awk '{printf "%.2f", $1 / $2}')")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
fstype=$(stat -f -c %T "$work")
for name in velmora_unzip 7zz-mmt1; do
  w=() c=()
  for ((run = 1; run <= runs; run++)); do w+=("${wall[$name,$run]}"); c+=("${cpu[$name,$run]}"); done
  printf 'bench\textract, ppmd, %s small entries, %s\t%s\t%s\t%s\n' "$entries" "$fstype" "$name" \
    "$(median "${w[@]}")" "$(median "${c[@]}")"
done
echo "velmora ÷ 7-Zip, CPU seconds, pair by pair: ${ratios[*]}; median $(median "${ratios[@]}")"
