#!/usr/bin/python3
"""Forwards TCP connections from a loopback port here into a network namespace.

Usage: demo_forward.py --listen 127.0.0.1:PORT --netns NAME --to 127.0.0.1:PORT

The demo site runs QuonService inside a namespace of its own, so that its
tunnel and routes never touch the host's network; this forwarder makes the
service's local API reachable on the host's loopback, where the browser and
the desktop program look for it. Bytes pass through unchanged (TLS and
WebSocket included). Each connection is served by a thread that joins the
namespace before it connects to the target (a connection that finds no
namespace or no service is closed), so the listening socket stays in the
host's namespace.

Reports "listen IP:PORT" on standard output once bound; a port that cannot be
bound is one line on standard error and exit code 3.
"""

import argparse
import ctypes
import os
import select
import signal
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def addr_arg(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("expected IP:PORT, got %r" % text)
    socket.inet_aton(host)
    value = int(port)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("port out of range: %r" % text)
    return host, value


def join_namespace(name):
    """Moves the calling thread into the network namespace `name`."""
    fd = os.open(os.path.join("/run/netns", name), os.O_RDONLY | os.O_CLOEXEC)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


def pump(client, netns, target):
    try:
        join_namespace(netns)
        upstream = socket.create_connection(target, timeout=10)
    except OSError:
        client.close()
        return
    upstream.settimeout(None)
    peers = {client: upstream, upstream: client}
    open_reads = {client, upstream}
    try:
        while open_reads:
            ready, _, _ = select.select(list(open_reads), [], [])
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    peers[s].sendall(data)
                    continue
                # One side finished sending: pass the half-close on.
                open_reads.discard(s)
                try:
                    peers[s].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
    except OSError:
        pass
    finally:
        client.close()
        upstream.close()


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", type=addr_arg, required=True, help="IP:PORT to listen on here")
    ap.add_argument("--netns", required=True, help="network namespace of the target")
    ap.add_argument("--to", type=addr_arg, required=True, help="IP:PORT inside the namespace")
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        srv.bind(args.listen)
    except OSError as e:
        sys.stderr.write("port %d on %s is taken (%s)\n" % (args.listen[1], args.listen[0], e.strerror))
        return 3
    srv.listen(64)
    sys.stdout.write("listen %s:%d\n" % srv.getsockname())
    sys.stdout.flush()
    while True:
        client, _ = srv.accept()
        threading.Thread(target=pump, args=(client, args.netns, args.to), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
