#!/usr/bin/env python3
"""Start until listening of the Windows build under Wine (a sanity figure only: Wine is not
Windows): kestrovia-helper.exe from build-windows/ (scripts/build-windows) started through
scripts/wine-run in a Wine prefix of its own, until a TCP connection to the port its log names is
accepted; ended in order each time with --end-running. The Wine server is kept running between the
runs (as a Windows session has its system running); the first start of the server is shown apart."""

import argparse
import os
import re
import socket
import statistics
import subprocess
import time

here = os.path.dirname(os.path.abspath(__file__))
p = argparse.ArgumentParser(description=__doc__)
p.add_argument("--build-dir", default=os.path.join(here, "..", "build-windows"))
p.add_argument("--runs", type=int, default=20)
args = p.parse_args()
build = os.path.abspath(args.build_dir)
wine_run = os.path.join(here, "..", "scripts", "wine-run")
prefix = os.path.join(build, "bench-prefix")
env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIA_HELPER_")}
env.update(WINEPREFIX=prefix, QT_QPA_PLATFORM="offscreen")
subprocess.run([wine_run, build, "--make-prefix"], env=env, check=True, stdout=subprocess.DEVNULL)
user = os.listdir(os.path.join(prefix, "drive_c", "users"))
user = [u for u in user if u != "Public"][0]
log = os.path.join(prefix, "drive_c", "users", user, "AppData", "Roaming", "Kestrovia", "helper.log")
helper = os.path.join(build, "kestrovia-helper.exe")
listening = re.compile(r"Listening on port 127\.0\.0\.1:(\d+)")


def start_once():
    if os.path.exists(log):
        os.remove(log)
    start = time.monotonic()
    process = subprocess.Popen([wine_run, build, helper], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    while time.monotonic() - start < 60:
        try:
            match = listening.search(open(log, encoding="utf-8", errors="replace").read())
        except OSError:
            match = None
        if match:
            try:
                socket.create_connection(("127.0.0.1", int(match.group(1))), timeout=1).close()
                elapsed = (time.monotonic() - start) * 1000
                break
            except OSError:
                pass
        time.sleep(0.002)
    else:
        raise SystemExit("the helper did not listen within 60 s")
    subprocess.run([wine_run, build, helper, "--end-running"], env=env, stdout=subprocess.DEVNULL, check=True)
    process.wait(30)
    return elapsed


subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
cold = start_once()
server = subprocess.Popen(["wineserver", "-p", "-f"], env=env)
times = [start_once() for _ in range(args.runs)]
print("start until listening under Wine: first start of the Wine server %.0f ms; then %d runs: "
      "median %.0f ms, min %.0f ms, max %.0f ms" % (cold, len(times), statistics.median(times), min(times), max(times)))
subprocess.run(["wineserver", "-k"], env=env)
server.wait(10)
