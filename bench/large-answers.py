#!/usr/bin/env python3
"""Answers far larger than the helper takes: launches whose manifest is 512 MiB and update checks
whose feed is 100 MiB, each once with its length announced and once without (the body ends when
the connection does), from a local server made up here. The real helper executable runs with
private folders; its peak memory (VmHWM of /proc/<pid>/status) is read at the end, beside its
memory right after start-up, and the server counts what it could send of each answer before the
helper gave the transfer up.
Goals: the helper's peak RSS under 80 MiB; every answer cut off early (launches answered 5000,
checks logged "Failed to parse update")."""

import argparse
import http.server
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

MIB = 1 << 20
MANIFEST_BYTES = 512 * MIB
FEED_BYTES = 100 * MIB
PIECE = (b"x" * 63 + b"\n") * 1024

p = argparse.ArgumentParser(description=__doc__)
p.add_argument("--build-dir", default=os.path.join(benchlib.ROOT, "build"),
               help="build folder of the helper (default: build/)")
p.add_argument("--work-dir", default=None,
               help="folder for the helper's private folders (default: a new folder in $TMPDIR, removed afterwards)")
p.add_argument("--no-install", action="store_true", help="do not run scripts/install-deps build")
args = p.parse_args()
benchlib.build(args, ["kestrovia-helper", "helper_www"], packages="build")
helper = os.path.join(args.build_dir, "kestrovia-helper")
work = args.work_dir or tempfile.mkdtemp(prefix="kestrovia-bench-")

# What the server could hand to the kernel of each answer, by path.
sent = {}
feeds = iter(["announced", "not announced"])


class Flood(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/release.xml"):
            size, announced = FEED_BYTES, next(feeds, "not announced") == "announced"
            path = "/release.xml (%s)" % ("announced" if announced else "not announced")
        else:
            size, announced = MANIFEST_BYTES, path.startswith("/announced")
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        if announced:
            self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        count = 0
        try:
            while count < size:
                piece = PIECE[:min(len(PIECE), size - count)]
                self.wfile.write(piece)
                count += len(piece)
        except OSError:
            pass
        sent[path] = count
        self.close_connection = True

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Flood)
port = server.server_address[1]
threading.Thread(target=server.serve_forever, daemon=True).start()

home = os.path.join(work, "helper")
folders = {name: os.path.join(home, name) for name in ("home", "config", "data", "cache", "runtime", "tmp")}
for folder in folders.values():
    os.makedirs(folder, exist_ok=True)
os.chmod(folders["runtime"], 0o700)
env = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIA_HELPER_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
env.update(HOME=folders["home"], XDG_CONFIG_HOME=folders["config"], XDG_DATA_HOME=folders["data"],
           XDG_CACHE_HOME=folders["cache"], XDG_RUNTIME_DIR=folders["runtime"], TMPDIR=folders["tmp"],
           QT_QPA_PLATFORM="offscreen", KESTROVIA_HELPER_DISABLE_CRASH_REPORTS="1",
           KESTROVIA_HELPER_UPDATE_URL="http://127.0.0.1:%d/release.xml" % port,
           # Checks 5 s apart, below the helper's shortest interval of 30 s: the first one comes
           # once the launches are answered.
           KESTROVIA_HELPER_TIMINGS="minimumUpdateInterval=1000", KESTROVIA_HELPER_UPDATE_INTERVAL="5")
log_path = os.path.join(folders["data"], "Kestrovia", "helper.log")


def log_text():
    try:
        with open(log_path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def memory(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


process = subprocess.Popen([helper], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    api_port = None
    for _ in range(200):
        text = log_text()
        marker = "Listening on port 127.0.0.1:"
        if marker in text:
            api_port = int(text.split(marker, 1)[1].split()[0])
            break
        time.sleep(0.05)
    if not api_port:
        sys.exit("the helper did not start listening")
    started = memory(process.pid, "VmRSS")

    results = []
    for kind in ("announced", "not-announced"):
        query = urllib.parse.urlencode({"url": "http://127.0.0.1:%d/%s/manifest.xml" % (port, kind), "app": "Demo",
                                        "cla": "", "taskId": "bench-" + kind, "heartbeat": "0"})
        begin = time.monotonic()
        # A refused launch is answered with status 500 and its result in the body.
        try:
            launch = urllib.request.Request("http://127.0.0.1:%d/api/v1/launch?%s" % (api_port, query),
                                            headers={"X-Kestrovia-Client": "helper-bench"})
            with urllib.request.urlopen(launch, timeout=60) as answer:
                body = answer.read().decode()
        except urllib.error.HTTPError as error:
            body = error.read().decode()
        results.append(("launch, 512 MiB manifest, " + kind.replace("-", " "), "/%s/manifest.xml" % kind,
                        time.monotonic() - begin, body.strip()))

    # The service timer fires after 5 s, and again 5 s after the failed check.
    deadline = time.monotonic() + 60
    while log_text().count("Failed to parse update") < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    checks = log_text().count("Failed to parse update")
    time.sleep(0.5)
    peak = memory(process.pid, "VmHWM")
finally:
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
    server.shutdown()

print()
print("Answers larger than the helper takes, from a local server on 127.0.0.1")
print("  %-42s %14s %10s  %s" % ("", "server sent", "seconds", "answer"))
for label, path, seconds, body in results:
    print("  %-42s %10.1f MiB %10.2f  %s" % (label, sent.get(path, 0) / MIB, seconds, body))
for kind in ("announced", "not announced"):
    path = "/release.xml (%s)" % kind
    print("  %-42s %10.1f MiB %10s  %s" % ("update check, 100 MiB feed, " + kind, sent.get(path, 0) / MIB, "-",
                                           "logged" if path in sent else "not checked"))
print("  update checks ending in \"Failed to parse update\": %d of 2" % checks)
print("  helper RSS after start-up: %.1f MiB; peak RSS (VmHWM): %.1f MiB" % (started, peak))
print("  goal: helper peak RSS < 80 MiB")
benchlib.clean(args, work)
