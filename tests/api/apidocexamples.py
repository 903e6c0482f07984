#!/usr/bin/env python3
"""Runs every example of the API reference against a real helper and compares the answers.

An example in the Markdown is a fenced block with the info string "sh example" holding one curl
command, and the next fenced block, "http answer", holding the answer the reference documents: the
status line, every header of the answer, an empty line and the body. The commands run in the order
of the page against one helper started with folders of its own (and the test key, so that its
launches start a package signed here), and one web site on 127.0.0.1 that serves the demo's
manifest, package and page (demo/make-package) plus two broken manifests. The documented addresses
of the helper and of the maker's site are replaced by the test's own.

The answer must have the documented status and reason, exactly the documented headers with their
values, and the documented body: JSON compared by shape and values, other bodies as text. Text in
angle brackets stands for what varies: any text in a header value, a text body or a JSON string
(which must be a string then; a JSON string that is one placeholder alone stands for a number too). A GET that only reads (no form data) is asked again for a while until it shows the documented state: a
task starts, and is ended, a moment after the answer that caused it.

Standard library only (python3 here may be any build); needs curl.
"""

import argparse
import http.server
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

DOC_HELPER = "http://127.0.0.1:17210"
DOC_SITE = "https://apps.kestrovia.example"
ALLOWED_ORIGINS = "https://kestrovia.example https://*.kestrovia.example"
PLACEHOLDER = re.compile(r"<[^<>\n]+>")
SETTLE_SECONDS = 20
# Short waits of the task's watcher, so that an ended task shows its end soon; the others real.
TIMINGS = "watcherPoll=50,watcherPause=50"


class Example:
    def __init__(self, line, command, answer, answer_line):
        self.line = line
        self.command = command
        self.answer = answer
        self.answer_line = answer_line


def fenced_blocks(text):
    """(line number of the opening fence, info words, content) of every fenced block."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        opening = re.match(r"^```(.*)$", lines[i])
        if not opening:
            i += 1
            continue
        start = i
        content = []
        i += 1
        while i < len(lines) and lines[i] != "```":
            content.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"line {start + 1}: a fenced block that never ends")
        blocks.append((start + 1, opening.group(1).split(), "\n".join(content)))
        i += 1
    return blocks


def examples_of(text):
    examples = []
    pending = None
    for line, info, content in fenced_blocks(text):
        if info[1:2] == ["example"]:
            if pending:
                raise ValueError(f"line {pending[0]}: an example without its answer")
            pending = (line, content)
        elif info[1:2] == ["answer"]:
            if not pending:
                raise ValueError(f"line {line}: an answer without its example")
            examples.append(Example(pending[0], pending[1], content, line))
            pending = None
        elif pending:
            raise ValueError(f"line {pending[0]}: an example followed by another block than its answer")
    if pending:
        raise ValueError(f"line {pending[0]}: an example without its answer")
    return examples


def command_arguments(command, helper, site):
    arguments = shlex.split(command.replace("\\\n", " "))
    if not arguments or arguments[0] != "curl":
        raise ValueError("an example is one curl command")
    if "-i" not in arguments:
        raise ValueError("an example shows the answer's head: curl -i")
    arguments = [a.replace(DOC_HELPER, helper).replace(DOC_SITE, site) for a in arguments]
    return [arguments[0], "-sS"] + arguments[1:]


def only_reads(arguments):
    sending = {"-d", "--data", "--data-urlencode", "--data-binary", "--data-raw", "-F", "--form", "-X", "--request"}
    return not sending.intersection(arguments)


class Answer:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # [(name, value)]
        self.body = body  # str

    def text(self):
        head = [f"HTTP/1.1 {self.status} {self.reason}"] + [f"{n}: {v}" for n, v in self.headers]
        return "\n".join(head) + "\n\n" + self.body


def parse_head(head_text):
    lines = head_text.split("\n")
    status_line = re.match(r"^HTTP/\d(?:\.\d)? (\d{3})(?: (.*))?$", lines[0])
    if not status_line:
        raise ValueError(f"no status line: {lines[0]!r}")
    headers = []
    for line in lines[1:]:
        name, separator, value = line.partition(":")
        if not separator:
            raise ValueError(f"no header: {line!r}")
        headers.append((name.strip(), value.strip()))
    return int(status_line.group(1)), status_line.group(2) or "", headers


def received_answer(output):
    """The final answer in curl -i's output (informational answers such as 100 Continue skipped)."""
    rest = output
    while True:
        end = rest.find(b"\r\n\r\n")
        if end < 0:
            raise ValueError("no complete answer head")
        status, reason, headers = parse_head(rest[:end].decode("latin-1").replace("\r\n", "\n"))
        rest = rest[end + 4:]
        if status >= 200:
            return Answer(status, reason, headers, rest.decode("utf-8", "replace"))


