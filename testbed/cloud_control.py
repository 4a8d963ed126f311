#!/usr/bin/python3
"""Stand-in for the cloud's peer-to-peer control service.

HTTPS (HTTP/1.1, keep-alive, several requests per connection) with two
requests, both POST with a JSON body:

  /api/v1/app/ferroquay/connect    {"clientId", "deviceType", "encryptInfo",
                                    "clientInfo": {...}, "p2pInfo": {"priIp",
                                    "priPort", "natType", "publicIpList": [...]}}
      -> {"errorCode": 0} (or --connect-code); opens a session for that
         encryptInfo with a new session id.
  /api/v1/app/ferroquay/vpnConfig  {"clientId", "encryptInfo"}
      -> {"errorCode": -501004} ("wait") until a remote device is known for
         the session (and --ready-after waits were given), then
         {"errorCode": 0, "result": {"p2pInfo": {"sessionId", "ipList": [the
         devices]}, "wgConfig": ..., ...}}.

Answers that tests need: --connect-code / --vpnconfig-code (error codes),
--status (an HTTP status other than 200), --no-content-length,
--lowercase-length, --code-key error_code.

Each connection is served by a thread of its own, TLS handshake included, so a
client that connects and never sends blocks nobody.

Side channel (plain TCP, one JSON line each way): a remote device sends its
addresses {"priIp", "priPort", "natType", "publicIpList": [{"pubIp",
"pubPort"}]} and gets back, once a client's connect has arrived,
{"sessionId": ..., "client": the client's "p2pInfo"}.

Certificates: --cert/--key, or --make-certs DIR to have the openssl command make
a throw-away CA (DIR/ca.crt) and a certificate for localhost and 127.0.0.1.

Reports one line per event on standard output:
  listen IP:PORT | side IP:PORT | ca FILE | connection IP:PORT |
  tls-failed IP:PORT REASON | request KIND BODY | answer KIND STATUS CODE |
  device IP:PORT | device-answered IP:PORT | closed IP:PORT
"""

import argparse
import base64
import json
import os
import secrets
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

PATH_PREFIX = "/api/v1/app/ferroquay/"
KINDS = ("connect", "vpnConfig")
CODE_WAIT = -501004
CODE_NO_SESSION = -501003
CODE_BAD_REQUEST = -400001
MAX_HEADER = 64 * 1024
MAX_BODY = 1024 * 1024
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 415: "Unsupported Media Type",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}

_print_lock = threading.Lock()


def report(line):
    with _print_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def addr_arg(text):
    host, sep, port = text.rpartition(":")
    if not sep:
        raise argparse.ArgumentTypeError("expected IP:PORT, got %r" % text)
    socket.inet_aton(host)
    return host, int(port)


def device_arg(text):
    """PRI_IP:PORT:NAT[/PUB_IP:PORT,...] -> device record."""
    private, _, publics = text.partition("/")
    parts = private.split(":")
    if len(parts) != 3:
        raise argparse.ArgumentTypeError("expected PRI_IP:PORT:NAT[/PUB_IP:PORT,...], got %r" % text)
    device = {"priIp": parts[0], "priPort": int(parts[1]), "natType": int(parts[2]), "publicIpList": []}
    for pub in filter(None, publics.split(",")):
        host, port = addr_arg(pub)
        device["publicIpList"].append({"pubIp": host, "pubPort": port})
    return device


def text(addr):
    return "%s:%d" % addr[:2]


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def random_key():
    return base64.b64encode(secrets.token_bytes(32)).decode()


def make_certs(folder):
    """A throw-away CA and a server certificate for localhost / 127.0.0.1."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    steps = [
        ["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca_crt, "-days", "2",
                                            "-subj", "/CN=Stand-in control CA",
                                            "-addext", "basicConstraints=critical,CA:TRUE",
                                            "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
         "-out", crt, "-days", "2", "-extfile", ext],
    ]
    for argv in steps:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    os.chmod(ca_key, 0o600)
    os.chmod(key, 0o600)
    return crt, key, ca_crt


class Session:
    def __init__(self, client_id, encrypt_info, p2p_info, fixed_sid):
        self.client_id = client_id
        self.encrypt_info = encrypt_info
        self.p2p_info = p2p_info
        self.sid = fixed_sid or secrets.token_hex(16)
        self.devices = []
        self.waits = 0
        self.private_key = random_key()
        self.peer_key = random_key()


class Broker:
    """Sessions of clients and the devices of the remote site, under one lock."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.sessions = {}          # encryptInfo -> Session
        self.newest = None
        self.static_devices = list(args.device or [])
        self.pending = []           # (device, reply function) waiting for a client

    def connect(self, body):
        with self.lock:
            session = Session(body["clientId"], body["encryptInfo"], body["p2pInfo"], self.args.session_id)
            session.devices = list(self.static_devices)
            old = self.sessions.get(body["encryptInfo"])
            if old:
                session.devices += [d for d in old.devices if d not in session.devices]
            self.sessions[body["encryptInfo"]] = session
            self.newest = session
            waiting, self.pending = self.pending, []
            for device, _ in waiting:
                session.devices.append(device)
        for _, reply in waiting:
            reply(session)

    def register(self, device, reply):
        with self.lock:
            session = self.newest
            if session is None:
                self.pending.append((device, reply))
                return
            session.devices.append(device)
        reply(session)

    def vpn_config(self, body):
        """(errorCode, result or None)"""
        with self.lock:
            session = self.sessions.get(body["encryptInfo"])
            if session is None or session.client_id != body["clientId"]:
                return CODE_NO_SESSION, None
            if not session.devices or session.waits < self.args.ready_after:
                session.waits += 1
                return CODE_WAIT, None
            return 0, self.result(session)

    @staticmethod
    def result(session):
        return {
            "p2pInfo": {"sessionId": session.sid, "ipList": list(session.devices)},
            "wgConfig": {
                "wgInterface": {"privateKey": session.private_key, "address": "10.99.0.2/32",
                                "dnsServer1": "10.99.0.1"},
                "wgPeer": [{"publicKey": session.peer_key, "keepAlive": 25, "allowedIpList": ["10.99.0.0/24"]}],
            },
            "veskDns": {"veskDnsServer": "10.99.0.1", "veskDnsSuffix": "quon.test"},
            "accessResource": {"allowInternet": False, "advertiseClient": False, "allowedNetworks": [],
                               "allowedDevices": []},
            "version": "1.0",
            "deviceName": "stand-in device",
            "listenPort": 0,
            "endPointAddress": "",
            "endPointPort": 0,
        }


