#!/usr/bin/env bash
# What a source that fails costs before the next is tried: the "conexión" step of the first
# source in the run's log, for the test updater that follows three sources
# (velmora_pull_sources_short: https://localhost:S+2/down first). Nothing else serves, so each
# run gives every source up and ends in error mode; only the first source's time counts.
#
#   bench/failover.sh KIND BUILD_DIR SOURCES_PORT [RUNS]
#
# KIND is native or wine (WINEPREFIX as for the tests); SOURCES_PORT is the build's
# VELMORA_E2E_SOURCES_PORT. Two rows: nothing listening on S+2 (refused at once), and a
# listener there that takes the connection and never answers (the connect bound: 1 s in this
# test build, UPDATER's 5 s connect time in a shipped one). RUNS defaults to 5; the median
# is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1?native or wine}
build=$(cd "${2?build folder}" && pwd)
silent_port=$((${3?sources port} + 2))
runs=${4:-5}
exe="$build/velmora_pull_sources_short"
[ "$kind" = wine ] && exe="$exe.exe"
[ -x "$exe" ] || [ -f "$exe" ] || { echo "no $exe" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-failover-XXXXXX)
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/app/bin"
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$work/app/bin/cmd"
printf '#!/bin/sh\nexit 0\n' >"$work/app/bin/attrib"
chmod +x "$work/app/bin/cmd" "$work/app/bin/attrib"
cp "$exe" "$work/app/"
app_exe=tarvion.exe
fake="$build/fake_app"
[ "$kind" = wine ] && fake="$fake.exe"
cp "$fake" "$work/app/$app_exe"

first_source_secs() {
  rm -f "$work/app/actualizacion.log" "$work/app/launched.txt"
  if [ "$kind" = wine ]; then
    (cd "$work/app" && wine "./$(basename "$exe")" tarvion.zip >/dev/null 2>&1) || true
  else
    (cd "$work/app" && PATH="$work/app/bin:$PATH" "./$(basename "$exe")" tarvion.zip \
      >/dev/null 2>&1) || true
  fi
  grep -m1 '⏱ conexión:' "$work/app/actualizacion.log" | sed 's/.*conexión: \([0-9.]*\) s/\1/'
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

row() {
  local what=$1 times=()
  first_source_secs >/dev/null  # warm-up
  for _ in $(seq 1 "$runs"); do times+=("$(first_source_secs)"); done
  printf '%s: %s s (median of %s: %s)\n' "$what" \
    "$(printf '%s\n' "${times[@]}" | median)" "$runs" "${times[*]}"
}

row "nothing listens"
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
time.sleep(3600)
' "$silent_port" &
listener=$!
sleep 0.5
row "a listener that never answers"
