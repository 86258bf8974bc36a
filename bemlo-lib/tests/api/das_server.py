#!/usr/bin/python3
"""A DAS endpoint for the client tests, on http.server.

    das_server.py ADDRESS ROUTES_JSON

Listens on ADDRESS (a loopback address of the test's namespace, any free port), prints "port N",
then serves until standard input closes. ROUTES_JSON maps a request path to what it answers:
    {"/snapshot": {"status": 200, "body": "..."},
     "/api/das": {"status": 302, "location": "http://127.0.0.2:8000/das"},
     "/das": {"mode": "hang"}}
Keys of a route: status (200), body (""), location (a Location header), delay_ms (before the answer),
times and then (after `times` answers the path answers as the route `then`), and mode:
    "normal"  the body with its Content-Length
    "hang"    headers and half the promised body, then nothing until the server ends
    "stream"  `bytes` spaces (no `bytes`: without end) for as long as the client takes them, with a
              Content-Length only when "declare" is true
Paths not listed answer 404.

Lines on standard output, one per event:
    request PATH active=N auth=yes|no   when a request arrives (N: requests in progress with it)
    sent PATH BYTES                     when a body ends, completely or because the client left
"""
import http.server
import json
import sys
import threading
import time

address, routes = sys.argv[1], json.loads(sys.argv[2])
lock = threading.Lock()
active = 0
answered = {}
ended = threading.Event()


def say(line):
    with lock:
        print(line, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        global active
        with lock:
            active += 1
            now_active = active
        auth = "yes" if "Authorization" in self.headers else "no"
        say(f"request {self.path} active={now_active} auth={auth}")
        self.counted = True
        try:
            self.answer(self.route())
        finally:
            self.leave()

    # A request stops counting as in progress just before its last bytes go out: the client can only
    # send its next request after reading them, so an overlap the count shows is the client's own.
    def leave(self):
        global active
        if self.counted:
            self.counted = False
            with lock:
                active -= 1

    def route(self):
        with lock:
            route = routes.get(self.path, {"status": 404, "body": "not found"})
            answered[self.path] = answered.get(self.path, 0) + 1
            if "times" in route and answered[self.path] > route["times"]:
                return route["then"]
            return route

    def answer(self, route):
        time.sleep(route.get("delay_ms", 0) / 1000)
        mode = route.get("mode", "normal")
        self.send_response(route.get("status", 200))
        if "location" in route:
            self.send_header("Location", route["location"])
        if mode == "stream":
            if route.get("declare"):
                self.send_header("Content-Length", str(route["bytes"]))
            self.end_headers()
            self.stream(route.get("bytes"))
        elif mode == "hang":
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"{" * 50)
            self.wfile.flush()
            ended.wait()
        else:
            body = route.get("body", "").encode()
            self.send_header("Content-Length", str(len(body)))
            self.leave()
            self.end_headers()
            self.wfile.write(body)

    def stream(self, limit):
        chunk = b" " * 65536
        sent = 0
        try:
            while limit is None or sent < limit:
                piece = chunk if limit is None else chunk[: min(len(chunk), limit - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        say(f"sent {self.path} {sent}")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server((address, 0), Handler)
say(f"port {server.server_address[1]}")
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
ended.set()
