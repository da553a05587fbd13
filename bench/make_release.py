#!/usr/bin/python3
"""Writes a release folder for the benchmarks: tarvion.exe and _internal/ with 2,000 files
(20 folders of 100) adding up to SIZE MiB (default 200), sizes from 1 KiB to about twice
the mean, half of them random bytes, half compressible text; the same folder for the same
arguments. With MANIFEST, also writes the folder's manifest (as scripts/publish writes it,
with no package: the package line holds zeros).

Usage: bench/make_release.py FOLDER [SIZE_MIB [MANIFEST]]"""
import hashlib
import os
import random
import sys

root = sys.argv[1]
target = int(sys.argv[2] if len(sys.argv) > 2 else 200) * 1024 * 1024
manifest = sys.argv[3] if len(sys.argv) > 3 else None
count = 2000
rng = random.Random(24)
words = b"import tarvion from velmora_pull numbers 0123456789 "
total, lines = 0, []
for i in range(count + 1):
    name = "tarvion.exe" if i == count else "_internal/mod%02d/file%04d.%s" % (
        i // 100, i, "pyd" if i % 2 else "txt")
    size = 1024 + int((target / count - 1024) * 2 * rng.random())
    if i == count:
        size = max(1024, target - total)
    data = rng.randbytes(size) if i % 2 else (words * (size // len(words) + 1))[:size]
    total += size
    path = os.path.join(root, *name.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    lines.append("file %d %s %s" % (size, hashlib.blake2b(data, digest_size=32).hexdigest(),
                                     name))
if manifest:
    with open(manifest, "w", newline="\n") as f:
        f.write("velmora-manifest 1\npackage %d %s\nfolder _internal\n" % (total, "0" * 128))
        for d in range(count // 100):
            f.write("folder _internal/mod%02d\n" % d)
        for line in lines:
            f.write(line + "\n")
