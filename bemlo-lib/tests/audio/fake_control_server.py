#!/usr/bin/python3
"""A stand-in for the plug-in's control server, framing requests and replies with its own code.

usage: fake_control_server.py SOCKET_PATH REPLY...

Serves one connection per REPLY, in order, then exits. For each connection it reads one request frame
(a big-endian u32 length, then that many bytes) and prints the whole frame as hex on one line, then:
  json:TEXT    replies with one frame carrying TEXT
  raw:HEX      writes these bytes as they are (a cut or oversized frame)
  sized:N:TEXT replies with one frame of N bytes: TEXT followed by spaces
  close        closes without replying
  silent       never replies; waits for the client to hang up
Prints "ready" once it listens. Gives up after 20 s without a connection, so it never outlives a test.
"""
import os
import socket
import struct
import sys


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def serve(conn, reply):
    conn.settimeout(20)
    header = read_exact(conn, 4)
    body = read_exact(conn, struct.unpack(">I", header)[0]) if len(header) == 4 else b""
    print((header + body).hex(), flush=True)
    if reply.startswith("json:"):
        payload = reply[len("json:"):].encode()
        conn.sendall(struct.pack(">I", len(payload)) + payload)
    elif reply.startswith("sized:"):
        size, text = reply[len("sized:"):].split(":", 1)
        payload = text.encode().ljust(int(size), b" ")
        conn.sendall(struct.pack(">I", len(payload)) + payload)
    elif reply.startswith("raw:"):
        conn.sendall(bytes.fromhex(reply[len("raw:"):]))
    elif reply == "silent":
        try:
            while conn.recv(4096):
                pass
        except (socket.timeout, ConnectionResetError):
            pass


def main():
    path, replies = sys.argv[1], sys.argv[2:]
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    listener.settimeout(20)
    print("ready", flush=True)
    for reply in replies:
        conn, _ = listener.accept()
        with conn:
            try:
                serve(conn, reply)
            except (BrokenPipeError, ConnectionResetError):
                pass
    listener.close()


if __name__ == "__main__":
    main()
