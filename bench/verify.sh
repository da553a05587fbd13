#!/usr/bin/env bash
# Signature check, timed: a 256 MiB package signed by minisign (prehashed, its default),
# verified by the project's verifier (tests/helpers/velmora_verify.cpp: the BLAKE2b hash fed
# in 64 KiB pieces, as a download hands them over, then the check) and by `minisign -V`, on
# the same file from the page cache, side by side with hyperfine. Both must accept the
# package, and both must refuse it with one byte changed, so a fast wrong answer shows.
# Goal: no slower than minisign -V.
#
# Usage: bench/verify.sh VELMORA_VERIFY [FOLDER] [RUNS]
#   VELMORA_VERIFY  the built verifier (build/native/velmora_verify)
#   FOLDER          where to work (default build/bench); "velmora-verify.*" is made in it
#   RUNS            runs per tool (default 5)
# Prints one line per tool: "bench<TAB>verify 256 MiB<TAB>tool<TAB>seconds<TAB>peak KiB<TAB>
# CPU seconds", seconds the median wall clock, CPU seconds the mean user + system time.
set -euo pipefail
usage="usage: bench/verify.sh VELMORA_VERIFY [FOLDER] [RUNS]"
tool=$(realpath "${1:?$usage}")
cd "$(dirname "$0")/.."
base=${2:-build/bench}
runs=${3:-5}
for t in minisign hyperfine /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "needs $t (Debian packages minisign, hyperfine, time)" >&2; exit 2; }
done
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT

package=$work/tarvion.zip
head -c $((256 * 1024 * 1024)) /dev/urandom >"$package"
minisign -G -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
minisign -S -s "$work/key.key" -m "$package" -t "tarvion bench" >/dev/null
key=$(sed -n 2p "$work/key.pub")

# Both accept the package and refuse it with one byte changed.
"$tool" "$key" "$package" >/dev/null
minisign -V -q -P "$key" -m "$package"
cp "$package" "$work/tampered.zip"
cp "$package.minisig" "$work/tampered.zip.minisig"
printf 'x' | dd of="$work/tampered.zip" bs=1 seek=$((128 * 1024 * 1024)) conv=notrunc status=none
if "$tool" "$key" "$work/tampered.zip" >/dev/null 2>&1 ||
   minisign -V -q -P "$key" -m "$work/tampered.zip" >/dev/null 2>&1; then
  echo "a verifier accepted a changed package" >&2
  exit 1
fi

velmora=("$tool" "$key" "$package")
minisign=(minisign -V -q -P "$key" -m "$package")
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n velmora_verify "${velmora[*]@Q}" -n "minisign -V" "${minisign[*]@Q}" >&2

peak() {
  /usr/bin/time -f "%M" -o "$work/peak.txt" "$@" >/dev/null
  cat "$work/peak.txt"
}
peak_ours=$(peak "${velmora[@]}")
peak_theirs=$(peak "${minisign[@]}")
/usr/bin/python3 - "$work/times.json" "$peak_ours" "$peak_theirs" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r, peak in zip(results, sys.argv[2:]):
    print("bench\tverify 256 MiB\t%s\t%.3f\t%s\t%.3f"
          % (r["command"], r["median"], peak, r["user"] + r["system"]))
EOF