def documented_answer(text):
    head, separator, body = text.partition("\n\n")
    status, reason, headers = parse_head(head.rstrip("\n"))
    return Answer(status, reason, headers, body)


def text_matches(pattern, value):
    parts = PLACEHOLDER.split(pattern)
    return re.fullmatch("(?s:.*)".join(re.escape(part) for part in parts), value) is not None


def json_differences(documented, received, where="body"):
    if isinstance(documented, dict):
        if not isinstance(received, dict):
            return [f"{where}: {received!r} is no object"]
        problems = []
        for key in documented.keys() - received.keys():
            problems.append(f"{where}: no member {key!r}")
        for key in received.keys() - documented.keys():
            problems.append(f"{where}: member {key!r} is not documented")
        for key in documented.keys() & received.keys():
            problems += json_differences(documented[key], received[key], f"{where}.{key}")
        return problems
    if isinstance(documented, list):
        if not isinstance(received, list):
            return [f"{where}: {received!r} is no list"]
        if len(documented) != len(received):
            return [f"{where}: {len(received)} entries, documented {len(documented)}"]
        problems = []
        for index, (d, r) in enumerate(zip(documented, received)):
            problems += json_differences(d, r, f"{where}[{index}]")
        return problems
    if isinstance(documented, str):
        # A string that is one placeholder and nothing else stands for a number too (a process id).
        if PLACEHOLDER.fullmatch(documented) and type(received) in (int, float):
            return []
        if not isinstance(received, str) or not text_matches(documented, received):
            return [f"{where}: {received!r}, documented {documented!r}"]
        return []
    if type(documented) is not type(received) or documented != received:
        return [f"{where}: {received!r}, documented {documented!r}"]
    return []


def differences(documented, received):
    problems = []
    if (received.status, received.reason) != (documented.status, documented.reason):
        problems.append(f"status {received.status} {received.reason}, documented {documented.status} {documented.reason}")
    documented_headers = {name.lower(): (name, value) for name, value in documented.headers}
    received_headers = {name.lower(): (name, value) for name, value in received.headers}
    for key, (name, value) in documented_headers.items():
        if key not in received_headers:
            problems.append(f"no header {name}")
        elif not text_matches(value, received_headers[key][1]):
            problems.append(f"{name}: {received_headers[key][1]!r}, documented {value!r}")
    for key, (name, value) in received_headers.items():
        if key not in documented_headers:
            problems.append(f"header {name}: {value} is not documented")
    content_type = documented_headers.get("content-type", ("", ""))[1]
    if content_type.startswith("application/json"):
        try:
            documented_json = json.loads(documented.body)
        except ValueError as error:
            return problems + [f"the documented body is no JSON ({error})"]
        try:
            received_json = json.loads(received.body)
        except ValueError as error:
            return problems + [f"body is no JSON ({error})"]
        problems += json_differences(documented_json, received_json)
    elif not text_matches(documented.body, received.body):
        problems.append(f"body {received.body!r}, documented {documented.body!r}")
    return problems


def run_example(example, helper, site):
    arguments = command_arguments(example.command, helper, site)
    documented = documented_answer(example.answer)
    deadline = time.monotonic() + (SETTLE_SECONDS if only_reads(arguments) else 0)
    while True:
        result = subprocess.run(arguments, capture_output=True, timeout=120)
        if result.returncode != 0:
            problems, received = [f"curl failed ({result.returncode}): {result.stderr.decode().strip()}"], None
        else:
            received = received_answer(result.stdout)
            problems = differences(documented, received)
        if not problems or time.monotonic() >= deadline:
            return problems, received
        time.sleep(0.2)


