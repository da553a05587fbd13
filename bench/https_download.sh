#!/usr/bin/env bash
# HTTPS download throughput: the updater's HTTPS client (platform::https::get_file, called by
# tests/helpers/https_get.cpp) against curl, both fetching the same file from one nginx on
# loopback over TLS (tests/support/https_server.py, with its test CA in the system's trust
# while it runs). Prints both times, the ratio and the helper's peak memory.
#
#   bench/https_download.sh [BUILD_DIR] [SIZE_MIB] [ROUNDS]
#
# BUILD_DIR holds https_get (default build/native); SIZE_MIB defaults to 512, ROUNDS to 3
# (the best round of each counts). Goal: within 1.1x of curl's time. Needs root (the test
# CA), nginx-light, openssl, curl and /usr/bin/time. VELMORA_TEST_HTTPS_PORTS ("LO-HI")
# keeps the server's ports in a range.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/native}" && pwd)
mib=${2:-512}
rounds=${3:-3}
helper="$build/https_get"
[ -x "$helper" ] || { echo "no $helper: build the native preset first" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
server_pid=
cleanup() {
  touch "$work/stop"
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root/tarvion"
package="$work/root/tarvion/tarvion.zip"
head -c $((mib * 1024 * 1024)) /dev/urandom >"$package"
ports=()
[ -n "${VELMORA_TEST_HTTPS_PORTS:-}" ] && ports=(--ports "$VELMORA_TEST_HTTPS_PORTS")
/usr/bin/python3 tests/support/https_server.py --root "$work/root" --work "$work/nginx" \
  --ready-file "$work/ready" --stop-file "$work/stop" "${ports[@]}" &
server_pid=$!
for _ in $(seq 1 600); do [ -s "$work/ready" ] && break; sleep 0.1; done
read -r port _ <"$work/ready"
[[ $port =~ ^[0-9]+$ ]] || { echo "the server did not start: $port" >&2; exit 1; }
cat "$package" >/dev/null  # both clients read from the page cache

now() { date +%s.%N; }
best_ours= best_curl= peak_kib=0
for round in $(seq 1 "$rounds"); do
  rm -f "$work/ours.zip" "$work/curl.zip"
  start=$(now)
  /usr/bin/time -v -o "$work/time.txt" "$helper" localhost "$port" /tarvion/tarvion.zip \
    "$work/ours.zip"
  t_ours=$(echo "$(now) - $start" | bc -l)
  cmp -s "$package" "$work/ours.zip" || { echo "round $round: our copy differs" >&2; exit 1; }
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  [ "$kib" -gt "$peak_kib" ] && peak_kib=$kib
  start=$(now)
  curl -sS -o "$work/curl.zip" "https://localhost:$port/tarvion/tarvion.zip"
  t_curl=$(echo "$(now) - $start" | bc -l)
  cmp -s "$package" "$work/curl.zip" || { echo "round $round: curl's copy differs" >&2; exit 1; }
  echo "round $round: ours ${t_ours} s, curl ${t_curl} s"
  [ -z "$best_ours" ] || (($(echo "$t_ours < $best_ours" | bc -l))) && best_ours=$t_ours
  [ -z "$best_curl" ] || (($(echo "$t_curl < $best_curl" | bc -l))) && best_curl=$t_curl
done
printf 'https download of %d MiB: ours %.2f s, curl %.2f s, ratio %.2f, peak memory %d KiB\n' \
  "$mib" "$best_ours" "$best_curl" "$(echo "$best_ours / $best_curl" | bc -l)" "$peak_kib"
