"""Shared by the benchmark scripts: building the bench executable, timed runs with peak memory
(through /usr/bin/time -v), and the side-by-side table. Python standard library only."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"),
                   help="build folder of the helper (default: build/)")
    p.add_argument("--work-dir", default=None,
                   help="folder for the inputs (default: a new folder in $TMPDIR, removed afterwards)")
    p.add_argument("--runs", type=int, default=3, help="timed runs of each side (default 3)")
    p.add_argument("--no-install", action="store_true", help="do not run scripts/install-deps bench")
    return p


def build(args, targets, packages="bench"):
    """Installs the packages of scripts/install-deps (unless --no-install), configures the build
    folder when it has not been, and builds the targets."""
    if not args.no_install:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), packages], check=True)
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True)
    subprocess.run(["cmake", "--build", args.build_dir, "--target"] + targets + ["-j", "8"], check=True,
                   stdout=subprocess.DEVNULL)


def prepare(args):
    """Installs the tools, builds helper-bench and returns (path of helper-bench, work folder)."""
    build(args, ["helper-bench"])
    bench = os.path.join(args.build_dir, "bench", "helper-bench")
    work = args.work_dir or tempfile.mkdtemp(prefix="kestrovia-bench-")
    os.makedirs(work, exist_ok=True)
    return bench, work


def helper_environment(work):
    """Private folders for the helper's code, so its log and settings stay out of the user's."""
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        path = os.path.join(work, "env", name.lower())
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env = {k: v for k, v in env.items() if not k.startswith("KESTROVIA_HELPER_")}
    return env


def timed(command, env=None, before=None):
    """Runs the command under /usr/bin/time -v; returns (seconds, peak RSS in MiB). before() runs
    first, untimed (to clear an output folder)."""
    if before:
        before()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stderr))
    elapsed = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", result.stderr)
    hours, minutes, seconds = elapsed.groups()
    wall = int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) / 1024
    return wall, rss


def compare(sides, runs):
    """sides: list of (label, command, env, before). The sides take turns, run after run, so that
    both see the same machine state. Returns {label: (median seconds, peak MiB)}."""
    samples = {label: [] for label, *_ in sides}
    for _ in range(runs):
        for label, command, env, before in sides:
            samples[label].append(timed(command, env, before))
    return {label: (statistics.median(s for s, _ in values), max(m for _, m in values))
            for label, values in samples.items()}


def report(title, results, reference, size_bytes=None, goals=()):
    print()
    print(title)
    header = "  %-34s %10s %12s %12s %10s" % ("", "median s", "MiB/s", "peak MiB", "vs " + reference)
    print(header)
    base = results[reference][0]
    for label, (seconds, rss) in results.items():
        rate = "%12.1f" % (size_bytes / 1048576 / seconds) if size_bytes else "%12s" % "-"
        print("  %-34s %10.2f %s %12.1f %9.2fx" % (label, seconds, rate, rss, seconds / base))
    for goal in goals:
        print("  goal: " + goal)


def clean(args, work):
    if not args.work_dir:
        shutil.rmtree(work, ignore_errors=True)


def drop_from_cache_warm(path):
    """Reads the file once so that every timed run finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass
