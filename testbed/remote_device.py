#!/usr/bin/python3
"""Stand-in for a device of the remote site in hole-punch tests.

Speaks the punch packets: 4 zero bytes, type 1, packType (1 request,
2 response), 2 zero bytes, then the session id's hex text as bytes.

- Every valid request is answered with a response from the socket it arrived
  on; so is every valid response (a side that got our request first waits for
  one before it counts the path as open).
- Until a valid packet arrives, requests go out every --interval seconds from
  every bound socket to each --peer address; for a client whose mapping is
  port-dependent (--peer-nat 8) to ports p .. p+16 of each peer instead.
- The source of the first valid packet becomes the endpoint; after that any
  other datagram from the endpoint is echoed back to it.
- A client that registered NAT type 0 (open) takes packets unasked: its first
  address is the endpoint at once, nothing is sent to it and its punch packets
  go unanswered, as a device that follows the punching rules to the letter does.
- Datagrams from a --deaf-to source are dropped unread, as a filter would.
- With --register HOST:PORT the device first tells the stand-in control
  service's side channel its addresses (the first bound socket, or --public)
  and waits for the session id and the client's addresses, which then take the
  place of --sid, --peer and --peer-nat.

With --wg-name the device becomes the remote end of a WireGuard tunnel: once
the punch is done (--wg-after seconds after the endpoint is known, so that the
client hears the last responses) it closes its sockets and starts
`wireguard-go -f NAME` on the punched port, with the private key of
--wg-key FILE, the client's --wg-peer-key, the endpoint as the peer's address
and --wg-address on the interface; it ends wireguard-go when it ends itself.
With --wg-at-peer the tunnel is up the moment the endpoint is known instead:
wireguard-go is started and keyed in the background from the device's start
while it registers and punches, and the punched port and the endpoint are set
as soon as the first valid packet has been answered (its response is the last
packet the client needs), so the tunnel's first handshake is not held up by
the stand-in.

Reports one line per event on standard output:
  listen IP:PORT | registered SID | client IP:PORT | requests sent (after the first round) |
  request IP:PORT on PORT | response IP:PORT on PORT |
  endpoint IP:PORT | open-peer IP:PORT | echo IP:PORT LENGTH | ignored REASON IP:PORT |
  wireguard NAME PORT | wireguard-failed REASON
"""

import argparse
import base64
import json
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time

HEADER_LEN = 8
REQUEST = 1
RESPONSE = 2
SWEEP = 17


