#!/usr/bin/env python3
"""The cost of task event streams to the helper (kestrovia-helper-testkey, a package signed with the
test suite's key): its CPU time and wake-ups (context switches of all its threads, from /proc) over
a quiet span with 8 quiet tasks and no stream, then with 64 idle streams of them (8 each, as a
page's EventSource holds them); then one stream of a task that writes 1000 lines a second, with
the events and lines that reach the client and the helper's CPU meanwhile.
Goals: the 64 idle streams add no wake-ups beyond their keep-alive comment (one timer for all, every
15 s); the busy stream delivers every line with the helper below one core."""

import http.server
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

QUIET = """#!/bin/sh
echo $$ >> "$TMPDIR/task-pids"
trap 'exit 0' TERM
while :; do sleep 1; done
"""
CHATTY = """#!/usr/bin/env python3
import os, signal, sys, time
with open(os.path.join(os.environ["TMPDIR"], "task-pids"), "a") as pids:
    pids.write("%d\\n" % os.getpid())
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
rate = int(sys.argv[1])
start = time.monotonic()
n = 0
while True:
    n += 1
    sys.stdout.write("line %d of a chatty program, with some text to carry\\n" % n)
    sys.stdout.flush()
    delay = start + n / rate - time.monotonic()
    if delay > 0:
        time.sleep(delay)
"""

p = benchlib.parser(__doc__)
p.add_argument("--seconds", type=int, default=10, help="length of each measured span (default 10)")
p.add_argument("--rate", type=int, default=1000, help="lines a second of the busy task (default 1000)")
args = p.parse_args()
benchlib.build(args, ["kestrovia-helper-testkey", "kestrovia-publish-testkey"])
helper_program = os.path.join(args.build_dir, "kestrovia-helper-testkey")
publish = os.path.join(args.build_dir, "kestrovia-publish-testkey")
key = os.path.join(args.build_dir, "testkey", "private.pem")
work = args.work_dir or benchlib.tempfile.mkdtemp(prefix="kestrovia-bench-events-")

# The package and its manifest, through the publishing tool.
app = os.path.join(work, "app", "bin")
site = os.path.join(work, "site")
os.makedirs(app, exist_ok=True)
os.makedirs(site, exist_ok=True)
for name, text in (("quiet.sh", QUIET), ("chatty.sh", CHATTY)):
    with open(os.path.join(app, name), "w") as f:
        f.write(text)
    os.chmod(os.path.join(app, name), 0o755)
package = os.path.join(site, "streams.zip")
subprocess.run([publish, "pack", os.path.dirname(app), "--out", package], check=True, stdout=subprocess.DEVNULL)
manifest = os.path.join(site, "manifest.xml")
if os.path.exists(manifest):
    os.remove(manifest)
for name in ("Quiet", "Chatty"):
    subprocess.run([publish, "manifest", "add", manifest, "--app", name, "--os", "linux", "--url", "streams.zip",
                    "--exec", "bin/%s.sh" % name.lower(), "--package", package, "--key", key],
                   check=True, stdout=subprocess.DEVNULL)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=site, **k)

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
threading.Thread(target=server.serve_forever, daemon=True).start()
site_url = "http://127.0.0.1:%d" % server.server_address[1]


def free_block():
    for first in range(27210, 60000, 10):
        try:
            sockets = []
            for port in range(first, first + 10):
                s = socket.socket()
                s.bind(("127.0.0.1", port))
                sockets.append(s)
            for s in sockets:
                s.close()
            return first
        except OSError:
            for s in sockets:
                s.close()
    sys.exit("no free block of ten ports")


env = benchlib.helper_environment(work)
for name in ("HOME", "TMPDIR", "XDG_RUNTIME_DIR"):
    env[name] = os.path.join(work, "env", name.lower())
    os.makedirs(env[name], mode=0o700, exist_ok=True)
first = free_block()
env.update({"KESTROVIA_HELPER_PORT_RANGE": "%d-%d" % (first, first + 9), "KESTROVIA_HELPER_ALLOWED_ORIGINS": site_url,
            "KESTROVIA_HELPER_POLICY_FILE": os.path.join(work, "no-policy.conf"), "QT_QPA_PLATFORM": "offscreen"})
