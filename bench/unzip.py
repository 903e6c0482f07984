#!/usr/bin/env python3
"""Unpacking an archive of a few thousand files and a few hundred MiB: the helper's unzipPackage
against Info-ZIP `unzip`, both into an empty folder on the same file system.
Goal: at most 1.2x the time of unzip.

QSaveFile flushes each file to the disk before it puts it in place, which unzip does not do; the
row "unzip -q, then sync -f" shows unzip with a flush of the file system at the end."""

import os
import random
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.add_argument("--files", type=int, default=3000, help="number of files (default 3000)")
args = p.parse_args()
bench, work = benchlib.prepare(args)

source = os.path.join(work, "source")
archive = os.path.join(work, "package.zip")
print("Creating %d files and their archive in %s" % (args.files, work))
rng = random.Random(362)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(5000)]
total = 0
for i in range(args.files):
    folder = os.path.join(source, "lib%02d" % (i % 40), "part%d" % (i % 7))
    os.makedirs(folder, exist_ok=True)
    # Mostly small text files, every 30th a larger binary one: about 300 MiB, compressing to about half.
    if i % 30 == 0:
        content = os.urandom(rng.randint(2 << 20, 4 << 20) // 2) + b"\n".join(rng.choices(words, k=200000))
    else:
        content = b" ".join(rng.choices(words, k=rng.randint(200, 6000))) + b"\n"
    total += len(content)
    with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
        f.write(content)
subprocess.run(["zip", "-q", "-r", archive, "."], cwd=source, check=True)
benchlib.drop_from_cache_warm(archive)
print("%d files, %.0f MiB, archive %.0f MiB" % (args.files, total / 1048576, os.path.getsize(archive) / 1048576))

out_unzip = os.path.join(work, "out-unzip")
out_helper = os.path.join(work, "out-helper")


def fresh(folder):
    def make():
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        subprocess.run(["sync"], check=True)
    return make


env = benchlib.helper_environment(work)
results = benchlib.compare([
    ("unzip -q", ["unzip", "-q", archive, "-d", out_unzip], None, fresh(out_unzip)),
    # The helper flushes each file as QSaveFile puts it in place; this is unzip with a flush.
    ("unzip -q, then sync -f", ["sh", "-c", 'unzip -q "$1" -d "$2" && sync -f "$2"', "sh", archive, out_unzip], None,
     fresh(out_unzip)),
    ("helper unzipPackage", [bench, "unzip", archive, out_helper], env, fresh(out_helper)),
], args.runs)
diff = subprocess.run(["diff", "-r", "-q", out_unzip, out_helper], capture_output=True, text=True)
print("trees are %s" % ("identical" if diff.returncode == 0 else "DIFFERENT:\n" + diff.stdout[:2000]))
benchlib.report("Unpacking %d files, %.0f MiB (%d runs each)" % (args.files, total / 1048576, args.runs), results,
                "unzip -q", total, ["helper time <= 1.2x unzip"])
benchlib.clean(args, work)
