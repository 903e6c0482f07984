"""Shared by the benchmark scripts: building the bench executable, timed runs with peak memory
(through /usr/bin/time -v), the side-by-side table, and the launch benchmarks' package, nginx and
wait for the helper. Python standard library only."""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build"),
                   help="build folder of the helper (default: build/)")
    p.add_argument("--work-dir", default=None,
                   help="folder for the inputs (default: a new folder in $TMPDIR, removed afterwards)")
    p.add_argument("--runs", type=int, default=3, help="timed runs of each side (default 3)")
    p.add_argument("--no-install", action="store_true", help="do not run scripts/install-deps bench")
    return p


def build(args, targets, packages="bench"):
    """Installs the packages of scripts/install-deps (unless --no-install), configures the build
    folder when it has not been, and builds the targets."""
    if not args.no_install:
        subprocess.run([os.path.join(ROOT, "scripts", "install-deps"), packages], check=True)
    if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-DCMAKE_BUILD_TYPE=Release"], check=True)
    subprocess.run(["cmake", "--build", args.build_dir, "--target"] + targets + ["-j", "8"], check=True,
                   stdout=subprocess.DEVNULL)


def prepare(args):
    """Installs the tools, builds helper-bench and returns (path of helper-bench, work folder)."""
    build(args, ["helper-bench"])
    bench = os.path.join(args.build_dir, "bench", "helper-bench")
    work = args.work_dir or tempfile.mkdtemp(prefix="kestrovia-bench-")
    os.makedirs(work, exist_ok=True)
    return bench, work


def helper_environment(work):
    """Private folders for the helper's code, so its log and settings stay out of the user's."""
    env = dict(os.environ)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        path = os.path.join(work, "env", name.lower())
        os.makedirs(path, exist_ok=True)
        env[name] = path
    env = {k: v for k, v in env.items() if not k.startswith("KESTROVIA_HELPER_")}
    return env


def timed(command, env=None, before=None):
    """Runs the command under /usr/bin/time -v; returns (seconds, peak RSS in MiB). before() runs
    first, untimed (to clear an output folder)."""
    if before:
        before()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (result.returncode, " ".join(command), result.stderr))
    elapsed = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", result.stderr)
    hours, minutes, seconds = elapsed.groups()
    wall = int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1)) / 1024
    return wall, rss


def compare(sides, runs):
    """sides: list of (label, command, env, before). The sides take turns, run after run, so that
    both see the same machine state. Returns {label: (median seconds, peak MiB)}."""
    samples = {label: [] for label, *_ in sides}
    for _ in range(runs):
        for label, command, env, before in sides:
            samples[label].append(timed(command, env, before))
    return {label: (statistics.median(s for s, _ in values), max(m for _, m in values))
            for label, values in samples.items()}


def report(title, results, reference, size_bytes=None, goals=()):
    print()
    print(title)
    header = "  %-34s %10s %12s %12s %10s" % ("", "median s", "MiB/s", "peak MiB", "vs " + reference)
    print(header)
    base = results[reference][0]
    for label, (seconds, rss) in results.items():
        rate = "%12.1f" % (size_bytes / 1048576 / seconds) if size_bytes else "%12s" % "-"
        print("  %-34s %10.2f %s %12.1f %9.2fx" % (label, seconds, rate, rss, seconds / base))
    for goal in goals:
        print("  goal: " + goal)


def clean(args, work):
    if not args.work_dir:
        shutil.rmtree(work, ignore_errors=True)


def drop_from_cache_warm(path):
    """Reads the file once so that every timed run finds it in the page cache."""
    with open(path, "rb") as f:
        while f.read(16 << 20):
            pass


def make_launch_site(work, size_mib, key, os_name, executable, add_executable):
    """A signed package of size_mib MiB (half random, half zeros, so it unpacks to twice that) in
    work/site with its manifest for os_name naming executable; add_executable(archive) puts the
    program in. Returns the site's folder and the package's path; the signature and the public key
    are in work (bench.sig, public.pem)."""
    site = os.path.join(work, "site")
    os.makedirs(site, exist_ok=True)
    for folder in (work, site):
        os.chmod(folder, 0o755)  # nginx's worker may run as another user
    package = os.path.join(site, "bench.zip")
    half = size_mib * 1048576 // 2
    print("Making a %d MiB package that unpacks to %d MiB in %s" % (size_mib, size_mib * 2, work))
    with zipfile.ZipFile(package, "w") as archive:
        archive.writestr(zipfile.ZipInfo("bin/"), b"")
        add_executable(archive)
        with archive.open(zipfile.ZipInfo("random.bin"), "w", force_zip64=True) as out:
            for _ in range(half // 1048576):
                out.write(os.urandom(1048576))
        zeros = zipfile.ZipInfo("zeros.bin")
        zeros.compress_type = zipfile.ZIP_DEFLATED
        with archive.open(zeros, "w", force_zip64=True) as out:
            for _ in range(half // 1048576):
                out.write(bytes(1048576))
    os.chmod(package, 0o644)
    signature_file = os.path.join(work, "bench.sig")
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", signature_file, package], check=True)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", os.path.join(work, "public.pem")], check=True)
    with open(signature_file, "rb") as f:
        signature = f.read().hex()
    md5 = subprocess.run(["md5sum", package], check=True, capture_output=True, text=True).stdout.split()[0]
    manifest = os.path.join(site, "manifest.xml")
    with open(manifest, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<helper version="1.0"><app name="Bench"><target os="%s">'
                "<url>bench.zip</url><md5>%s</md5><signature>%s</signature><archiveType>zip</archiveType>"
                "<executableName>%s</executableName></target></app></helper>\n" % (os_name, md5, signature, executable))
    os.chmod(manifest, 0o644)
    drop_from_cache_warm(package)
    return site, package


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_all(processes):
    for process in processes:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            process.wait()


def start_nginx(work, site, processes):
    """nginx with one worker serving site on a free port of 127.0.0.1, added to processes; its port."""
    port = free_port()
    conf = os.path.join(work, "nginx")
    os.makedirs(os.path.join(conf, "tmp"), exist_ok=True)
    with open(os.path.join(conf, "nginx.conf"), "w") as f:
        f.write("%s\nworker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/error.log warn;\n"
                "events { worker_connections 1024; }\nhttp { access_log off; client_body_temp_path %s/tmp;\n"
                "types { application/xml xml; application/zip zip; }\n"
                "server { listen 127.0.0.1:%d; root %s; } }\n"
                % ("user root;" if os.getuid() == 0 else "", conf, conf, conf, port, site))
    processes.append(subprocess.Popen(["nginx", "-c", os.path.join(conf, "nginx.conf"), "-p", conf]))
    return port


def wait_for_listening(log, tries):
    """The port the helper's log names once it listens, looked for every 50 ms; None after tries."""
    for _ in range(tries):
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        match = re.search(r"Listening on port 127\.0\.0\.1:(\d+) ", text)
        if match:
            return int(match.group(1))
        time.sleep(0.05)
    return None
