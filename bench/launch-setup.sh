# Sourced by bench/launch-latency and bench/supervision: builds the helper with the test suite's
# signature key and the benchmark client, makes and signs two packages (a small script and the same
# with a large payload), serves them and their manifest with nginx, and starts the helper with
# private folders at log level $log_level. Sets $client, $api_port, $manifest_url, $nginx_port,
# $helper_log and $large_mib; everything started is ended on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${BUILD_DIR:-build}
large_mib=${LARGE_MIB:-20}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target kestrovia-helper-testkey helper_www helper_bench_launch > /dev/null
# The test suite's key pair is made when the build folder is configured with its tests (the default).
key="$build/testkey/private.pem"
[ -f "$key" ] || { echo "$key is missing: configure $build with -DHELPER_BUILD_TESTS=ON" >&2; exit 1; }
client=$(realpath "$build/bench/helper_bench_launch")
helper=$(realpath "$build/kestrovia-helper-testkey")

work=$(mktemp -d)
helper_pid=
nginx_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  # Launched applications outlive the helper: end the benchmark's own.
  if [ -f "$work/task-pids" ]; then
    while read -r pid; do
      grep -qs bench-app.sh "/proc/$pid/cmdline" && kill "$pid" 2>/dev/null || true
    done < "$work/task-pids"
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# "hold" keeps the application running until it is asked to stop; without it, it ends at once.
mkdir -p "$work/site"
cat > "$work/bench-app.sh" <<'APP'
#!/bin/sh
[ -n "$BENCH_TASK_PIDS" ] && echo $$ >> "$BENCH_TASK_PIDS"
if [ "$1" = hold ]; then
  trap 'exit 0' TERM
  while :; do sleep 1; done
fi
APP
python3 - "$work/bench-app.sh" "$work/site" "$large_mib" <<'PY'
import os, sys, zipfile
script, site, large_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
def package(name, payload):
    with zipfile.ZipFile(os.path.join(site, name), "w", zipfile.ZIP_STORED) as archive:
        archive.writestr(zipfile.ZipInfo("bin/"), b"")
        entry = zipfile.ZipInfo("bin/bench-app.sh")
        entry.external_attr = 0o100755 << 16
        archive.writestr(entry, open(script, "rb").read())
        if payload:
            archive.writestr(zipfile.ZipInfo("payload.bin"), os.urandom(payload))
package("small.zip", 0)
package("large.zip", large_mib * 1024 * 1024)
PY
target() {
  local file="$work/site/$1"
  printf '<target os="linux"><url>%s</url><md5>%s</md5><signature>%s</signature>' "$1" \
    "$(md5sum "$file" | cut -d' ' -f1)" "$(openssl dgst -sha256 -sign "$key" "$file" | od -An -v -tx1 | tr -d ' \n')"
  printf '<archiveType>zip</archiveType><executableName>bin/bench-app.sh</executableName></target>'
}
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<helper version="1.0">'
  echo "<app name=\"BenchSmall\">$(target small.zip)</app>"
  echo "<app name=\"BenchLarge\">$(target large.zip)</app>"
  echo '</helper>'
} > "$work/site/manifest.xml"

# nginx (one worker) serves the manifest and the packages.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/tmp"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat > "$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  types { application/xml xml; application/zip zip; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/site;
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/manifest.xml" && break; sleep 0.05; done
manifest_url="http://127.0.0.1:$nginx_port/manifest.xml"

home="$work/helper"
mkdir -p "$home"/{home,config/Kestrovia,data,cache,runtime,tmp}
chmod 700 "$home/runtime"
printf '[config]\nlogLevel=%s\nupdateInterval=-1\n' "${log_level:-4}" > "$home/config/Kestrovia/Helper.conf"
helper_log="$home/data/Kestrovia/helper.log"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" TMPDIR="$home/tmp" QT_QPA_PLATFORM=offscreen \
  BENCH_TASK_PIDS="$work/task-pids" "$helper" > /dev/null 2>&1 &
helper_pid=$!
api_port=
for _ in $(seq 200); do
  api_port=$(grep -o 'Listening on port 127.0.0.1:[0-9]*' "$helper_log" 2>/dev/null | head -n 1 | cut -d: -f2 || true)
  [ -n "$api_port" ] && break
  sleep 0.05
done
[ -n "$api_port" ] || { echo "the helper did not start listening" >&2; exit 1; }
