#!/usr/bin/env bash
# The delta road against the full download, on loopback: a 200 MiB release of 2,001 files
# (bench/make_release.py) published by scripts/publish (AES-256, signed with a throw-away
# key, manifest included) to a pyftpdlib server and installed; then a second release in which
# 5 files (about 2 MiB) changed, published the same way. From the same installed first
# release, the updater updates to the second one
#   - by the delta road (only the changed entries, read by REST + RETR), and
#   - by the full download,
# and the script measures
#   (a) the bytes the server sent on data connections during each run, from the server's own
#       log (pyftpdlib logs every transfer with its byte count; listings are counted too),
#       against the package's size. Goal: the delta road at most 3 % of the package.
#   (b) the time from the start of the run to the launch of the application (the updater
#       ends once it has started it), in alternating runs (delta, full, delta, full, ...),
#       each from the installed first release, with each pair's ratio. Goal: the delta road
#       at least 10 times shorter.
# Both runs are made by tests/helpers/update_bench.cpp: the driver's whole run with the key
# given on its command line and the full road's fixed waits (2 s after the download, 10 s
# before extracting, 1 s once the package is readable) set to zero, so that (b) compares
# the work alone; with them the full road takes 13 s more. Before anything is timed, each
# road's result is checked: the installed folder equals the second release (diff -r), the
# application was started normally, and nothing of the run is left behind.
#
# Usage: bench/delta.sh UPDATE_BENCH [FOLDER] [RUNS]
#   UPDATE_BENCH  the built helper (build/bench-native/update_bench); fake_app beside it is
#                 the release's tarvion.exe, so that the launch can be seen. The Windows
#                 build's (build/windows/update_bench.exe) runs under Wine, in the prefix
#                 VELMORA_WINEPREFIX (default build/wine-prefix)
#   FOLDER        where to work (default build/bench); "velmora-delta.*" is made in it
#   RUNS          runs per road (default 5)
# Environment: BENCH_PORT, the server's control port (default 0: one the system picks);
# BENCH_RATE, bytes per second the server sends at most on each data connection (default
# 0: as fast as loopback goes; 2621440 is a 20 Mbit/s line, where the full download of the
# package takes about 45 s);
# BENCH_KEEP=1 keeps the work folder (the installed first release in app1, the run folder
# app, and reset.sh, which turns app back into the first release in a few milliseconds).
# Prints one line per road: "bench<TAB>delta 200 MiB, 5 files changed<TAB>road<TAB>
# seconds<TAB>peak KiB<TAB>CPU seconds" (medians), then the bytes and the ratios.
set -euo pipefail
usage="usage: bench/delta.sh UPDATE_BENCH [FOLDER] [RUNS]"
tool=$(realpath "${1:?$usage}")
exe=$(basename "$tool")
fake=$(dirname "$tool")/fake_app
cd "$(dirname "$0")/.."
wine=()
if [[ $exe == *.exe ]]; then
  wine=(wine)
  fake+=.exe
  export WINEPREFIX=${VELMORA_WINEPREFIX:-$(pwd)/build/wine-prefix} WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  [[ -d $WINEPREFIX ]] || wineboot --init >/dev/null 2>&1
