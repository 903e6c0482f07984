#!/usr/bin/env python3
"""The status document of a task that printed a lot: the helper's taskStatusJson (what a status
request costs the main thread, which answers nothing else meanwhile, heartbeats included) for tasks
whose output files hold 1 MiB and 100 MiB, with the peak memory of each run.
Goal: neither time nor memory grows with the output's size."""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.add_argument("--mib", type=int, default=100, help="size of the large output in MiB (default 100)")
p.add_argument("--count", type=int, default=20, help="status documents per run (default 20)")
args = p.parse_args()
bench, work = benchlib.prepare(args)

line = b"a line of a task's output, as a chatty program prints it 0123456789\n"
block = line * (1048576 // len(line) + 1)
sizes = (("small", 1), ("large", args.mib))
for task, mib in sizes:
    path = os.path.join(work, task + "-stdout.txt")
    with open(path, "wb") as f:
        left = mib * 1048576
        while left > 0:
            f.write(block[:left])
            left -= min(len(block), left)
    benchlib.drop_from_cache_warm(path)

env = benchlib.helper_environment(work)
print()
print("Status of a task by the size of its output (median of %d documents, %d runs)" % (args.count, args.runs))
print("  %-12s %14s %16s %10s" % ("output", "ms per status", "status chars", "peak MiB"))
for task, mib in sizes:
    times, peaks, characters = [], [], 0
    for _ in range(args.runs):
        result = subprocess.run(["/usr/bin/time", "-v", bench, "status", work, task, str(args.count)], env=env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("failed: %s" % result.stderr)
        ms, characters = re.match(r"([\d.]+) ms (\d+) characters", result.stdout).groups()
        times.append(float(ms))
        peaks.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) / 1024)
    times.sort()
    print("  %-12s %14.2f %16s %10.1f" % ("%d MiB" % mib, times[len(times) // 2], characters, max(peaks)))
print("  goal: the %d MiB output costs what the 1 MiB one does" % args.mib)
benchlib.clean(args, work)
