#!/usr/bin/env python3
"""Downloading a 500 MiB package (about the largest one the helper takes) from a local nginx: the
helper's launch download (streamed to its QSaveFile) against `curl -o` of the same URL, both writing
to the same file system.
Goals: peak memory of the helper under 64 MiB; throughput at least 0.8x that of curl.

QSaveFile flushes the file to the disk before it puts it in place; curl leaves it in the page
cache. The row "curl -o, then sync" shows curl with the same flush, and --out-dir /dev/shm takes
the disk out of the comparison."""

import os
import signal
import socket
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402

p = benchlib.parser(__doc__)
p.add_argument("--out-dir", default=None, help="folder for the downloaded files (default: the work folder)")
args = p.parse_args()
bench, work = benchlib.prepare(args)
size = 500 << 20
www = os.path.join(work, "www")
os.makedirs(www, exist_ok=True)
package = os.path.join(www, "package.bin")
print("Creating a 500 MiB package in", www)
with open(package, "wb") as f:
    for _ in range(size // (4 << 20)):
        f.write(os.urandom(4 << 20))
# nginx's workers may run as another user: let them read the package.
for folder in (work, www):
    os.chmod(folder, 0o755)
os.chmod(package, 0o644)
benchlib.drop_from_cache_warm(package)

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
temp = os.path.join(work, "nginx")
os.makedirs(temp, exist_ok=True)
config = os.path.join(work, "nginx.conf")
with open(config, "w") as f:
    f.write("""daemon off;
worker_processes 1;
pid %(temp)s/nginx.pid;
error_log %(temp)s/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path %(temp)s/body;
    proxy_temp_path %(temp)s/proxy;
    server {
        listen 127.0.0.1:%(port)d;
        root %(www)s;
    }
}
""" % {"temp": temp, "port": port, "www": www})
out_dir = args.out_dir or work
out_curl = os.path.join(out_dir, "kestrovia-bench-curl.bin")
out_helper = os.path.join(out_dir, "kestrovia-bench-helper.bin")
nginx = subprocess.Popen(["nginx", "-c", config, "-e", os.path.join(temp, "error.log")])
url = "http://127.0.0.1:%d/package.bin" % port
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    def remove(path):
        def run():
            if os.path.exists(path):
                os.remove(path)
            subprocess.run(["sync"], check=True)
        return run

    env = benchlib.helper_environment(work)
    results = benchlib.compare([
        ("curl -s -o", ["curl", "-s", "-f", "-o", out_curl, url], None, remove(out_curl)),
        ("curl -s -o, then sync", ["sh", "-c", 'curl -s -f -o "$1" "$2" && sync "$1"', "sh", out_curl, url], None,
         remove(out_curl)),
        ("helper launch download", [bench, "download", url, out_helper], env, remove(out_helper)),
    ], args.runs)
    same = subprocess.run(["cmp", out_curl, out_helper]).returncode == 0
    print("downloaded files are %s" % ("identical" if same else "DIFFERENT"))
    benchlib.report("Downloading 500 MiB from nginx on 127.0.0.1 (%d runs each)" % args.runs, results, "curl -s -o",
                    size, ["helper peak memory < 64 MiB", "helper throughput >= 0.8x curl"])
finally:
    for path in (out_curl, out_helper):
        if os.path.exists(path):
            os.remove(path)
    nginx.send_signal(signal.SIGQUIT)
    nginx.wait(timeout=30)
    benchlib.clean(args, work)