def valid_public_list(value):
    return isinstance(value, list) and all(
        isinstance(p, dict) and isinstance(p.get("pubIp"), str) and isinstance(p.get("pubPort"), int)
        for p in value)


def check_body(kind, body):
    """Text of what is wrong with a request body, or None."""
    if not isinstance(body, dict):
        return "body is no JSON object"
    names = ("clientId", "deviceType", "encryptInfo") if kind == "connect" else ("clientId", "encryptInfo")
    for name in names:
        if not isinstance(body.get(name), str) or not body[name]:
            return "missing " + name
    if kind == "connect":
        info = body.get("clientInfo")
        if not isinstance(info, dict) or not all(isinstance(info.get(k), str) for k in ("name", "mac", "version")):
            return "bad clientInfo"
        p2p = body.get("p2pInfo")
        if not isinstance(p2p, dict) or not isinstance(p2p.get("priIp"), str) \
                or not isinstance(p2p.get("priPort"), int) or not isinstance(p2p.get("natType"), int) \
                or not valid_public_list(p2p.get("publicIpList")):
            return "bad p2pInfo"
    return None


class Connection(threading.Thread):
    def __init__(self, sock, peer, ctx, broker, args):
        super().__init__(daemon=True)
        self.raw, self.peer, self.ctx, self.broker, self.args = sock, peer, ctx, broker, args
        self.buf = b""

    def run(self):
        report("connection " + text(self.peer))
        self.raw.settimeout(self.args.idle)
        try:
            self.sock = self.ctx.wrap_socket(self.raw, server_side=True)
        except (OSError, ssl.SSLError) as e:
            report("tls-failed %s %s" % (text(self.peer), type(e).__name__))
            self.raw.close()
            return
        try:
            while self.serve_one():
                pass
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            report("closed " + text(self.peer))
            try:
                self.sock.close()
            except OSError:
                pass

    def read_until(self, predicate, limit):
        while not predicate():
            if len(self.buf) > limit:
                raise ValueError("too large")
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def serve_one(self):
        if not self.read_until(lambda: b"\r\n\r\n" in self.buf, MAX_HEADER):
            return False
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or "0")
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad length")
        if not self.read_until(lambda: len(self.buf) >= length, MAX_BODY):
            return False
        body, self.buf = self.buf[:length], self.buf[length:]
        status, answer, kind = self.handle(parts, headers, body)
        self.send(status, answer, kind)
        return headers.get("connection", "").lower() != "close"

    def handle(self, parts, headers, raw_body):
        if len(parts) != 3 or parts[0] != "POST" or not parts[1].startswith(PATH_PREFIX) \
                or parts[1][len(PATH_PREFIX):] not in KINDS or not parts[2].startswith("HTTP/1."):
            return 404, {"errorCode": -404, "msg": "not found"}, "unknown"
        kind = parts[1][len(PATH_PREFIX):]
        try:
            body = json.loads(raw_body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            body = None
        report("request %s %s" % (kind, compact(body) if body is not None else "-"))
        if not headers.get("host"):
            return 400, {"errorCode": CODE_BAD_REQUEST, "msg": "no Host"}, kind
        if not headers.get("content-type", "").startswith("application/json"):
            return 415, {"errorCode": CODE_BAD_REQUEST, "msg": "not JSON"}, kind
        problem = check_body(kind, body)
        if problem:
            return 400, {"errorCode": CODE_BAD_REQUEST, "msg": problem}, kind
        if self.args.status != 200:
            return self.args.status, {"errorCode": -self.args.status, "msg": "scenario status"}, kind
        if kind == "connect":
            if self.args.connect_code != 0:
                return 200, {"errorCode": self.args.connect_code, "msg": "scenario code"}, kind
            self.broker.connect(body)
            return 200, {"errorCode": 0, "msg": "success"}, kind
        if self.args.vpnconfig_code is not None:
            return 200, {"errorCode": self.args.vpnconfig_code, "msg": "scenario code"}, kind
        code, result = self.broker.vpn_config(body)
        answer = {"errorCode": code, "msg": "success" if code == 0 else "waiting"}
        if result is not None:
            answer["result"] = result
        return 200, answer, kind

    def send(self, status, answer, kind):
        code = answer.get("errorCode")
        if self.args.code_key != "errorCode" and "errorCode" in answer:
            answer = dict(answer)
            answer[self.args.code_key] = answer.pop("errorCode")
        body = compact(answer).encode()
        head = "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=UTF-8\r\n" % (
            status, REASONS.get(status, "Status"))
        if not self.args.no_content_length:
            head += "%s: %d\r\n" % ("content-length" if self.args.lowercase_length else "Content-Length", len(body))
        head += "Connection: keep-alive\r\n\r\n"
        self.sock.sendall(head.encode() + body)
        report("answer %s %d %s" % (kind, status, code))


class SideChannel(threading.Thread):
    """One remote device: its addresses in, the session and the client's addresses out."""

    def __init__(self, sock, peer, broker, args):
        super().__init__(daemon=True)
        self.sock, self.peer, self.broker, self.args = sock, peer, broker, args
        self.answered = threading.Event()

    def run(self):
        self.sock.settimeout(self.args.idle)
        try:
            data = b""
            while b"\n" not in data:
                chunk = self.sock.recv(4096)
                if not chunk or len(data) > MAX_HEADER:
                    return
                data += chunk
            device = json.loads(data.split(b"\n", 1)[0].decode("utf-8"))
            if not isinstance(device, dict) or not isinstance(device.get("priIp"), str) \
                    or not isinstance(device.get("priPort"), int) or not isinstance(device.get("natType"), int) \
                    or not valid_public_list(device.get("publicIpList", [])):
                report("device-refused " + text(self.peer))
                return
            device = {"priIp": device["priIp"], "priPort": device["priPort"], "natType": device["natType"],
                      "publicIpList": device.get("publicIpList", [])}
            report("device " + text(self.peer))
            self.broker.register(device, self.reply)
            self.answered.wait(self.args.idle)
        except (OSError, ValueError):
            pass
        finally:
            self.sock.close()

    def reply(self, session):
        try:
            self.sock.sendall((compact({"sessionId": session.sid, "client": session.p2p_info}) + "\n").encode())
            report("device-answered " + text(self.peer))
        except OSError:
            pass
        self.answered.set()


def listener(addr):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(addr)
    s.listen(16)
    return s


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", type=addr_arg, default=("127.0.0.1", 0), help="IP:PORT of the HTTPS service")
    ap.add_argument("--side", type=addr_arg, default=("127.0.0.1", 0), help="IP:PORT of the device side channel")
    ap.add_argument("--cert", help="server certificate chain (PEM)")
    ap.add_argument("--key", help="server key (PEM)")
    ap.add_argument("--make-certs", metavar="DIR", help="make a throw-away CA and certificate in DIR")
    ap.add_argument("--connect-code", type=int, default=0, help="errorCode of every connect answer")
    ap.add_argument("--vpnconfig-code", type=int, help="errorCode of every vpnConfig answer")
    ap.add_argument("--ready-after", type=int, default=0, help="'wait' answers before the first ready one")
    ap.add_argument("--device", type=device_arg, action="append", help="PRI_IP:PORT:NAT[/PUB_IP:PORT,...]")
    ap.add_argument("--session-id", help="session id (hex) instead of a random one")
    ap.add_argument("--status", type=int, default=200, help="HTTP status of every answer")
    ap.add_argument("--no-content-length", action="store_true", help="answers without Content-Length")
    ap.add_argument("--lowercase-length", action="store_true", help="'content-length' in lower case")
    ap.add_argument("--code-key", default="errorCode", choices=("errorCode", "error_code"))
    ap.add_argument("--idle", type=float, default=30.0, help="seconds a silent connection is kept")
    ap.add_argument("--lifetime", type=float, default=60.0, help="seconds until the service ends by itself")
    args = ap.parse_args()

    if args.make_certs:
        args.cert, args.key, ca = make_certs(args.make_certs)
        report("ca " + ca)
    if not args.cert or not args.key:
        ap.error("--cert and --key, or --make-certs, are needed")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)

    broker = Broker(args)
    service = listener(args.listen)
    side = listener(args.side)
    report("listen " + text(service.getsockname()))
    report("side " + text(side.getsockname()))

    end = time.monotonic() + args.lifetime
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([service, side], [], [], left)
        for s in ready:
            try:
                conn, peer = s.accept()
            except OSError:
                continue
            if s is service:
                Connection(conn, peer, ctx, broker, args).start()
            else:
                SideChannel(conn, peer, broker, args).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
