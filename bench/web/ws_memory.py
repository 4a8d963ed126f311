#!/usr/bin/env python3
"""Memory and threads of the local server with many open WebSocket clients.

Starts build/bench/ws_server (the server as the service sizes it, with the real
hub), reads its size and thread count from /proc while idle, with N clients
open (each subscribed to a topic), and after they have closed; twice, so that
a second burst shows whether memory keeps growing.

Run:  cmake --build build --target ws_server && python3 bench/web/ws_memory.py [N]
      (BUILD_DIR picks another build folder; N defaults to 1000)
Only loopback is used; the run ends by itself.
"""
import base64
import os
import resource
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads", "RssAnon"):
                out[key] = int(value.split()[0])
    return out


def show(label, pid, base=None):
    s = status(pid)
    mb = s["VmRSS"] / 1024
    extra = f"  (+{mb - base:.1f} MB over idle)" if base is not None else ""
    print(f"{label:<28} RSS {mb:7.1f} MB  anon {s['RssAnon'] / 1024:7.1f} MB  threads {s['Threads']:4d}{extra}",
          flush=True)
    return mb, s["Threads"]


def frame(text):
    data = text.encode()
    mask = os.urandom(4)
    head = bytes([0x81])
    n = len(data)
    head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def open_client(port, ctx):
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("closed during the handshake")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        raise RuntimeError(reply.split(b"\r\n")[0].decode(errors="replace"))
    s.sendall(frame('{"method":"subscribe","topic":"/topic/vpn/speed"}'))
    return s


def settle(pid, idle_threads, limit=15.0):
    """Waits until the thread count is back to idle and the size stops falling."""
    end = time.time() + limit
    last = None
    while time.time() < end:
        s = status(pid)
        if s["Threads"] <= idle_threads and last is not None and s["VmRSS"] >= last:
            return
        last = s["VmRSS"]
        time.sleep(0.5)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
    server = os.path.join(build, "bench", "ws_server")
    if not os.access(server, os.X_OK):
        sys.exit(f"{server} is missing: cmake --build {build} --target ws_server")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 2 * n + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < n + 64:
        sys.exit(f"descriptor limit {want} is too low for {n} clients")

    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, "c.pem"), os.path.join(tmp, "k.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=localhost"], check=True, capture_output=True)
        os.makedirs(os.path.join(tmp, "static"))
        proc = subprocess.Popen([server, cert, key, os.path.join(tmp, "static")], stdout=subprocess.PIPE, text=True)
        try:
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "port":
                sys.exit("ws_server did not start")
            port = int(line[1])
            ctx = ssl.create_default_context(cafile=cert)
            time.sleep(1)
            base, idle_threads = show("idle", proc.pid)
            for burst in (1, 2):
                clients = []
                t0 = time.time()
                for _ in range(n):
                    clients.append(open_client(port, ctx))
                time.sleep(1)
                show(f"burst {burst}: {n} open ({time.time() - t0:.1f}s)", proc.pid, base)
                for c in clients:
                    c.close()
                clients = []
                settle(proc.pid, idle_threads)
                show(f"burst {burst}: closed", proc.pid, base)
        finally:
            proc.terminate()
            proc.wait(timeout=20)


if __name__ == "__main__":
    main()