def reserve_ports():
    """Ten ports of this process's own, held as the other tests hold theirs: by a name in the
    abstract socket namespace per block (tests/support/testenvironment.cpp)."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as file:
            low, high = (int(v) for v in file.read().split())
    except OSError:
        pass
    candidates = [first for first in range(20000, 65536 - 9, 10) if first + 9 < low or first > high]
    start = (os.getpid() * 7919) % len(candidates)
    for i in range(len(candidates)):
        first = candidates[(start + i) % len(candidates)]
        lock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            lock.bind(f"\0kestrovia-test-ports-{first}")
        except OSError:
            lock.close()
            continue
        free = True
        for port in range(first, first + 10):
            probe = socket.socket()
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                free = False
            probe.close()
            if not free:
                break
        if free:
            return lock, first
        lock.close()
    raise RuntimeError("no block of ten free ports")


def make_site(root, make_package, private_key):
    demo = os.path.join(root, "site", "demo")
    subprocess.run([make_package, private_key, demo], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(demo, "manifest.xml")) as file:
        manifest = file.read()
    missing = manifest.replace("<url>demo-app.zip</url>", "<url>no-such-package.zip</url>")
    bad = re.sub(r"<signature>([0-9a-f])", lambda m: "<signature>" + ("1" if m.group(1) == "0" else "0"), manifest)
    assert missing != manifest and bad != manifest
    for name, text in (("missing-package.xml", missing), ("bad-signature.xml", bad)):
        with open(os.path.join(demo, name), "w") as file:
            file.write(text)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=os.path.join(root, "site"), **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_helper(root, executable, first_port):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("KESTROVIA_HELPER_")}
    environment.pop("XDG_SESSION_ID", None)
    for variable, name in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                           ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime"), ("TMPDIR", "tmp")):
        folder = os.path.join(root, name)
        os.makedirs(folder, mode=0o700)
        environment[variable] = folder
    # The machine's administrator policy and system-wide defaults never change the answers.
    for name in ("policy", "xdg"):
        os.makedirs(os.path.join(root, name), mode=0o700)
    environment["XDG_CONFIG_DIRS"] = os.path.join(root, "xdg")
    environment.update({
        "KESTROVIA_HELPER_POLICY_FILE": os.path.join(root, "policy", "helper-policy.conf"),
        "QT_QPA_PLATFORM": "offscreen",
        "KESTROVIA_HELPER_PORT_RANGE": f"{first_port}-{first_port + 9}",
        "KESTROVIA_HELPER_TIMINGS": TIMINGS,
        # The build's default, whatever this build was configured with.
        "KESTROVIA_HELPER_ALLOWED_ORIGINS": ALLOWED_ORIGINS,
        # The machine's login sessions are not the test's.
        "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={root}/no-system-bus",
        # The demo application notes its process id here, so that the test can end it.
        "KESTROVIA_DEMO_TASK_PIDS": os.path.join(root, "task-pids"),
    })
    with open(os.path.join(root, "helper.stderr"), "wb") as stderr:
        helper = subprocess.Popen([executable], env=environment, stdout=subprocess.DEVNULL, stderr=stderr)
    log = os.path.join(root, "data", "Kestrovia", "helper.log")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and helper.poll() is None:
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as file:
                listening = re.search(r"Listening on port 127\.0\.0\.1:(\d+) ", file.read())
            if listening:
                return helper, int(listening.group(1))
        time.sleep(0.05)
    helper.kill()
    raise RuntimeError("the helper did not start listening")


def stop(helper, root):
    helper.send_signal(signal.SIGTERM)
    try:
        helper.wait(15)
    except subprocess.TimeoutExpired:
        helper.kill()
        helper.wait()
    # Launched applications outlive the helper.
    try:
        with open(os.path.join(root, "task-pids")) as file:
            pids = [int(line) for line in file.read().split()]
    except OSError:
        pids = []
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--doc", required=True)
    parser.add_argument("--helper", required=True, help="the helper built with the test key")
    parser.add_argument("--private-key", required=True, help="the test key that signs the demo package")
    parser.add_argument("--make-package", required=True, help="demo/make-package")
    parser.add_argument("--keep", action="store_true", help="keep the helper's folders")
    options = parser.parse_args()

    with open(options.doc, encoding="utf-8") as file:
        examples = examples_of(file.read())
    if not examples:
        print(f"{options.doc}: no examples found")
        return 1

    root = tempfile.mkdtemp(prefix="kestrovia-apidoc-")
    lock, first_port = reserve_ports()
    site = make_site(root, options.make_package, options.private_key)
    helper, port = start_helper(root, options.helper, first_port)
    failures = 0
    try:
        helper_base = f"http://127.0.0.1:{port}"
        site_base = f"http://127.0.0.1:{site.server_address[1]}"
        for example in examples:
            problems, received = run_example(example, helper_base, site_base)
            if problems:
                failures += 1
                print(f"{options.doc}:{example.line}: the answer differs from the documented one "
                      f"(line {example.answer_line}):")
                print("    " + example.command.replace("\n", "\n    "))
                for problem in problems:
                    print(f"  - {problem}")
                if received:
                    print("  received:\n    " + received.text().replace("\n", "\n    "))
    finally:
        stop(helper, root)
        site.shutdown()
        lock.close()
        if options.keep or failures:
            print(f"the helper's folders: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    print(f"{len(examples) - failures} of {len(examples)} examples give the documented answer")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
