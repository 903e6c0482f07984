#!/usr/bin/env python3
"""The Windows build under Wine (a sanity figure only: Wine is not Windows): a cold launch and a
relaunch of a large signed package, as bench/launch-speed.py measures them on Linux, beside the same
shell pipeline run on Linux (curl, curl, openssl dgst -sha256 -verify, unzip; the package's program is a
Windows one, so the pipeline starts nothing).

The helper is build-windows/kestrovia-helper-testkey.exe (scripts/build-windows, with its tests)
started through scripts/wine-run in a Wine prefix of its own, the Wine server kept running; the
package's executable is a small Windows console program of the test suite
(tests/windows/recordinginstaller.exe, which ends at once). nginx (one worker) on 127.0.0.1 serves
manifest and package. A cold launch finds no copy (its folder is removed before each run); a
relaunch finds the copy the cold launch left."""

import http.client
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.add_argument("--size-mib", type=int, default=100, help="size of the package in MiB (default 100)")
p.set_defaults(build_dir=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-windows"))
args = p.parse_args()
args.build_dir = os.path.abspath(args.build_dir)
helper = os.path.join(args.build_dir, "kestrovia-helper-testkey.exe")
program = os.path.join(args.build_dir, "tests", "windows", "recordinginstaller.exe")
wine_run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "wine-run")
key = os.path.join(args.build_dir, "testkey", "private.pem")
if not os.path.exists(helper) or not os.path.exists(program):
    sys.exit("build the Windows build with its tests first: scripts/build-windows")
if not os.path.exists(key):
    sys.exit(key + " is missing: configure the build folder with its tests (the default)")
work = args.work_dir or __import__("tempfile").mkdtemp(prefix="kestrovia-launch-speed-")


def add_executable(archive):
    archive.write(program, "bin/run.exe")


site, package = benchlib.make_launch_site(work, args.size_mib, key, "windows", "bin/run.exe", add_executable)
processes = []


def stop_all():
    benchlib.stop_all(processes)


nginx_port = benchlib.start_nginx(work, site, processes)
manifest_url = "http://127.0.0.1:%d/manifest.xml" % nginx_port

# The helper, in a Wine prefix of its own.
prefix = os.path.join(work, "prefix")
env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIA_HELPER_")}
env.update(WINEPREFIX=prefix, QT_QPA_PLATFORM="offscreen", KESTROVIA_HELPER_UPDATE_INTERVAL="-1")
subprocess.run([wine_run, args.build_dir, "--make-prefix"], env=env, check=True, stdout=subprocess.DEVNULL)
server = subprocess.Popen(["wineserver", "-p", "-f"], env=env)
users = os.path.join(prefix, "drive_c", "users")
user = [u for u in os.listdir(users) if u != "Public"][0]
log = os.path.join(users, user, "AppData", "Roaming", "Kestrovia", "helper.log")
processes.append(subprocess.Popen([wine_run, args.build_dir, helper], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL))
api_port = benchlib.wait_for_listening(log, 1200)
if not api_port:
    stop_all()
    sys.exit("the helper did not start listening")
launches = 0


def copies():
    """The folders of the package's copies in the prefix."""
    found = []
    for folder, names, _ in os.walk(os.path.join(users, user)):
        found += [os.path.join(folder, name) for name in names if name.startswith("KestroviaHelper_Bench")]
    return found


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
               "unzip -q bench.zip; test -f bin/run.exe" % (out, manifest_url, nginx_port, work, work))
    start = time.monotonic()
    subprocess.run(["sh", "-c", command], check=True)
    return time.monotonic() - start


cold, relaunch, shell = [], [], []
try:
    # Ended tasks stay listed 40 s: the launches of one run stay below the table's 32 slots.
    for _ in range(max(1, args.runs)):
        shell.append(shell_pipeline())
        for folder in copies():
            shutil.rmtree(folder, ignore_errors=True)
        cold.append(launch())
        for _ in range(5):
            relaunch.append(launch())
finally:
    subprocess.run([wine_run, args.build_dir, helper, "--end-running"], env=env, stdout=subprocess.DEVNULL)
    stop_all()
    subprocess.run(["wineserver", "-k"], env=env)
    server.wait(10)
    shutil.rmtree(os.path.join(work, "shell"), ignore_errors=True)
    benchlib.clean(args, work)

print()
print("Under Wine: %d MiB package, unpacked %d MiB, nginx on 127.0.0.1, %d runs (relaunch: 5 per run), %d cores"
      % (args.size_mib, 2 * args.size_mib, len(cold), os.cpu_count()))
print("  %-44s %10s %10s" % ("", "median ms", "min ms"))
for label, values in (("shell on Linux: curl, curl, openssl verify, unzip", shell), ("helper under Wine: cold launch", cold),
                      ("helper under Wine: relaunch of the cached copy", relaunch)):
    print("  %-44s %10.1f %10.1f" % (label, statistics.median(values) * 1000, min(values) * 1000))
print("  cold launch under Wine / shell pipeline on Linux: %.2fx" % (statistics.median(cold) / statistics.median(shell)))
