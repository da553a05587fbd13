#!/usr/bin/env bash
# Extraction of a package, timed: a ~256 MiB package (one 200 MiB file, half text and half
# random bytes, plus 2,000 small text files) written by 7-Zip in each way a package may be
# packed: Deflate with AES-256, with ZipCrypto and without encryption, and Store, LZMA,
# BZip2 and PPMd with AES-256. Each is extracted by the project's reader (tests/helpers/
# velmora_unzip.cpp), by 7-Zip on one thread (`7zz x -mmt=1`) and by bsdtar where bsdtar
# can (it cannot decrypt AES entries packed with LZMA, BZip2 or PPMd). Each tool's output
# is checked against the source files once, so a fast wrong answer shows.
#
# Usage: bench/extract_zip.sh VELMORA_UNZIP [FOLDER] [RUNS]
#        bench/extract_zip.sh --make FOLDER   only make FOLDER/src and FOLDER/<archive>.zip,
#                                             for timing by other means (A B A B, strace)
#   VELMORA_UNZIP  the built extractor (build/native/velmora_unzip)
#   FOLDER         where to work (default build/bench); "velmora-unzip.*" is made in it. A
#                  RAM disk (/dev/shm) shows the programs' own cost best.
#   RUNS           runs per tool and archive (default 3)
# Environment:
#   BENCH_BIG_MIB   size of the large file in MiB (default 200); PPMd takes about a minute
#                   per run at the full size, a smaller file gives a quicker table
#   BENCH_ARCHIVES  which packages, of: aes256 zipcrypto deflate store lzma bzip2 ppmd
#                   (default all)
# Prints one line per tool and archive: "bench<TAB>extract, <encryption>, <file system><TAB>
# tool<TAB>seconds<TAB>peak KiB<TAB>CPU seconds", seconds (wall clock) and CPU seconds (user
# and system) the medians of the runs; each run goes to standard error. On a busy machine
# the CPU seconds compare the programs better than the wall clock.
set -euo pipefail
usage="usage: bench/extract_zip.sh VELMORA_UNZIP [FOLDER] [RUNS] | --make FOLDER"
big_mib=${BENCH_BIG_MIB:-200}
archives=(${BENCH_ARCHIVES:-aes256 zipcrypto deflate store lzma bzip2 ppmd})
[[ $big_mib =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_BIG_MIB: a number of MiB" >&2; exit 2; }
if [[ ${1:-} == --make ]]; then
  only_make=1
  mkdir -p "${2:?$usage}"
  work=$(realpath "$2")
  mkdir -p "$work/src"
else
  only_make=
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
fi

/usr/bin/python3 - "$work/src" "$big_mib" <<'EOF'
import os, random, sys
src = sys.argv[1]
big_mib = int(sys.argv[2])
rng = random.Random(2024)
words = ("update package launcher folder entry stream archive version server client "
         "texture model sound level config script data the a of and to in").split()
text = "".join(rng.choice(words) + rng.choice("  ,.\n") for _ in range(20000)).encode()
with open(os.path.join(src, "big.bin"), "wb") as f:
    for i in range(big_mib * 16):  # 64 KiB pieces: text and random bytes in turn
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

pack() {  # $1 = archive name: 7-Zip's options for it
  case $1 in
    aes256) echo -mm=Deflate -p417 -mem=AES256 ;;
    zipcrypto) echo -mm=Deflate -p417 -mem=ZipCrypto ;;
    deflate) echo -mm=Deflate ;;
    store) echo -mm=Copy -p417 -mem=AES256 ;;
    lzma) echo -mm=LZMA -p417 -mem=AES256 ;;
    bzip2) echo -mm=BZip2 -p417 -mem=AES256 ;;
    ppmd) echo -mm=PPMd -p417 -mem=AES256 ;;
    *) echo "unknown archive $1" >&2; exit 2 ;;
  esac
}
sizes=()
for archive in "${archives[@]}"; do
  options=$(pack "$archive")
  (cd "$work/src" && 7zz a -tzip $options "../$archive.zip" . >/dev/null)
  sizes+=("$archive $(du -m "$work/$archive.zip" | cut -f1) MiB")
done
echo "package: $(du -sm "$work/src" | cut -f1) MiB of files; archives: $(IFS=,; echo "${sizes[*]}")" >&2
[[ -n $only_make ]] && exit 0

command_for() {  # $1 = tool name, $2 = archive, $3 = output folder; sets cmd
  case $1 in
    velmora_unzip) cmd=("$tool" "$2" "$3" 417) ;;
    7zz-mmt1) cmd=(7zz x -mmt=1 -p417 -y -o"$3" "$2") ;;
    bsdtar) cmd=(bsdtar -x --passphrase 417 -f "$2" -C "$3") ;;
  esac
}

fstype=$(stat -f -c %T "$work")
for archive in "${archives[@]}"; do
  tools=(velmora_unzip 7zz-mmt1 bsdtar)
  case $archive in lzma | bzip2 | ppmd) tools=(velmora_unzip 7zz-mmt1) ;; esac
  for name in "${tools[@]}"; do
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
