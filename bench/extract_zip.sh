#!/usr/bin/env bash
# Extraction of a package, timed: a ~256 MiB package (one 200 MiB file, half text and half
# random bytes, plus 2,000 small text files) written by 7-Zip with Deflate, once with
# AES-256 and once with ZipCrypto, extracted by the project's reader (tests/helpers/
# velmora_unzip.cpp), by 7-Zip on one thread (`7zz x -mmt=1`) and by bsdtar. Each tool's
# output is checked against the source files once, so a fast wrong answer shows.
#
# Usage: bench/extract_zip.sh VELMORA_UNZIP [FOLDER] [RUNS]
#   VELMORA_UNZIP  the built extractor (build/native/velmora_unzip)
#   FOLDER         where to work (default build/bench); "velmora-unzip.*" is made in it. A
#                  RAM disk (/dev/shm) shows the programs' own cost best.
#   RUNS           runs per tool and archive (default 3)
# Prints one line per tool and archive: "bench<TAB>extract, <encryption>, <file system><TAB>
# tool<TAB>seconds<TAB>peak KiB<TAB>CPU seconds", seconds (wall clock) and CPU seconds (user
# and system) the medians of the runs; each run goes to standard error. On a busy machine
# the CPU seconds compare the programs better than the wall clock.
set -euo pipefail
usage="usage: bench/extract_zip.sh VELMORA_UNZIP [FOLDER] [RUNS]"
tool=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
runs=${3:-3}
mkdir -p "$base"
# A folder of this run's own: two runs at once (on a shared machine) must not meet.
work=$(mktemp -d "$(realpath "$base")/velmora-unzip.XXXXXX")
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

/usr/bin/python3 - "$work/src" <<'EOF'
import os, random, sys
src = sys.argv[1]
rng = random.Random(2024)
words = ("update package launcher folder entry stream archive version server client "
         "texture model sound level config script data the a of and to in").split()
text = "".join(rng.choice(words) + rng.choice("  ,.\n") for _ in range(20000)).encode()
with open(os.path.join(src, "big.bin"), "wb") as f:
    for i in range(200 * 16):  # 64 KiB pieces: text and random bytes in turn
        if i % 2:
            f.write(rng.randbytes(65536))
        else:
            start = rng.randrange(len(text) - 65536)
            f.write(text[start:start + 65536])
for d in range(20):
    folder = os.path.join(src, "assets", "group%02d" % d)
    os.makedirs(folder)
    for n in range(100):
        size = rng.randrange(1000, 56000)
        start = rng.randrange(len(text) - size)
        with open(os.path.join(folder, "item%03d.txt" % n), "wb") as f:
            f.write(text[start:start + size])
EOF

(
  cd "$work/src"
  7zz a -tzip -mm=Deflate -p417 -mem=AES256 ../aes256.zip . >/dev/null
  7zz a -tzip -mm=Deflate -p417 -mem=ZipCrypto ../zipcrypto.zip . >/dev/null
)
echo "package: $(du -sm "$work/src" | cut -f1) MiB of files;" \
  "archives $(du -m "$work/aes256.zip" | cut -f1) MiB (AES-256)," \
  "$(du -m "$work/zipcrypto.zip" | cut -f1) MiB (ZipCrypto)" >&2

command_for() {  # $1 = tool name, $2 = archive, $3 = output folder; sets cmd
  case $1 in
    velmora_unzip) cmd=("$tool" "$2" "$3" 417) ;;
    7zz-mmt1) cmd=(7zz x -mmt=1 -p417 -y -o"$3" "$2") ;;
    bsdtar) cmd=(bsdtar -x --passphrase 417 -f "$2" -C "$3") ;;
  esac
}

fstype=$(stat -f -c %T "$work")
for archive in aes256 zipcrypto; do
  for name in velmora_unzip 7zz-mmt1 bsdtar; do
    times=()
    cpus=()
    peak=0
    for ((run = 1; run <= runs; run++)); do
      rm -rf "$work/out"
      mkdir -p "$work/out"
      sync
      command_for "$name" "$work/$archive.zip" "$work/out"
      /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "${cmd[@]}" >/dev/null
      read -r seconds kib user sys <"$work/time.txt"
      cpu=$(echo "$user $sys" | awk '{printf "%.2f", $1 + $2}')
      echo "run $run: $archive $name ${seconds}s ${kib} KiB, CPU ${cpu}s" >&2
      times+=("$seconds")
      cpus+=("$cpu")
      ((kib > peak)) && peak=$kib
      if ((run == 1)); then
        diff -r "$work/src" "$work/out" >/dev/null ||
          { echo "$name extracted $archive.zip wrongly" >&2; exit 1; }
      fi
    done
    median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
    cpu_median=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p")
    printf 'bench\textract, %s, %s\t%s\t%s\t%s\t%s\n' "$archive" "$fstype" "$name" "$median" \
      "$peak" "$cpu_median"
  done
done