def addr_arg(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("expected IP:PORT, got %r" % text)
    socket.inet_aton(host)
    value = int(port)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("port out of range: %r" % text)
    return host, value


def sid_arg(text):
    if len(text) % 2 or len(text) > 90:
        raise argparse.ArgumentTypeError("session id needs an even number of hex digits, at most 90")
    return bytes.fromhex(text)


def pack(pack_type, sid):
    return bytes([0, 0, 0, 0, 1, pack_type, 0, 0]) + sid


def parse(data, sid):
    """packType of a valid packet, else a reason text."""
    if len(data) < HEADER_LEN + len(sid):
        return "short"
    if data[4] != 1:
        return "type"
    if data[HEADER_LEN:HEADER_LEN + len(sid)] != sid:
        return "sid"
    if data[5] not in (REQUEST, RESPONSE):
        return "packtype"
    return data[5]


def text(addr):
    return "%s:%d" % addr


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def register(side, own, publics, nat_type, limit):
    """Sends the device's addresses to the control service's side channel and
    returns its answer {"sessionId", "client": {"priIp", "priPort", "natType",
    "publicIpList"}}."""
    device = {"priIp": own[0], "priPort": own[1], "natType": nat_type,
              "publicIpList": [{"pubIp": h, "pubPort": p} for h, p in publics]}
    with socket.create_connection(side, timeout=limit) as s:
        s.sendall((json.dumps(device, separators=(",", ":")) + "\n").encode())
        data = b""
        while b"\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise OSError("side channel closed without an answer")
            data += chunk
    return json.loads(data.split(b"\n", 1)[0].decode("utf-8"))


def run(argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=10)


# Every wireguard-go started, ended and waited for before the device ends.
STARTED = []
# While the main thread starts one (until it is in STARTED), SIGTERM waits.
_starting = False
_term_pending = False


def launch_wireguard(args):
    """wireguard-go for --wg-name, once its control socket exists; the process, or None."""
    env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
    # No SIGTERM between the start and the listing: a process started is
    # always waited for. (Signal handlers run on the main thread only; a start
    # on another thread is finished before the device ends.)
    global _starting
    main = threading.current_thread() is threading.main_thread()
    if main:
        _starting = True
    try:
        proc = subprocess.Popen(["wireguard-go", "-f", args.wg_name], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        STARTED.append(proc)
    finally:
        if main:
            _starting = False
    if main and _term_pending:
        sys.exit(0)
    sock = "/var/run/wireguard/%s.sock" % args.wg_name
    end = time.monotonic() + 5
    while not os.path.exists(sock):
        if proc.poll() is not None or time.monotonic() > end:
            report("wireguard-failed no control socket")
            stop_process(proc)
            return None
        time.sleep(0.005)
    return proc


def start_wireguard(args, port, endpoint):
    """wireguard-go on `port` with the run's keys; the process, or None."""
    proc = launch_wireguard(args)
    if proc is None:
        return None
    try:
        run(["wg", "set", args.wg_name, "private-key", args.wg_key, "listen-port", str(port),
             "peer", args.wg_peer_key, "endpoint", text(endpoint), "allowed-ips", args.wg_allowed,
             "persistent-keepalive", "1"])
        run(["ip", "addr", "add", args.wg_address, "dev", args.wg_name])
        run(["ip", "link", "set", args.wg_name, "up"])
    except (OSError, subprocess.SubprocessError) as e:
        report("wireguard-failed %s" % type(e).__name__)
        stop_process(proc)
        return None
    report("wireguard %s %d" % (args.wg_name, port))
    return proc


def uapi_set(name, lines):
    """One "set" of wireguard-go's control protocol; OSError unless it answers errno=0."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect("/var/run/wireguard/%s.sock" % name)
        s.sendall(("set=1\n" + "".join(line + "\n" for line in lines) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    if answer.strip() != b"errno=0":
        raise OSError("wireguard-go answered %r" % answer.decode("utf-8", "replace").strip())


class EarlyWireGuard:
    """--wg-at-peer: wireguard-go started and keyed on a thread while the device
    punches; finish() gives it the punched port and the endpoint."""

    def __init__(self, args):
        self.args = args
        self.proc = None
        self.failed = None
        self.thread = threading.Thread(target=self.prepare, daemon=True)
        self.thread.start()

    def prepare(self):
        proc = launch_wireguard(self.args)
        if proc is None:
            self.failed = "no control socket"
            return
        self.proc = proc
        try:
            # No port and no endpoint yet: the punch sockets hold the port, and
            # nothing is sent before the endpoint is known.
            run(["wg", "set", self.args.wg_name, "private-key", self.args.wg_key,
                 "peer", self.args.wg_peer_key, "allowed-ips", self.args.wg_allowed])
            run(["ip", "addr", "add", self.args.wg_address, "dev", self.args.wg_name])
            run(["ip", "link", "set", self.args.wg_name, "up"])
        except (OSError, subprocess.SubprocessError) as e:
            self.failed = type(e).__name__

    def finish(self, port, endpoint):
        """The process with the tunnel up on `port` towards `endpoint`, or None.

        Said straight to wireguard-go's control socket, not through a `wg`
        process: between the punch socket's close and wireguard-go's bind, the
        client's first handshake would find the port closed (and WireGuard
        tries again only after 5 s)."""
        self.thread.join()
        if self.failed is None:
            try:
                uapi_set(self.args.wg_name, ["listen_port=%d" % port,
                                             "public_key=" + base64.b64decode(self.args.wg_peer_key).hex(),
                                             "endpoint=" + text(endpoint), "persistent_keepalive_interval=1"])
            except (OSError, ValueError) as e:
                self.failed = type(e).__name__
        if self.failed is not None:
            if self.failed != "no control socket":
                report("wireguard-failed %s" % self.failed)
            stop_process(self.proc)
            return None
        report("wireguard %s %d" % (self.args.wg_name, port))
        return self.proc

    def close(self):
        self.thread.join()
        stop_process(self.proc)


def stop_process(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def end_on_term(*_):
    # GNU timeout sends SIGTERM to the device and then again to its whole
    # process group: a second one must not cut short the finally below, which
    # waits for wireguard-go to end (it holds the punched port the next device
    # binds).
    global _term_pending
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if _starting:
        _term_pending = True
        return
    sys.exit(0)


def main():
    # Ended by signal: through the finally below, so wireguard-go ends too.
    signal.signal(signal.SIGTERM, end_on_term)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sid", type=sid_arg, help="session id, hex (needed without --register)")
    ap.add_argument("--bind", type=addr_arg, action="append", help="IP:PORT to listen on (port 0: any)")
    ap.add_argument("--peer", type=addr_arg, action="append", default=[], help="address to send requests to")
    ap.add_argument("--peer-nat", type=int, default=6,
                    help="the client's NAT type; 8 sweeps p..p+16, 0 takes its address at once")
    ap.add_argument("--interval", type=float, default=0.5, help="seconds between request rounds")
    ap.add_argument("--deaf-to", type=addr_arg, action="append", default=[], help="drop datagrams from IP:PORT")
    ap.add_argument("--lifetime", type=float, default=60.0, help="seconds until the device ends by itself")
    ap.add_argument("--register", type=addr_arg, help="IP:PORT of the control service's side channel")
    ap.add_argument("--public", type=addr_arg, action="append", default=[],
                    help="public address to register (default: the first bound socket)")
    ap.add_argument("--nat-type", type=int, default=6, help="the device's own NAT type to register")
    ap.add_argument("--wg-name", help="start wireguard-go under this interface name after the punch")
    ap.add_argument("--wg-key", help="file of the tunnel's private key")
    ap.add_argument("--wg-peer-key", help="the client's public key")
    ap.add_argument("--wg-address", help="address of the tunnel interface (CIDR)")
    ap.add_argument("--wg-allowed", help="the client's allowed IPs")
    ap.add_argument("--wg-after", type=float, default=1.0, help="seconds from the endpoint to wireguard-go")
    ap.add_argument("--wg-at-peer", action="store_true",
                    help="have the tunnel up as soon as the endpoint is known (wireguard-go prepared meanwhile)")
    args = ap.parse_args()
    if args.sid is None and args.register is None:
        ap.error("--sid or --register is needed")
    if args.wg_name and not (args.wg_key and args.wg_peer_key and args.wg_address and args.wg_allowed):
        ap.error("--wg-name needs --wg-key, --wg-peer-key, --wg-address and --wg-allowed")
    wg_holder = []
    try:
        return serve(args, wg_holder)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # ending at its lifetime: nothing cuts this short either
        for held in wg_holder:
            if isinstance(held, EarlyWireGuard):
                held.close()
            else:
                stop_process(held)
        for proc in STARTED:
            stop_process(proc)


def serve(args, wg_holder):
    early = None
    if args.wg_name and args.wg_at_peer:
        early = EarlyWireGuard(args)
        wg_holder.append(early)

    socks = []
    for host, port in args.bind or [("0.0.0.0", 5000)]:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, port))
        s.setblocking(False)
        socks.append(s)
        report("listen " + text(s.getsockname()))

    if args.register:
        own = socks[0].getsockname()
        answer = register(args.register, own, args.public or [own], args.nat_type, args.lifetime)
        args.sid = sid_arg(answer["sessionId"])
        report("registered " + answer["sessionId"])
        client = answer["client"]
        args.peer_nat = int(client.get("natType", 6))
        args.peer = []
        for pub in client.get("publicIpList", []):
            args.peer.append((pub["pubIp"], int(pub["pubPort"])))
        if not args.peer and client.get("priIp"):
            args.peer.append((client["priIp"], int(client["priPort"])))
        for peer in args.peer:
            report("client " + text(peer))


    targets = []
    for host, port in args.peer:
        if args.peer_nat == 8:
            targets += [(host, p) for p in range(port, min(port + SWEEP, 65536)) if p > 0]
        else:
            targets.append((host, port))

    deaf = set(args.deaf_to)
    endpoint = None
    endpoint_port = None
    wg_at = None
    open_peer = args.peer_nat == 0 and bool(args.peer)
    if open_peer:
        endpoint = args.peer[0]
        endpoint_port = socks[0].getsockname()[1]
        targets = []
        report("open-peer " + text(endpoint))
        report("endpoint " + text(endpoint))
        if args.wg_name:
            wg_at = time.monotonic()
    rounds = 0
    end = time.monotonic() + args.lifetime
    next_round = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= end:
            break
        if wg_at is not None and now >= wg_at:
            # wireguard-go binds the port itself: the punch sockets go first.
            for s in socks:
                s.close()
            socks = []
            wg_at = None
            proc = early.finish(endpoint_port, endpoint) if early else start_wireguard(args, endpoint_port, endpoint)
            if proc is not None and early is None:
                wg_holder.append(proc)
            continue
        if not socks:
            time.sleep(min(0.2, end - now))
            continue
        if endpoint is None and targets and now >= next_round:
            for s in socks:
                for t in targets:
                    try:
                        s.sendto(pack(REQUEST, args.sid), t)
                    except OSError:
                        pass  # unreachable for now; the next round tries again
            if not rounds:
                report("requests sent")
            rounds += 1
            next_round = now + args.interval
        wait = end - now
        if endpoint is None and targets:
            wait = min(wait, max(0.0, next_round - now))
        if wg_at is not None:
            wait = min(wait, max(0.0, wg_at - now))
        ready, _, _ = select.select(socks, [], [], wait)
        for s in ready:
            try:
                data, src = s.recvfrom(2048)
            except OSError:
                continue  # ICMP errors of earlier sends
            if src in deaf:
                continue
            kind = parse(data, args.sid)
            if isinstance(kind, str):
                if src == endpoint:
                    s.sendto(data, src)
                    report("echo %s %d" % (text(src), len(data)))
                else:
                    report("ignored %s %s" % (kind, text(src)))
                continue
            local_port = s.getsockname()[1]
            if open_peer:
                report("ignored open-peer %s" % text(src))
                continue
            report("%s %s on %d" % ("request" if kind == REQUEST else "response", text(src), local_port))
            if endpoint is None:
                endpoint = src
                endpoint_port = local_port
                report("endpoint " + text(src))
                if args.wg_name:
                    # At once with --wg-at-peer: the response below goes out first.
                    wg_at = time.monotonic() + (0 if early else args.wg_after)
            try:
                s.sendto(pack(RESPONSE, args.sid), src)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
