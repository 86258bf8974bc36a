#!/usr/bin/python3
"""What other programs make of the console's exports, for export_test.cpp.

    export_peer.py csv FILE     prints the rows Python's csv.reader reads from FILE, as one JSON array
                                of arrays of texts (the file is read as UTF-8, newline='')
    export_peer.py serve FILE   serves FILE's bytes as the body of GET /snapshot on 127.0.0.1 (any
                                free port; every other path answers 404), prints "port N", and
                                serves until standard input closes
"""
import csv
import http.server
import json
import sys
import threading


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        print(json.dumps(list(csv.reader(f))))


def serve(path):
    with open(path, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            found = self.path == "/snapshot"
            payload = body if found else b"not found"
            self.send_response(200 if found else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"port {server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    {"csv": read_csv, "serve": serve}[sys.argv[1]](sys.argv[2])
