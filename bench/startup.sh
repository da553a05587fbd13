#!/usr/bin/env bash
# Start to launch with unchanged packages skipped: the updater built with a signing key and
# UPDATER_SKIP_UNCHANGED=ON, against a pyftpdlib server on loopback (port 2121, the build's),
# once installing a 200 MiB package (a full update) and then starting again with the package
# unchanged. The updater ends as soon as it has started the
# application, so its wall time is the time to the launch.
#
#   bench/startup.sh [native|wine] [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR is a test build (default build/native or build/windows): its
# velmora_pull_skip_short has tests/fixtures/test_only_key's key and unchanged packages
# skipped built in (the short waits only shorten the full update). A build of its own
# configured with that key and UPDATER_SKIP_UNCHANGED=ON, whose updater is velmora_pull,
# does as well. Goal: an unchanged start under 300 ms natively.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
kind=${1:-native}
rounds=${3:-3}
if [[ $kind == wine ]]; then
  build=$(cd "${2:-build/windows}" && pwd); exe=velmora_pull.exe; fake=build/windows/fake_app.exe
  export WINEPREFIX=${VELMORA_WINEPREFIX:-$root/build/wine-prefix} WINEDEBUG=-all
  runner=(wine ./velmora_pull.exe tarvion.zip)
else
  build=$(cd "${2:-build/native}" && pwd); exe=velmora_pull; fake=build/native/fake_app
  runner=(./velmora_pull tarvion.zip)
fi
work=$(mktemp -d /tmp/velmora-startup-XXXXXX)
trap 'touch "$work/stop"; sleep 0.5; rm -rf "$work"' EXIT
mkdir -p "$work/root/tarvion" "$work/src/_internal" "$work/app/.standins"
head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/src/_internal/data.bin"
(cd "$work/src" && 7zz a -tzip -p417 -mem=AES256 -mx=1 -bso0 -bsp0 "$work/root/tarvion/tarvion.zip" .)
minisign -S -s tests/fixtures/test_only_key/velmora-test-only.key -m "$work/root/tarvion/tarvion.zip" >/dev/null
built=$build/$exe
[[ -f $build/${exe/velmora_pull/velmora_pull_skip_short} ]] &&
  built=$build/${exe/velmora_pull/velmora_pull_skip_short}
cp "$built" "$work/app/$exe"
cp "$fake" "$work/app/"
mv "$work/app/$(basename "$fake")" "$work/app/tarvion.exe"
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$work/app/.standins/cmd"
cp tests/support/standins/attrib "$work/app/.standins/"
chmod +x "$work/app/.standins/"*
/usr/bin/python3 tests/support/ftp_server.py --root "$work/root" --port 2121 \
  --ready-file "$work/ready" --stop-file "$work/stop" &
for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
# Another server on the port (a test run) would be measured instead: refuse.
[ -s "$work/ready" ] || { echo "startup.sh: cannot listen on 127.0.0.1:2121" >&2; exit 1; }

time_run() {  # prints the wall time of one run
  local start end
  start=$(date +%s.%N)
  (cd "$work/app" && PATH="$work/app/.standins:$PATH" "${runner[@]}" >"$work/run.log" 2>&1) || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
for round in $(seq 1 "$rounds"); do
  rm -f "$work/app/firma_instalada.minisig"
  full=$(time_run)
  grep -q "Verificación final exitosa" "$work/run.log" || { cat "$work/run.log"; exit 1; }
  unchanged=$(time_run)
  grep -q "ya está al día" "$work/run.log" || { cat "$work/run.log"; exit 1; }
  printf 'round %d (%s): full update %.2f s, unchanged %.3f s\n' "$round" "$kind" "$full" "$unchanged"
done
