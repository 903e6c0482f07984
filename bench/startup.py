#!/usr/bin/env python3
"""The time from starting the helper until its listener answers: spawned with private folders (and
no session bus), until a TCP connection to the port its log names is accepted. A page that looks
for the helper at log-on finds nothing before that. Goal: a median under 100 ms."""

import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.set_defaults(runs=20)
args = p.parse_args()
benchlib.build(args, ["kestrovia-helper", "helper_www"], packages="build")
helper = os.path.join(args.build_dir, "kestrovia-helper")
work = args.work_dir or tempfile.mkdtemp(prefix="kestrovia-startup-")

times = []
for run in range(args.runs):
    home = os.path.join(work, "run%d" % run)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("KESTROVIA_HELPER_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    for variable, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                             ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
        os.makedirs(os.path.join(home, folder), mode=0o700)
        env[variable] = os.path.join(home, folder)
    env["QT_QPA_PLATFORM"] = "offscreen"
    log = os.path.join(home, "data", "Kestrovia", "helper.log")
    start = time.monotonic()
    process = subprocess.Popen([helper], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    answered = None
    while answered is None and time.monotonic() - start < 20 and process.poll() is None:
        match = re.search(r"Listening on port 127\.0\.0\.1:(\d+) ", open(log).read() if os.path.exists(log) else "")
        if match:
            try:
                socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=1).close()
                answered = time.monotonic() - start
            except OSError:
                pass
        if answered is None:
            time.sleep(0.001)
    process.send_signal(signal.SIGTERM)
    process.wait()
    if answered is None:
        sys.exit("run %d: the helper did not start listening" % run)
    times.append(answered * 1000)
benchlib.clean(args, work)

print("start until listening, %d runs, %d cores: median %.1f ms, min %.1f ms, max %.1f ms (goal: median under 100 ms)"
      % (len(times), os.cpu_count(), statistics.median(times), min(times), max(times)))
