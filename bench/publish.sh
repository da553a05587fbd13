#!/usr/bin/env bash
# scripts/publish, timed: a 200 MiB release of 2,001 files (bench/make_release.py) packed,
# signed, its manifest written and signed, and all of it uploaded to a pyftpdlib server on
# loopback, against packing and signing alone (the same `7zz a -tzip -mem=AES256` and
# `minisign -S`), side by side with hyperfine. Goal: publish within 1.2 times packing and
# signing alone.
#
# Usage: bench/publish.sh [FOLDER] [RUNS]
#   FOLDER  where to work (default build/bench); "velmora-publish-bench.*" is made in it
#   RUNS    runs per command (default 5)
# BENCH_PORT (default 2121) is the server's port.
# Prints one line per command: "bench<TAB>publish 200 MiB<TAB>command<TAB>seconds<TAB>
# CPU seconds", seconds the median wall clock, CPU seconds the mean user + system time
# (of the command's own processes: the server's are not counted).
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-build/bench}
runs=${2:-5}
port=${BENCH_PORT:-2121}
for t in 7zz minisign curl hyperfine; do
  command -v "$t" >/dev/null || { echo "needs $t (Debian packages 7zip, minisign, curl, hyperfine)" >&2; exit 2; }
done
mkdir -p "$base"
work=$(mktemp -d "$(realpath "$base")/velmora-publish-bench.XXXXXX")
server_pid=
cleanup() {
  [[ -z $server_pid ]] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bench/make_release.py "$work/release" 200
minisign -G -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
mkdir -p "$work/server" "$work/alone"
/usr/bin/python3 - "$work/server" "$port" <<'PYTHON' &
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer
logging.basicConfig(level=logging.ERROR)
authorizer = DummyAuthorizer()
authorizer.add_user("vendor", "bench", sys.argv[1], perm="elradfmw")
FTPHandler.authorizer = authorizer
ThreadedFTPServer(("127.0.0.1", int(sys.argv[2])), FTPHandler).serve_forever()
PYTHON
server_pid=$!
sleep 1

export VELMORA_PUBLISH_PASSWORD=bench
publish=(scripts/publish --server 127.0.0.1 --port "$port" --user vendor --key "$work/key.key"
  --archive-password 417 --comment "tarvion bench" "$work/release")
pack="7zz a -tzip -mem=AES256 -p417 '$work/alone/tarvion.zip' . >/dev/null"
sign="minisign -S -s '$work/key.key' -m '$work/alone/tarvion.zip' -t 'tarvion bench' >/dev/null"
alone=(sh -c "rm -f '$work/alone/tarvion.zip' && cd '$work/release' && $pack && $sign")
"${publish[@]}" >/dev/null
[[ -f $work/server/tarvion/tarvion.zip.manifest.minisig ]] ||
  { echo "publish left no manifest on the server" >&2; exit 1; }

hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  -n "scripts/publish" "${publish[*]@Q}" -n "7zz a + minisign -S" "${alone[*]@Q}" >&2
/usr/bin/python3 - "$work/times.json" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print("bench\tpublish 200 MiB\t%s\t%.3f\t%.3f"
          % (r["command"], r["median"], r["user"] + r["system"]))
print("bench\tpublish 200 MiB\tratio\t%.2f" % (results[0]["median"] / results[1]["median"]))
EOF
