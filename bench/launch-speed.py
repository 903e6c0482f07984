#!/usr/bin/env python3
"""A cold launch and a relaunch of a large signed package, beside the shell pipeline that does the
same work with the standard tools: curl (manifest), curl (package), openssl dgst -sha256 -verify,
unzip, and the start of the application.

The package is a ZIP of --size-mib MiB (default 100) that unpacks to twice that: half random bytes
stored, half zeros deflated, and a small script as its executable. nginx (one worker) on 127.0.0.1
serves the manifest and the package to both sides. The helper is kestrovia-helper-testkey with
private folders, asked over plain HTTP as a native tool; a launch's time runs from its request to
its answer (the task started). A cold launch finds no copy (its folder is removed before each run);
a relaunch finds the copy the cold launch left.
Goals: a relaunch answers within 50 ms; a cold launch takes at most 0.7x the shell pipeline."""

import http.client
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse
import zipfile

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.add_argument("--size-mib", type=int, default=100, help="size of the package in MiB (default 100)")
args = p.parse_args()
benchlib.build(args, ["kestrovia-helper-testkey", "helper_www"])
helper = os.path.join(args.build_dir, "kestrovia-helper-testkey")
key = os.path.join(args.build_dir, "testkey", "private.pem")
if not os.path.exists(key):
    sys.exit(key + " is missing: configure the build folder with its tests (the default)")
work = args.work_dir or __import__("tempfile").mkdtemp(prefix="kestrovia-launch-speed-")


def add_executable(archive):
    script = zipfile.ZipInfo("bin/run.sh")
    script.external_attr = 0o100755 << 16
    archive.writestr(script, b"#!/bin/sh\nexit 0\n")


site, package = benchlib.make_launch_site(work, args.size_mib, key, "linux", "bin/run.sh", add_executable)
processes = []


def stop_all():
    benchlib.stop_all(processes)


nginx_port = benchlib.start_nginx(work, site, processes)
manifest_url = "http://127.0.0.1:%d/manifest.xml" % nginx_port

# The helper, with folders of its own.
home = os.path.join(work, "helper")
env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIA_HELPER_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
for variable, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                         ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
    path = os.path.join(home, folder)
    os.makedirs(path, mode=0o700, exist_ok=True)
    env[variable] = path
env["QT_QPA_PLATFORM"] = "offscreen"
os.makedirs(os.path.join(home, "config", "Kestrovia"), exist_ok=True)
with open(os.path.join(home, "config", "Kestrovia", "Helper.conf"), "w") as f:
    f.write("[config]\nupdateInterval=-1\n")
processes.append(subprocess.Popen([helper], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
log = os.path.join(home, "data", "Kestrovia", "helper.log")
api_port = benchlib.wait_for_listening(log, 400)
if not api_port:
    stop_all()
    sys.exit("the helper did not start listening")
copies = os.path.join(home, "tmp", "KestroviaHelper_Bench")
launches = 0


def launch():
    global launches
    launches += 1
    query = urllib.parse.urlencode({"url": manifest_url, "app": "Bench", "taskId": "bench-%d" % launches,
                                    "heartbeat": "0"})
    connection = http.client.HTTPConnection("127.0.0.1", api_port, timeout=120)
    start = time.monotonic()
    connection.request("GET", "/api/v1/launch?" + query, headers={"Host": "127.0.0.1", "X-Kestrovia-Client": "helper-bench"})
    answer = connection.getresponse().read()
    elapsed = time.monotonic() - start
    connection.close()
    if b'"code": 0' not in answer:
        stop_all()
        sys.exit("launch failed: %s" % answer)
    return elapsed


def shell_pipeline():
    out = os.path.join(work, "shell")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    command = ("set -e; cd %s; curl -s -o manifest.xml %s; curl -s -o bench.zip http://127.0.0.1:%d/bench.zip; "
               "openssl dgst -sha256 -verify %s/public.pem -signature %s/bench.sig bench.zip > /dev/null; "
               "unzip -q bench.zip; bin/run.sh" % (out, manifest_url, nginx_port, work, work))
    start = time.monotonic()
    subprocess.run(["sh", "-c", command], check=True)
    return time.monotonic() - start


cold, relaunch, shell = [], [], []
try:
    # Ended tasks stay listed 40 s: the launches of one run stay below the table's 32 slots.
    for _ in range(max(1, args.runs)):
        shell.append(shell_pipeline())
        shutil.rmtree(copies, ignore_errors=True)
        cold.append(launch())
        for _ in range(5):
            relaunch.append(launch())
finally:
    stop_all()
    shutil.rmtree(os.path.join(work, "shell"), ignore_errors=True)
    benchlib.clean(args, work)

print()
print("%d MiB package, unpacked %d MiB, nginx on 127.0.0.1, %d runs (relaunch: 5 per run), %d cores"
      % (args.size_mib, 2 * args.size_mib, len(cold), os.cpu_count()))
print("  %-44s %10s %10s" % ("", "median ms", "min ms"))
for label, values in (("shell: curl, curl, openssl verify, unzip, start", shell), ("helper: cold launch", cold),
                      ("helper: relaunch of the cached copy", relaunch)):
    print("  %-44s %10.1f %10.1f" % (label, statistics.median(values) * 1000, min(values) * 1000))
print("  cold launch / shell pipeline: %.2fx (goal: at most 0.7x)" % (statistics.median(cold) / statistics.median(shell)))
print("  relaunch: %.1f ms (goal: at most 50 ms)" % (statistics.median(relaunch) * 1000))
