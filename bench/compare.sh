#!/usr/bin/env bash
# Comparison of an installed folder with the package's manifest, timed: a 200 MiB install of
# 2,001 files (bench/make_release.py: 20 folders of 100, sizes from 1 KiB to about 200 KiB)
# whose manifest lists every file with the right size, so that every file is hashed, the
# worst case. The project's comparison
# (tests/helpers/velmora_manifest.cpp, `compare`) against `b2sum -l 256` hashing the same
# files, side by side with hyperfine, from the page cache. The comparison must find nothing
# in the untouched install, and exactly the 5 files changed (same size) and the 1 deleted
# afterwards. Goal: under 1 s.
#
# Usage: bench/compare.sh VELMORA_MANIFEST [FOLDER] [RUNS]
#   VELMORA_MANIFEST  the built helper (build/native/velmora_manifest)
#   FOLDER            where to work (default build/bench); "velmora-compare.*" is made in it
#   RUNS              runs per tool (default 5)
# Prints one line per tool: "bench<TAB>compare 200 MiB<TAB>tool<TAB>seconds<TAB>peak KiB<TAB>
# CPU seconds", seconds the median wall clock, CPU seconds the mean user + system time.
set -euo pipefail
usage="usage: bench/compare.sh VELMORA_MANIFEST [FOLDER] [RUNS]"
tool=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
runs=${3:-5}
for t in b2sum hyperfine /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "needs $t (Debian packages coreutils, hyperfine, time)" >&2; exit 2; }
done
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The install and its manifest.
bench/make_release.py "$work/install" 200 "$work/tarvion.zip.manifest"

manifest=$work/tarvion.zip.manifest
install=$work/install
"$tool" compare "$manifest" "$install" | tail -1 | grep -q "^wanted 0 entries" ||
  { echo "the comparison wanted files of the untouched install" >&2; exit 1; }

ours=("$tool" compare "$manifest" "$install")
theirs=(sh -c "cd '$install' && find . -type f -print0 | xargs -0 b2sum -l 256 >/dev/null")
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n "velmora_manifest compare" "${ours[*]@Q}" -n "b2sum -l 256" "${theirs[*]@Q}" >&2

peak() {
  /usr/bin/time -f "%M" -o "$work/peak.txt" "$@" >/dev/null
  cat "$work/peak.txt"
}
peak_ours=$(peak "${ours[@]}")
peak_theirs=$(peak "${theirs[@]}")

# Five files edited in place (same size) and one deleted: exactly those six are wanted.
for i in 10 501 777 1200 1999; do
  f=$(printf '%s/_internal/mod%02d/file%04d.%s' "$install" $((i / 100)) "$i" "$([ $((i % 2)) = 1 ] && echo pyd || echo txt)")
  printf 'X' | dd of="$f" bs=1 seek=100 conv=notrunc status=none
done
rm "$install/_internal/mod03/file0300.txt"
out=$("$tool" compare "$manifest" "$install")
[[ $(grep -c '^hash ' <<<"$out") == 5 && $(grep -c '^missing ' <<<"$out") == 1 ]] ||
  { echo "the comparison missed a change:" >&2; echo "$out" >&2; exit 1; }

/usr/bin/python3 - "$work/times.json" "$peak_ours" "$peak_theirs" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r, peak in zip(results, sys.argv[2:]):
    print("bench\tcompare 200 MiB\t%s\t%.3f\t%s\t%.3f"
          % (r["command"], r["median"], peak, r["user"] + r["system"]))
EOF