helper = subprocess.Popen([helper_program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
log = os.path.join(env["XDG_DATA_HOME"], "Kestrovia", "helper.log")
port = None
deadline = time.monotonic() + 20
while time.monotonic() < deadline and port is None:
    found = re.search(r"Listening on port 127\.0\.0\.1:(\d+) ", open(log).read() if os.path.exists(log) else "")
    port = int(found.group(1)) if found else None
    time.sleep(0.05)
if port is None:
    helper.kill()
    sys.exit("the helper did not start listening")
ORIGIN = "Origin: %s\r\n" % site_url


def exchange(method, target, body=b""):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
                   % (method, target, ORIGIN, len(body))).encode() + body)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                return answer
            answer += data


def launch(app, task_id, arg=None):
    body = "url=%s/manifest.xml&app=%s&taskId=%s" % (site_url, app, task_id) + ("&arg=%d" % arg if arg else "")
    answer = exchange("POST", "/api/v1/launch", body.encode())
    if b'"code": 0' not in answer:
        sys.exit("launch failed: %r" % answer)


def open_stream(task_id):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET /api/v1/tasks/%s/events HTTP/1.1\r\nHost: 127.0.0.1\r\n%sAccept: text/event-stream\r\n\r\n"
               % (task_id, ORIGIN)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("stream refused: %r" % head)
    return s


def threads_of(pid):
    return [os.path.join("/proc", str(pid), "task", t) for t in os.listdir("/proc/%d/task" % pid)]


def usage(pid):
    """(CPU seconds, context switches of every thread) of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    switches = 0
    for task in threads_of(pid):
        try:
            with open(os.path.join(task, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches


def measure(seconds, during=None):
    cpu0, switches0 = usage(helper.pid)
    start = time.monotonic()
    result = during(seconds) if during else time.sleep(seconds)
    elapsed = time.monotonic() - start
    cpu1, switches1 = usage(helper.pid)
    return (cpu1 - cpu0) / elapsed, (switches1 - switches0) / elapsed, result


def stop_tasks():
    pids = os.path.join(env["TMPDIR"], "task-pids")
    if os.path.exists(pids):
        for line in open(pids):
            try:
                os.kill(int(line), 9)
            except (ValueError, ProcessLookupError):
                pass


try:
    for i in range(8):
        launch("Quiet", "quiet-%d" % i)
    time.sleep(3)
    print()
    print("The helper with 8 quiet tasks, over %d s each" % args.seconds)
    print("  %-34s %14s %16s" % ("", "CPU, % of a core", "wake-ups a second"))
    cpu, wakeups, _ = measure(args.seconds)
    print("  %-34s %14.2f %16.1f" % ("no stream", cpu * 100, wakeups))
    streams = [open_stream("quiet-%d" % (i // 8)) for i in range(64)]
    time.sleep(2)
    cpu, wakeups, _ = measure(args.seconds)
    print("  %-34s %14.2f %16.1f" % ("64 idle streams", cpu * 100, wakeups))
    for s in streams:
        s.close()

    launch("Chatty", "chatty", args.rate)
    stream = open_stream("chatty")
    time.sleep(1)

    def read(seconds):
        stream.settimeout(0.2)
        events = lines = 0
        buffer = b""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data = stream.recv(1 << 20)
            except socket.timeout:
                continue
            if not data:
                break
            buffer += data
            *complete, buffer = buffer.split(b"\n\n")
            for event in complete:
                if b"event: output" in event:
                    events += 1
                    lines += event.count(b"\\n")
        return events / seconds, lines / seconds

    cpu, wakeups, (events, lines) = measure(args.seconds, read)
    print()
    print("One stream of a task writing %d lines a second, over %d s" % (args.rate, args.seconds))
    print("  %-18s %14s %16s %16s" % ("output events/s", "lines/s", "CPU, % of a core", "wake-ups a second"))
    print("  %-18.0f %14.0f %16.1f %16.1f" % (events, lines, cpu * 100, wakeups))
    stream.close()
finally:
    stop_tasks()
    helper.terminate()
    helper.wait(30)
    server.shutdown()
    benchlib.clean(args, work)
