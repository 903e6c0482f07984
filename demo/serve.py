#!/usr/bin/env python3
"""The demo's web site: serves one folder on 127.0.0.1 (standard library only).

    serve.py FOLDER PORT_FILE [PORT]

PORT 0 (the default) takes a free port; the port in use is written to PORT_FILE.
"""
import functools
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".xml": "application/xml", ".zip": "application/zip"}

    def end_headers(self):
        # A new demo run has a new key, package and manifest: never reuse an old one.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def main():
    folder, port_file = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port),
                                             functools.partial(Handler, directory=folder))
    with open(port_file, "w") as file:
        file.write(f"{server.server_address[1]}\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