fi
base=${2:-build/bench}
runs=${3:-5}
port=${BENCH_PORT:-0}
rate=${BENCH_RATE:-0}
[[ $rate =~ ^[0-9]+$ ]] || { echo "BENCH_RATE: bytes per second" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$usage" >&2; exit 2; }
[[ -f $fake ]] || { echo "no $fake beside $tool: build the fake_app target too" >&2; exit 2; }
for t in 7zz minisign curl /usr/bin/time; do
  command -v "$t" >/dev/null || { echo "needs $t (Debian packages 7zip, minisign, curl, time)" >&2; exit 2; }
done
# The archive password the helper was built with (the build's UPDATER_ARCHIVE_PASSWORD).
password=$(sed -n 's/^UPDATER_ARCHIVE_PASSWORD:[A-Z]*=//p' "$(dirname "$tool")/CMakeCache.txt" 2>/dev/null)
password=${password:-417}
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-delta.XXXXXX")
server_pid=
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
  if [[ ${BENCH_KEEP:-} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The two releases. The application is the stand-in that records its launch; in the second
# release it carries 64 KiB more (an ELF file runs with bytes appended), and four files of
# _internal change: two keep their size (only their hash tells), two grow, so that the five
# add up to 2 MiB.
echo "making the releases" >&2
bench/make_release.py "$work/release1" 200
cp "$fake" "$work/release1/tarvion.exe"
cp -a "$work/release1" "$work/release2"
/usr/bin/python3 - "$work/release2" "$work/changed.txt" <<'PY'
import os, random, sys
root, listing = sys.argv[1:3]
rng = random.Random(2)
changed = ["tarvion.exe", "_internal/mod03/file0301.pyd", "_internal/mod07/file0777.pyd",
           "_internal/mod12/file1201.pyd", "_internal/mod19/file1999.pyd"]
path = lambda name: os.path.join(root, *name.split("/"))
with open(path(changed[0]), "ab") as f:
    f.write(rng.randbytes(64 * 1024))
same = [os.path.getsize(path(n)) for n in changed[1:3]]
grown = (2 * 1024 * 1024 - os.path.getsize(path(changed[0])) - sum(same)) // 2
for name, size in zip(changed[1:], same + [grown, grown]):
    with open(path(name), "wb") as f:
        f.write(rng.randbytes(size))
with open(listing, "w") as f:
    f.write("\n".join(changed) + "\n")
print("release 2: %s changed, %d bytes" % (", ".join(changed),
      sum(os.path.getsize(path(n)) for n in changed)), file=sys.stderr)
PY

minisign -G -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
key=$(sed -n 2p "$work/key.pub")

# One server: the vendor's account uploads (scripts/publish), the anonymous login reads.
# Every data connection's bytes go into the log when it closes.
mkdir -p "$work/server"
/usr/bin/python3 - "$work/server" "$port" "$work/server.log" "$work/ready" "$rate" <<'PY' &
import logging, os, sys, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer
root, port, log, ready, rate = sys.argv[1:5] + [int(sys.argv[5])]
logging.basicConfig(filename=log, level=logging.INFO, format="%(message)s")

class CountingDTPHandler(DTPHandler):
    if rate:
        # A line of that speed: 16 KiB at a time, each followed by the time it takes on the
        # line. The pause holds the whole server, which serves one updater at a time here.
        ac_out_buffer_size = 16384

        def use_sendfile(self):
            return False

        def send(self, data):
            sent = DTPHandler.send(self, data)
            time.sleep(sent / rate)
            return sent

    def close(self):
        if not self._closed:
            logging.info("data-connection sent=%d", self.tot_bytes_sent)
        DTPHandler.close(self)

authorizer = DummyAuthorizer()
authorizer.add_user("vendor", "bench", root, perm="elradfmw")
authorizer.add_anonymous(root, perm="elr")
FTPHandler.authorizer = authorizer
FTPHandler.dtp_handler = CountingDTPHandler
server = FTPServer(("127.0.0.1", int(port)), FTPHandler)
with open(ready + ".tmp", "w") as f:
    f.write("%d\n" % server.socket.getsockname()[1])
os.replace(ready + ".tmp", ready)
server.serve_forever()
PY
server_pid=$!
for _ in $(seq 1 100); do [[ -s $work/ready ]] && break; sleep 0.1; done
[[ -s $work/ready ]] || { echo "delta.sh: the server did not start (port $port)" >&2; exit 1; }
port=$(cat "$work/ready")

publish() {  # $1 = release number
  VELMORA_PUBLISH_PASSWORD=bench scripts/publish --server 127.0.0.1 --port "$port" \
    --user vendor --key "$work/key.key" --archive-password "$password" \
    --comment "tarvion $1" "$work/release$1" >"$work/publish$1.log" 2>&1 ||
    { cat "$work/publish$1.log" >&2; echo "delta.sh: publishing release $1 failed" >&2; exit 1; }
}

# What the updater's own folder holds beside the application.
extras=(-x "$exe" -x .standins -x firma_instalada.minisig -x launched.txt
  -x actualizacion.lock -x '*.hidden-mark')
road() {  # $1 = delta|full, $2 = application folder, $3 = its output; the updater's status
  (cd "$2" && PATH="$2/.standins:$PATH" "${wine[@]}" "./$exe" 127.0.0.1 "$port" "$key" "$1" tarvion.zip >"$3" 2>&1)
}
launched() {  # $1 = folder: the application was started with no arguments (it runs on its own)
  for _ in $(seq 1 50); do
    [[ $(cat "$1/launched.txt" 2>/dev/null) == end ]] && return 0
    sleep 0.1
  done
  return 1
}
check_run() {  # $1 = release number, $2 = folder, $3 = output, $4 = status: the run's result
  [[ $4 == 0 ]] || { cat "$3" >&2; echo "delta.sh: the run ended with status $4" >&2; exit 1; }
  launched "$2" ||
    { cat "$3" >&2; echo "delta.sh: the application was not started normally" >&2; exit 1; }
  diff -r "${extras[@]}" "$work/release$1" "$2" >&2 ||
    { echo "delta.sh: the installed folder is not release $1" >&2; exit 1; }
}
data_bytes() {  # $1 = first log line of the run: bytes of its data connections
  sleep 0.2  # the server logs a data connection once it has closed its side
  tail -n +"$1" "$work/server.log" | awk -F'sent=' '/^data-connection sent=/ { n += $2 } END { print n + 0 }'
}

echo "publishing and installing release 1" >&2
publish 1
mkdir -p "$work/app1/.standins"
cp "$tool" "$work/app1/$exe"
# cmd /C PROGRAM: the extraction keeps no Unix modes, and on Windows any .exe runs.
printf '#!/bin/sh\nshift\nchmod +x "$1"\nexec "$@"\n' >"$work/app1/.standins/cmd"
cp tests/support/standins/attrib "$work/app1/.standins/"
chmod +x "$work/app1/.standins/"*
status=0
road full "$work/app1" "$work/install.log" || status=$?
check_run 1 "$work/app1" "$work/install.log" "$status"
rm "$work/app1/launched.txt"

echo "publishing release 2" >&2
publish 2
package_bytes=$(stat -c %s "$work/server/tarvion/tarvion.zip")

# Back to the installed first release: the five files and the installation's record (the
# full road rewrote the others with the same bytes).
{
  echo "#!/bin/sh"
  echo "set -e"
  echo "rm -f '$work/app/launched.txt'"
  while read -r f; do echo "cp -p '$work/app1/$f' '$work/app/$f'"; done <"$work/changed.txt"
  echo "cp -p '$work/app1/firma_instalada.minisig' '$work/app/'"
} >"$work/reset.sh"
chmod +x "$work/reset.sh"

# Each road once, checked, with the server's bytes.
declare -A sent
for r in delta full; do
  rm -rf "$work/app"
  cp -a "$work/app1" "$work/app"
  first=$(($(wc -l <"$work/server.log") + 1))
  status=0
  road "$r" "$work/app" "$work/$r.log" || status=$?
  check_run 2 "$work/app" "$work/$r.log" "$status"
  sent[$r]=$(data_bytes "$first")
  # The server's own lines for the files it sent.
  tail -n +"$first" "$work/server.log" | sed -n "s|^.*\] \(RETR \)$work/server/|  $r: \1|p" >&2
done
grep -qE '^🧩 Actualización parcial: 5 de [0-9]+ archivos por descargar' "$work/delta.log" &&
  grep -q '^✅ Actualización parcial descomprimida' "$work/delta.log" &&
  ! grep -q 'Actualización parcial no posible' "$work/delta.log" ||
  { cat "$work/delta.log" >&2; echo "delta.sh: the delta road was not taken" >&2; exit 1; }
! grep -q '🧩' "$work/full.log" ||
  { cat "$work/full.log" >&2; echo "delta.sh: the full run took the delta road" >&2; exit 1; }
grep '^🧩' "$work/delta.log" >&2

# The timing, alternating, each run from the installed first release.
declare -A wall cpu peak
ratios=()
for ((run = 1; run <= runs; run++)); do
  for r in delta full; do
    "$work/reset.sh"
    /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" \
      sh -c "cd '$work/app' && PATH='$work/app/.standins':\$PATH exec ${wine[*]} ./$exe 127.0.0.1 $port '$key' $r tarvion.zip >'$work/timed.log' 2>&1" ||
      { cat "$work/timed.log" >&2; exit 1; }
    launched "$work/app" || { cat "$work/timed.log" >&2; exit 1; }
    read -r seconds user sys kib <"$work/time.txt"
    wall[$r,$run]=$seconds peak[$r,$run]=$kib
    cpu[$r,$run]=$(echo "$user $sys" | awk '{printf "%.2f", $1 + $2}')
    echo "run $run: $r ${seconds}s, CPU ${cpu[$r,$run]}s, peak $kib KiB" >&2
  done
  ratios+=("$(echo "${wall[full,$run]} ${wall[delta,$run]}" | awk '{printf "%.1f", $1 / $2}')")
done
label="delta 200 MiB, 5 files changed"
((${#wine[@]} == 0)) || label+=", Windows build under Wine"
((rate == 0)) || label+=", server at $((rate * 8 / 1000000)) Mbit/s"
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
for r in delta full; do
  w=() c=() p=()
  for ((run = 1; run <= runs; run++)); do w+=("${wall[$r,$run]}"); c+=("${cpu[$r,$run]}"); p+=("${peak[$r,$run]}"); done
  printf 'bench\t%s\t%s road\t%s\t%s\t%s\n' "$label" "$r" \
    "$(median "${w[@]}")" "$(median "${p[@]}")" "$(median "${c[@]}")"
done
printf 'package %d bytes; the server sent %d bytes for the delta road (%.2f %% of the package, goal <= 3 %%), %d for the full download (%.2f %%)\n' \
  "$package_bytes" "${sent[delta]}" "$(echo "${sent[delta]} * 100 / $package_bytes" | bc -l)" \
  "${sent[full]}" "$(echo "${sent[full]} * 100 / $package_bytes" | bc -l)"
echo "full ÷ delta, start to launch, pair by pair: ${ratios[*]}; median $(median "${ratios[@]}") (goal >= 10)"
