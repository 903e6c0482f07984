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
import re
import shutil
import signal
import socket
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
site = os.path.join(work, "site")
os.makedirs(site, exist_ok=True)
for folder in (work, site):
    os.chmod(folder, 0o755)  # nginx's worker may run as another user

# The package, its signature and the manifest.
package = os.path.join(site, "bench.zip")
half = args.size_mib * 1048576 // 2
print("Making a %d MiB package that unpacks to %d MiB in %s" % (args.size_mib, args.size_mib * 2, work))
with zipfile.ZipFile(package, "w") as archive:
    archive.writestr(zipfile.ZipInfo("bin/"), b"")
    archive.write(program, "bin/run.exe")
    with archive.open(zipfile.ZipInfo("random.bin"), "w", force_zip64=True) as out:
        for _ in range(half // 1048576):
            out.write(os.urandom(1048576))
    zeros = zipfile.ZipInfo("zeros.bin")
    zeros.compress_type = zipfile.ZIP_DEFLATED
    with archive.open(zeros, "w", force_zip64=True) as out:
        for _ in range(half // 1048576):
            out.write(bytes(1048576))
os.chmod(package, 0o644)
subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", os.path.join(work, "bench.sig"), package], check=True)
subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", os.path.join(work, "public.pem")], check=True)
signature = open(os.path.join(work, "bench.sig"), "rb").read().hex()
md5 = subprocess.run(["md5sum", package], check=True, capture_output=True, text=True).stdout.split()[0]
with open(os.path.join(site, "manifest.xml"), "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<helper version="1.0"><app name="Bench"><target os="windows">'
            "<url>bench.zip</url><md5>%s</md5><signature>%s</signature><archiveType>zip</archiveType>"
            "<executableName>bin/run.exe</executableName></target></app></helper>\n" % (md5, signature))
os.chmod(os.path.join(site, "manifest.xml"), 0o644)
benchlib.drop_from_cache_warm(package)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


processes = []


def stop_all():
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait()


# nginx, one worker.
nginx_port = free_port()
conf = os.path.join(work, "nginx")
os.makedirs(os.path.join(conf, "tmp"), exist_ok=True)
with open(os.path.join(conf, "nginx.conf"), "w") as f:
    f.write("%s\nworker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
            "events { worker_connections 1024; }\nhttp { access_log off; client_body_temp_path %s/tmp;\n"
            "types { application/xml xml; application/zip zip; }\n"
            "server { listen 127.0.0.1:%d; root %s; } }\n"
            % ("user root;" if os.getuid() == 0 else "", conf, conf, conf, nginx_port, site))
processes.append(subprocess.Popen(["nginx", "-c", os.path.join(conf, "nginx.conf"), "-p", conf]))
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
api_port = None
for _ in range(1200):
    match = re.search(r"Listening on port 127\.0\.0\.1:(\d+) ",
                      open(log, errors="replace").read() if os.path.exists(log) else "")
    if match:
        api_port = int(match.group(1))
        break
    time.sleep(0.05)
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
