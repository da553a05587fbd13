#!/usr/bin/env bash
# Download throughput: the updater's download (the run's own retrieval, driver::
# retrieve_package, with the progress bar drawn on a terminal) against curl, both fetching the same package from one pyftpdlib
# server on loopback over extended passive data connections. Prints both times, the
# throughput ratio and the updater's peak memory. The updater also downloads the package
# as a build with a signing key does (hashed as it arrives, its .minisig fetched and
# checked), to show what signing adds.
#
#   bench/download.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# BUILD_DIR holds download_bench (default build/native); SIZE_MIB defaults to 512, ROUNDS
# to 3 (the best round of each counts). Goal: at least 0.9 of curl's throughput, peak
# memory under 8 MiB; signing adds under 10%. Needs /usr/bin/python3 with pyftpdlib, curl,
# script, minisign and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=$(cd "${1:-build/native}" && pwd)
mib=${2:-512}
rounds=${3:-3}
bench_bin="$build/download_bench"
[ -x "$bench_bin" ] || { echo "no $bench_bin: build the native preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
server_pid=
cleanup() {
  touch "$work/stop"
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/tarvion" "$work/ours" "$work/curl"
package="$work/root/tarvion/tarvion.zip"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$package"
minisign -G -W -f -p "$work/bench.pub" -s "$work/bench.key" >/dev/null
minisign -S -s "$work/bench.key" -m "$package" >/dev/null
key=$(sed -n 2p "$work/bench.pub")
/usr/bin/python3 tests/support/ftp_server.py --root "$work/root" --ready-file "$work/ready" \
  --stop-file "$work/stop" &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
port=$(cat "$work/ready")
cat "$package" >/dev/null  # both clients read from the page cache

now() { date +%s.%N; }
best_ours=
best_signed=
best_curl=
peak_kib=0
for round in $(seq 1 "$rounds"); do
  rm -f "$work/ours/tarvion.zip" "$work/curl/tarvion.zip"
  # The updater, with standard error on a pseudo-terminal so that the bar is drawn.
  start=$(now)
  (cd "$work/ours" && script -qec "/usr/bin/time -v -o $work/time.txt $bench_bin 127.0.0.1 $port tarvion.zip" /dev/null >"$work/ours.log")
  end=$(now)
  t_ours=$(echo "$end - $start" | bc -l)
  cmp -s "$package" "$work/ours/tarvion.zip" || { echo "round $round: the updater's copy differs" >&2; exit 1; }
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib

  rm -f "$work/ours/tarvion.zip"
  start=$(now)
  (cd "$work/ours" && script -qec "$bench_bin 127.0.0.1 $port tarvion.zip $key" /dev/null >"$work/signed.log")
  end=$(now)
  t_signed=$(echo "$end - $start" | bc -l)
  grep -q "Firma verificada" "$work/signed.log" || { echo "round $round: the signature was not verified" >&2; cat "$work/signed.log" >&2; exit 1; }

  start=$(now)
  curl -s --ftp-pasv -o "$work/curl/tarvion.zip" "ftp://127.0.0.1:$port/tarvion/tarvion.zip"
  end=$(now)
  t_curl=$(echo "$end - $start" | bc -l)
  cmp -s "$package" "$work/curl/tarvion.zip" || { echo "round $round: curl's copy differs" >&2; exit 1; }

  printf 'round %d: velmora_pull %.3f s, signed %.3f s, curl %.3f s\n' "$round" "$t_ours" "$t_signed" "$t_curl"
  if [ -z "$best_signed" ] || [ "$(echo "$t_signed < $best_signed" | bc -l)" = 1 ]; then best_signed=$t_signed; fi
  if [ -z "$best_ours" ] || [ "$(echo "$t_ours < $best_ours" | bc -l)" = 1 ]; then best_ours=$t_ours; fi
  if [ -z "$best_curl" ] || [ "$(echo "$t_curl < $best_curl" | bc -l)" = 1 ]; then best_curl=$t_curl; fi
done

ratio=$(echo "$best_curl / $best_ours" | bc -l)
printf '\n%d MiB over loopback, best of %d rounds\n' "$mib" "$rounds"
printf '  velmora_pull: %.3f s (%.0f MiB/s)\n' "$best_ours" "$(echo "$mib / $best_ours" | bc -l)"
printf '  signed:       %.3f s (%.0f MiB/s), +%.1f%% for signing (goal < 10%%)\n' "$best_signed" \
  "$(echo "$mib / $best_signed" | bc -l)" "$(echo "($best_signed / $best_ours - 1) * 100" | bc -l)"
printf '  curl:         %.3f s (%.0f MiB/s)\n' "$best_curl" "$(echo "$mib / $best_curl" | bc -l)"
printf '  throughput ratio (velmora_pull / curl): %.2f (goal >= 0.90)\n' "$ratio"
printf '  velmora_pull peak memory: %d KiB (goal < 8192 KiB)\n' "$peak_kib"
