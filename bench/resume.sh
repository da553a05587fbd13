#!/usr/bin/env bash
# Bytes a cut download costs again: the run's own retrieval (download_bench, as a build with
# UPDATER_RESUME fetches) against pyftpdlib on loopback, which cuts the transfers and counts
# the file bytes it sends (tests/support/ftp_server.py --cut-after, --sent-file).
#
#   bench/resume.sh [--https] [BUILD_DIR] [SIZE_MIB] [WORK_DIR]
#
# BUILD_DIR holds download_bench (default build/native); SIZE_MIB defaults to 200; WORK_DIR
# (default a new folder under /var/tmp) must be on a disk, not in memory. Two rows:
#  - cut at 90 % and finished by the next start: the bytes sent again, against the package
#    (goal <= 12 %);
#  - cut three times in one run (at a quarter of the package each time): all the bytes sent,
#    against the package (goal <= 1.05).
# With --https, one row instead: from nginx over HTTPS on loopback (tests/support/
# https_server.py, as root: its test CA is trusted while it runs), paced at 40 MiB/s so that
# the first start can be killed once 90 % of the package is in; the next start finishes it,
# and nginx's own count ($body_bytes_sent) gives the bytes sent again.
# Byte counts do not suffer from a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
https=
if [ "${1:-}" = --https ]; then
  https=yes
  shift
fi
build=$(cd "${1:-build/native}" && pwd)
mib=${2:-200}
bench_bin="$build/download_bench"
[ -x "$bench_bin" ] || { echo "no $bench_bin: build the native preset first" >&2; exit 1; }
work=$(mktemp -d "${3:-/var/tmp}/velmora-resume-XXXXXX")
server_pid=
stop_server() {
  [ -n "$server_pid" ] || return 0
  touch "$work/stop"
  wait "$server_pid" 2>/dev/null || true
  rm -f "$work/stop" "$work/stop.done" "$work/ready"
  server_pid=
}
trap 'stop_server; rm -rf "$work"' EXIT

size=$((mib * 1024 * 1024))
mkdir -p "$work/root/tarvion" "$work/ours"
package="$work/root/tarvion/tarvion.zip"
head -c "$size" /dev/urandom >"$package"

start_server() {  # the cuts, one per transfer
  local cuts=()
  for cut in "$@"; do cuts+=(--cut-after "$cut"); done
  /usr/bin/python3 tests/support/ftp_server.py --root "$work/root" --ready-file "$work/ready" \
    --stop-file "$work/stop" --sent-file "$work/sent" "${cuts[@]}" &
  server_pid=$!
  for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
  port=$(cat "$work/ready")
}
sent() { cat "$work/sent"; }
fetch() {  # resumes in the run; the exit status is the download's
  (cd "$work/ours" && "$bench_bin" --resumes "$1" 127.0.0.1 "$port" tarvion.zip >>"$work/ours.log" 2>&1)
}
check() {
  cmp -s "$package" "$work/ours/tarvion.zip" || { echo "$1: the copy differs" >&2; cat "$work/ours.log" >&2; exit 1; }
  rm -f "$work/ours/tarvion.zip"
}

if [ -n "$https" ]; then
  /usr/bin/python3 tests/support/https_server.py --root "$work/root" --work "$work/nginx" \
    --ready-file "$work/ready" --stop-file "$work/stop" --pace $((40 * 1024 * 1024)) &
  server_pid=$!
  for _ in $(seq 1 600); do [ -s "$work/ready" ] && break; sleep 0.1; done
  port=$(cut -d' ' -f1 "$work/ready")
  [[ "$port" =~ ^[0-9]+$ ]] || { echo "nginx did not start: $(cat "$work/ready")" >&2; exit 1; }
  source="https://localhost:$port/paced"
  uri=/paced/tarvion/tarvion.zip
  log="$work/nginx/access.log"
  partial="$work/ours/tarvion.zip.parcial-descarga"
  # The first start, killed once 90 % of the package is in its partial file.
  (cd "$work/ours" && exec "$bench_bin" --resumes 0 "$source" - tarvion.zip >>"$work/ours.log" 2>&1) &
  fetch_pid=$!
  until [ -f "$partial" ] && [ "$(stat -c %s "$partial")" -ge $((size * 9 / 10)) ]; do
    kill -0 "$fetch_pid" 2>/dev/null || { echo "the first start ended before 90 %" >&2; cat "$work/ours.log" >&2; exit 1; }
    sleep 0.02
  done
  kill -KILL "$fetch_pid"
  wait "$fetch_pid" 2>/dev/null || true
  kept=$(stat -c %s "$partial")
  # nginx logs the killed answer once it sees the connection gone.
  for _ in $(seq 1 100); do
    awk -v u="$uri" '$1 == u && $2 == 200' "$log" | grep -q . && break
    sleep 0.1
  done
  before=$(wc -l <"$log")
  (cd "$work/ours" && "$bench_bin" --resumes 3 "$source" - tarvion.zip >>"$work/ours.log" 2>&1) ||
    { echo "the next start failed" >&2; cat "$work/ours.log" >&2; exit 1; }
  check "next start"
  grep -q "Se continua la descarga parcial" "$work/ours.log" || { echo "the next start did not go on" >&2; exit 1; }
  again=$(tail -n +$((before + 1)) "$log" | awk -v u="$uri" '$1 == u { n += $3 } END { print n + 0 }')
  stop_server
  printf '%d MiB package, over HTTPS from nginx, on %s\n' "$mib" "$(df --output=source "$work" | tail -1)"
  printf '  killed at %d bytes (%.2f %%), finished by the next start: %d bytes sent again, %.2f %% of the package (goal <= 12 %%)\n' \
    "$kept" "$(echo "$kept * 100 / $size" | bc -l)" "$again" "$(echo "$again * 100 / $size" | bc -l)"
  exit 0
fi

# Cut at 90 %, nothing gone on with in that run: the next start finishes it.
start_server $((size * 9 / 10))
if fetch 0; then echo "the first start was not cut" >&2; exit 1; fi
[ -f "$work/ours/tarvion.zip.parcial-descarga" ] || { echo "no cut download kept" >&2; cat "$work/ours.log" >&2; exit 1; }
first=$(sent)
fetch 3 || { echo "the next start failed" >&2; cat "$work/ours.log" >&2; exit 1; }
again=$(( $(sent) - first ))
check "next start"
grep -q "Se continua la descarga parcial" "$work/ours.log" || { echo "the next start did not go on" >&2; exit 1; }
stop_server

# Cut three times in one run.
quarter=$((size / 4))
start_server "$quarter" "$quarter" "$quarter"
: >"$work/ours.log"
fetch 3 || { echo "the cut run failed" >&2; cat "$work/ours.log" >&2; exit 1; }
all=$(sent)
check "one run"
resumed=$(grep -c "Reanudando" "$work/ours.log" || true)
stop_server

printf '%d MiB package, on %s\n' "$mib" "$(df --output=source "$work" | tail -1)"
printf '  cut at 90 %%, finished by the next start: %d bytes sent again, %.2f %% of the package (goal <= 12 %%)\n' \
  "$again" "$(echo "$again * 100 / $size" | bc -l)"
printf '  cut three times in one run (%d resumptions): %d bytes sent, %.4f x the package (goal <= 1.05)\n' \
  "$resumed" "$all" "$(echo "$all / $size" | bc -l)"
