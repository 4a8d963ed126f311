#!/usr/bin/python3
"""Stand-in for the cloud: the peer-to-peer control service and the service's HTTPS API.

One HTTPS address (HTTP/1.1, keep-alive, several requests per connection)
serves both the peer agent and the service, as the real cloud host does.

Peer-to-peer control, both POST with a JSON body:

  /api/v1/app/ferroquay/connect    {"clientId", "deviceType", "encryptInfo",
                                    "clientInfo": {...}, "p2pInfo": {"priIp",
                                    "priPort", "natType", "publicIpList": [...]}}
      -> {"errorCode": 0} (or --connect-code); opens a session for that
         encryptInfo with a new session id, in place of the one before; the
         devices of the one before stay known to it.
  /api/v1/app/ferroquay/vpnConfig  {"clientId", "encryptInfo"}
      -> {"errorCode": -501004} ("wait") until a remote device is known for
         the session (and --ready-after waits were given), then
         {"errorCode": 0, "result": {"p2pInfo": {"sessionId", "ipList": [the
         devices, each once: a device registering again with the same private
         address replaces its entry]}, "wgConfig": ..., ...}}.

Answers that tests need of these two: --connect-code / --vpnconfig-code (error
codes), --status (an HTTP status other than 200), --no-content-length,
--lowercase-length, --code-key error_code, --ip-list missing|empty (the ready
answer without devices, given once --ready-after waits were answered even when
no device is known), --close-polling N (the connection is closed instead of
answering its Nth vpnConfig request), --wg-config FILE (a JSON object taken as
the ready answer's "wgConfig", e.g. with the keys of a lab run).

The service's API (kind in brackets), each request checked for what the
service must send, a bad one refused (400, or 401 for a wrong key or signature):

  POST /api/v1/app/ferroquay/stun (stun): body {"accessKey": KEY, "version":
       "1.0"} with one blank after each colon and the comma -> result.host
  POST /api/v1/app/ferroquay/status (status): compact body, keys of every
       object in ascending order -> result.deviceStatusList of the known devices
  POST /api/v1/app/ferroquay/invitations/info (invitationInfo): compact
       {"clientId", "url"} -> the link's device, or errorCode -501001
  GET  /device-icons/NAME (deviceIcon): the device icons the invitations name
  GET  /api/secure/v4/devicemodeltemplate/updateInfo?... (updateInfo): the
       query in its order, the access key, the "Signature" header (hex
       HMAC-SHA256 of the signed text under the signing key) -> the catalogue,
       each image as a presigned URL dated by the scenario clock
  GET  /model-icons/NAME?X-Amz-... (modelIcon): 403 once the scenario clock
       has passed X-Amz-Date + X-Amz-Expires, or for a forged URL
  POST /ovk/v1/validateForSoftware?... (validate) -> serverUrlV2 and serverUrl
       naming this server
  POST /v1/firmware/batchGetSecureFwList?... (firmwareList) -> one fwList
       entry: fwVer, fwMd5, percent-encoded fwSecureUrl
  GET  /firmware/NAME (installer): the bytes with Content-Length; the
       scenario's "variant" gives 404, wrong bytes or an oversize length
  POST /api/data/web/uploadBasicData (analytics): "X-Authorization" checked
       (MD5-Base64 of the body, HMAC-SHA1 of the signed text) -> {"error_code":0}

--scenario FILE (JSON; missing parts have the defaults of DEFAULT_SCENARIO):
  "keys": {"cloudAccessKey", "deviceModelAccessKey", "deviceModelSigningKey",
           "analyticsAccessKeyId", "analyticsAccessSecret"}  (--keys-from reads
           the production ones of a QuonService.properties instead, where present)
  "stunHost": text
  "invitations": {LINK: {"deviceName", "deviceType", "deviceMac", "encryptInfo",
                         "icon": FILE, "onlineStatus": N}}
  "files": {FILE: {"text": ...} | {"base64": ...}}   icon bytes
  "catalogue": [{"model", "modelVersion", "type", "imgName",
                 "images": {NAME: FILE}, "appImages": {NAME: FILE}}]
  "iconExpires": seconds of a presigned URL
  "clock": start of the scenario clock, seconds since 1970 (real time otherwise)
  "firmware": {"version", "releaseLog", "text" | "base64" | "size", "md5"
               (computed when absent), "variant": "ok" | "404" | "wrongBytes" | "oversize"}
  "overrides": {KIND: {"status", "body" (text or JSON), "delay" (seconds),
                       "noAnswer": true}}  taken instead of the normal answer

Each connection is served by a thread of its own, TLS handshake included, so a
client that connects and never sends blocks nobody.

--pair: two clients with the same encryptInfo (and different clientIds) meet
each other, as when the remote site's device runs a peer agent too: the second
connect joins the first one's session and its id, and each client's ready
vpnConfig names the other client's "p2pInfo" as its one device.
--hold CLIENT_ID=SECONDS (with --pair): that client's vpnConfig still says
"wait" for SECONDS after the two met, so it starts punching that much later
than the other.

Side channel (plain TCP, one JSON line each way): a remote device sends its
addresses {"priIp", "priPort", "natType", "publicIpList": [{"pubIp",
"pubPort"}]} and gets back, once a client's connect has arrived,
{"sessionId": ..., "client": the client's "p2pInfo"}. A control message
instead: {"control": "scenario", "file": PATH} or {"control": "scenario",
"scenario": {...}} switches the scenario (and restarts its clock);
{"control": "advance", "seconds": N} moves the scenario clock on;
{"control": "counts"} answers the requests counted per kind. Answer:
{"ok": true, "clock": ..., "counts": {...}} or {"ok": false, "error": ...}.

Certificates: --cert/--key, or --make-certs DIR to have the openssl command make
a throw-away CA (DIR/ca.crt) and a certificate for localhost, 127.0.0.1 and
every --san address.

Reports one line per event on standard output:
  listen IP:PORT | side IP:PORT | ca FILE | connection IP:PORT |
  tls-failed IP:PORT REASON | request KIND BODY (connect and vpnConfig) |
  http KIND {"n", "method", "path", "query", "headers", "body"} (every request;
  n counts the requests of that kind) | refused KIND REASON |
  answer KIND STATUS CODE | device IP:PORT | device-answered IP:PORT |
  control WHAT | hang-up IP:PORT (--close-polling) | closed IP:PORT
"""

import argparse
import base64
import calendar
import hashlib
import hmac
import json
import os
import re
import secrets
import select
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

PATH_PREFIX = "/api/v1/app/ferroquay/"
KINDS = ("connect", "vpnConfig")
CODE_WAIT = -501004
CODE_NO_SESSION = -501003
CODE_BAD_REQUEST = -400001
CODE_UNKNOWN_INVITATION = -501001
MAX_HEADER = 64 * 1024
MAX_BODY = 1024 * 1024
REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           415: "Unsupported Media Type", 500: "Internal Server Error", 502: "Bad Gateway",
           503: "Service Unavailable"}

# Fixed texts of the firmware service's queries and bodies.
HARDWARE_ID = "5D2E8A0C7B41F3966A0D4C1E8B27F053"
OEM_ID = "C4E91B07D3A85F62E1C07B9D45F28A3E"
SOFTWARE_DEVICE_TYPE = "VELMAR.TREVAD.CLIENTSOFTWARE"
VALIDATE_QUERY = ("model=default&hwId=%s&hwVer=1.0&oemId=%s&fwVer=&deviceType=%s"
                  % (HARDWARE_ID, OEM_ID, SOFTWARE_DEVICE_TYPE))
FIRMWARE_LIST_QUERY = VALIDATE_QUERY + "&user=default&deviceId=default&deviceToken=default"
DEVICE_INFO = {"deviceType": SOFTWARE_DEVICE_TYPE, "deviceModel": "default", "hwId": HARDWARE_ID,
               "deviceHwVer": "default", "fwVer": "", "fwId": "", "controllerVersion": "", "trevadcId": "xxx",
               "oemId": OEM_ID, "deviceName": "default", "deviceMac": "default"}
UPDATE_INFO_PARAMS = ("currentVersion", "accessKey", "timestamp", "id", "controllerVersion",
                      "includeDataTypes", "fullDataTypes")
UPDATE_INFO_FIXED = {"currentVersion": "5.15.24", "controllerVersion": "6.3.0.79",
                     "includeDataTypes": "imageInfo", "fullDataTypes": "imageInfo"}
ANALYTICS_PATH = "/api/data/web/uploadBasicData"
ANALYTICS_KEYS = ["el", "pclt", "sr", "srp", "uvi"]
ANALYTICS_EVENT_KEYS = ["ct", "eid", "ep", "usi"]

DEFAULT_SCENARIO = {
    "keys": {
        "cloudAccessKey": "U3RhbmQtaW4gY2xvdWQgYWNjZXNzIGtleSAuLi4uLi4=",
        "deviceModelAccessKey": "StandInModelKey01234",
        "deviceModelSigningKey": "U3RhbmQtaW4gc2lnbmluZyBrZXk=",
        "analyticsAccessKeyId": "3f8b1d6e0a2c4957b8e1d4c7e1b39b72",
        "analyticsAccessSecret": "00000000000000000000000000000000",
    },
    "stunHost": "stun.stand-in.test",
    "invitations": {},
    "files": {},
    "catalogue": [],
    "iconExpires": 600,
    "firmware": {"version": "1.0.24", "releaseLog": "", "text": "stand-in installer\n", "variant": "ok"},
    "overrides": {},
}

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


def hold_arg(text):
    client, sep, seconds = text.rpartition("=")
    try:
        value = float(seconds)
    except ValueError:
        value = -1
    if not sep or not client or value < 0:
        raise argparse.ArgumentTypeError("expected CLIENT_ID=SECONDS, got %r" % text)
    return client, value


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


def is_ip(value):
    try:
        socket.inet_aton(value)
        return value.count(".") == 3
    except OSError:
        return False


def make_certs(folder, extra_names=()):
    """A throw-away CA and a server certificate for localhost, 127.0.0.1 and extra_names."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(folder, "server.ext")
    names = ["DNS:localhost", "IP:127.0.0.1"] + [("IP:" if is_ip(n) else "DNS:") + n for n in extra_names]
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % ",".join(names))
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


def read_properties_keys(path):
    """The production keys of a QuonService.properties, by their scenario names (present ones only)."""
    names = {"cloud.accessKey.production": "cloudAccessKey",
             "deviceModel.accessKey": "deviceModelAccessKey",
             "deviceModel.signingKey": "deviceModelSigningKey",
             "analytics.accessKeyId.production": "analyticsAccessKeyId",
             "analytics.accessSecret.production": "analyticsAccessSecret"}
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\r\n").partition("=")
            if sep and key in names and value:
                keys[names[key]] = value
    return keys


def file_bytes(entry):
    """Bytes of a {"text"} / {"base64"} / {"size"} entry."""
    if "base64" in entry:
        return base64.b64decode(entry["base64"])
    if "size" in entry:
        pattern = b"stand-in installer "
        size = int(entry["size"])
        return (pattern * (size // len(pattern) + 1))[:size]
    return entry.get("text", "").encode("utf-8")


class Scenario:
    """What the cloud knows and answers; replaced as a whole by a control message."""

    def __init__(self, data, key_overrides):
        if not isinstance(data, dict):
            raise ValueError("scenario is no JSON object")
        merged = dict(DEFAULT_SCENARIO)
        merged.update(data)
        self.keys = dict(DEFAULT_SCENARIO["keys"])
        self.keys.update(data.get("keys", {}))
        self.keys.update(key_overrides)
        self.stun_host = str(merged["stunHost"])
        self.invitations = dict(merged["invitations"])
        self.files = {name: file_bytes(entry) for name, entry in merged["files"].items()}
        self.catalogue = list(merged["catalogue"])
        self.icon_expires = int(merged["iconExpires"])
        firmware = dict(DEFAULT_SCENARIO["firmware"])
        firmware.update(merged["firmware"])
        self.firmware = firmware
        self.installer = file_bytes(firmware)
        self.installer_md5 = firmware.get("md5") or hashlib.md5(self.installer).hexdigest()
        self.overrides = dict(merged["overrides"])
        for link, device in self.invitations.items():
            for name in ("deviceName", "deviceType", "deviceMac", "encryptInfo"):
                if not isinstance(device.get(name), str):
                    raise ValueError("invitation %r lacks %s" % (link, name))
        self.started = time.monotonic()
        self.clock_base = float(data["clock"]) if "clock" in data else None
        self.offset = 0.0

    def now(self):
        """Seconds since 1970 on the scenario clock."""
        base = self.clock_base if self.clock_base is not None else time.time() - (time.monotonic() - self.started)
        return base + (time.monotonic() - self.started) + self.offset

    def device_by_mac(self, mac, encrypt_info):
        for device in self.invitations.values():
            if device["deviceMac"] == mac and device["encryptInfo"] == encrypt_info:
                return device
        return None


def load_scenario(path, key_overrides):
    with open(path, encoding="utf-8") as f:
        return Scenario(json.load(f), key_overrides)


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
        self.met_at = None          # monotonic time the pair met (--pair)


def add_device(devices, device):
    """A device joins the list; one that registers again (the same private
    address) takes the place of its older entry, so the list never grows past
    the site's devices."""
    for i, known in enumerate(devices):
        if (known.get("priIp"), known.get("priPort")) == (device.get("priIp"), device.get("priPort")):
            devices[i] = device
            return
    devices.append(device)


class Broker:
    """Sessions of clients and the devices of the remote site, under one lock."""

    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.sessions = {}          # encryptInfo -> Session
        self.newest = None
        self.static_devices = list(args.device or [])
        self.pending = []           # (device, reply function) waiting for a client
        self.pairs = {}             # encryptInfo -> the clients that meet (--pair)

    def connect(self, body):
        if self.args.pair:
            self.connect_pair(body)
            return
        with self.lock:
            # The site's devices known so far stay known to the new session
            # (an agent's retry finds the device it punched to), each once.
            session = Session(body["clientId"], body["encryptInfo"], body["p2pInfo"], self.args.session_id)
            session.devices = list(self.static_devices)
            old = self.sessions.get(body["encryptInfo"])
            for device in old.devices if old else []:
                add_device(session.devices, device)
            self.sessions[body["encryptInfo"]] = session
            self.newest = session
            waiting, self.pending = self.pending, []
            for device, _ in waiting:
                add_device(session.devices, device)
        for _, reply in waiting:
            reply(session)

    def connect_pair(self, body):
        with self.lock:
            parties = [p for p in self.pairs.get(body["encryptInfo"], []) if p.client_id != body["clientId"]]
            session = Session(body["clientId"], body["encryptInfo"], body["p2pInfo"],
                              parties[0].sid if parties else self.args.session_id)
            if parties:
                other = parties[0]
                other.devices = [session.p2p_info]
                session.devices = [other.p2p_info]
                other.met_at = session.met_at = time.monotonic()
            self.pairs[body["encryptInfo"]] = parties[:1] + [session]

    def pair_of(self, body):
        for party in self.pairs.get(body["encryptInfo"], []):
            if party.client_id == body["clientId"]:
                return party
        return None

    def register(self, device, reply):
        with self.lock:
            session = self.newest
            if session is None:
                self.pending.append((device, reply))
                return
            add_device(session.devices, device)
        reply(session)

    def vpn_config(self, body):
        """(errorCode, result or None)"""
        with self.lock:
            session = self.pair_of(body) if self.args.pair else self.sessions.get(body["encryptInfo"])
            if session is None or session.client_id != body["clientId"]:
                return CODE_NO_SESSION, None
            no_devices = self.args.ip_list is not None
            hold = self.args.hold.get(session.client_id) if self.args.pair else None
            held = hold is not None and (session.met_at is None or time.monotonic() < session.met_at + hold)
            if (not session.devices and not no_devices) or session.waits < self.args.ready_after or held:
                session.waits += 1
                return CODE_WAIT, None
            result = self.result(session)
            if self.args.ip_list == "missing":
                del result["p2pInfo"]["ipList"]
            elif self.args.ip_list == "empty":
                result["p2pInfo"]["ipList"] = []
            return 0, result

    def result(self, session):
        answer = self.static_result(session)
        if self.args.wg_config is not None:
            answer["wgConfig"] = self.args.wg_config
        return answer

    @staticmethod
    def static_result(session):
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


class Answer:
    def __init__(self, status, body=b"", content_type="application/json; charset=UTF-8", code="-",
                 headers=None, close=False):
        self.status, self.body, self.content_type, self.code = status, body, content_type, code
        self.headers = headers or {}
        self.close = close


def json_answer(status, obj, code_key):
    return Answer(status, compact(obj).encode(), code=str(obj.get(code_key, "-")))


class Refusal(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status, self.reason = status, reason


def bad(reason):
    return Refusal(400, reason)


class Pairs(list):
    """A JSON object as its (key, value) pairs in the order sent."""


def ordered_json(raw):
    """The body as JSON with objects as Pairs."""
    try:
        return json.loads(raw.decode("utf-8"), object_pairs_hook=Pairs)
    except (UnicodeDecodeError, ValueError):
        raise bad("body is no JSON")


def as_dict(value):
    return dict(value) if isinstance(value, Pairs) else None


def keys_sorted_everywhere(value):
    if isinstance(value, Pairs):
        keys = [k for k, _ in value]
        return keys == sorted(keys) and all(keys_sorted_everywhere(v) for _, v in value)
    if isinstance(value, list):
        return all(keys_sorted_everywhere(v) for v in value)
    return True


def plain(value):
    """Pairs back to dicts, for comparing and re-serialising."""
    if isinstance(value, Pairs):
        return {k: plain(v) for k, v in value}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def query_pairs(query):
    return [tuple(p.partition("=")[::2]) for p in query.split("&")] if query else []


def need_header(headers, name, value, prefix=False):
    got = headers.get(name.lower(), "")
    if got != value and not (prefix and got.startswith(value)):
        raise bad("%s is %r" % (name, got))


def amz_date(moment):
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(moment))


def parse_amz_date(text):
    return calendar.timegm(time.strptime(text, "%Y%m%dT%H%M%SZ"))


class CloudApi:
    """The service's half of the cloud: one method per kind, each answering an Answer or raising Refusal."""

    ROUTES = [
        ("POST", PATH_PREFIX + "stun", "stun", "errorCode"),
        ("POST", PATH_PREFIX + "status", "status", "errorCode"),
        ("POST", PATH_PREFIX + "invitations/info", "invitationInfo", "errorCode"),
        ("GET", "/device-icons/", "deviceIcon", None),
        ("GET", "/api/secure/v4/devicemodeltemplate/updateInfo", "updateInfo", "code"),
        ("GET", "/model-icons/", "modelIcon", None),
        ("POST", "/ovk/v1/validateForSoftware", "validate", "error_code"),
        ("POST", "/v1/firmware/batchGetSecureFwList", "firmwareList", "error_code"),
        ("GET", "/firmware/", "installer", None),
        ("POST", ANALYTICS_PATH, "analytics", "error_code"),
    ]

    def __init__(self, state):
        self.state = state
        self.url_secret = secrets.token_bytes(32)  # signs the presigned URLs this server hands out

    @classmethod
    def route(cls, method, path):
        for m, p, kind, code_key in cls.ROUTES:
            if method == m and (path == p or (p.endswith("/") and path.startswith(p) and len(path) > len(p))):
                return kind, code_key
        return None, None

    def handle(self, kind, code_key, path, query, headers, raw, base):
        scenario = self.state.scenario()
        try:
            return getattr(self, "on_" + kind)(scenario, path, query, headers, raw, base)
        except Refusal as r:
            report("refused %s %s" % (kind, r.reason))
            if code_key is None:
                return Answer(r.status, b"", content_type="text/plain")
            return json_answer(r.status, {code_key: -r.status, "message" if code_key == "code" else "msg": r.reason},
                               code_key)

    # -- device cloud

    def on_stun(self, sc, path, query, headers, raw, base):
        need_header(headers, "Accept", "application/json")
        need_header(headers, "X-Client-Origin", "pc-win")
        need_header(headers, "Content-Type", "application/json", prefix=True)
        body = ordered_json(raw)
        fields = as_dict(body)
        if fields is None or [k for k, _ in body] != ["accessKey", "version"] \
                or not all(isinstance(v, str) for v in fields.values()):
            raise bad("body is not {accessKey, version}")
        if raw.decode("utf-8") != json.dumps(fields, separators=(", ", ": "), ensure_ascii=False):
            raise bad("body is not written with one blank after each colon and comma")
        if fields["version"] != "1.0":
            raise bad("version is %r" % fields["version"])
        if fields["accessKey"] != sc.keys["cloudAccessKey"]:
            raise Refusal(401, "wrong access key")
        return json_answer(200, {"errorCode": 0, "msg": "success", "result": {"host": sc.stun_host}}, "errorCode")

    def on_status(self, sc, path, query, headers, raw, base):
        need_header(headers, "X-Client-Origin", "pc-win")
        need_header(headers, "Content-Type", "application/json", prefix=True)
        body = ordered_json(raw)
        if not keys_sorted_everywhere(body):
            raise bad("keys not in ascending order")
        fields = plain(body)
        if raw.decode("utf-8") != json.dumps(fields, separators=(",", ":"), ensure_ascii=False):
            raise bad("body is not compact")
        if not isinstance(fields, dict) or set(fields) != {"clientId", "deviceInfoList"} \
                or not isinstance(fields["clientId"], str) or not fields["clientId"] \
                or not isinstance(fields["deviceInfoList"], list):
            raise bad("body is not {clientId, deviceInfoList}")
        found = []
        for item in fields["deviceInfoList"]:
            if not isinstance(item, dict) or set(item) != {"deviceMac", "encryptInfo"} \
                    or not all(isinstance(v, str) for v in item.values()):
                raise bad("deviceInfoList item is not {deviceMac, encryptInfo}")
            device = sc.device_by_mac(item["deviceMac"], item["encryptInfo"])
            if device is not None:
                found.append({"deviceMac": device["deviceMac"], "onlineStatus": int(device.get("onlineStatus", 0))})
        return json_answer(200, {"errorCode": 0, "msg": "success", "result": {"deviceStatusList": found}},
                           "errorCode")

    def on_invitationInfo(self, sc, path, query, headers, raw, base):
        need_header(headers, "Accept", "application/json")
        need_header(headers, "X-Client-Origin", "pc-win")
        need_header(headers, "Content-Type", "application/json", prefix=True)
        body = ordered_json(raw)
        fields = as_dict(body)
        if fields is None or [k for k, _ in body] != ["clientId", "url"] \
                or not all(isinstance(v, str) for v in fields.values()) or not fields["clientId"]:
            raise bad("body is not {clientId, url}")
        if raw.decode("utf-8") != json.dumps(fields, separators=(",", ":"), ensure_ascii=False):
            raise bad("body is not compact")
        device = sc.invitations.get(fields["url"])
        if device is None:
            return json_answer(200, {"errorCode": CODE_UNKNOWN_INVITATION, "msg": "invitation not found"},
                               "errorCode")
        icon = device.get("icon")
        result = {name: device[name] for name in ("deviceName", "deviceType", "deviceMac", "encryptInfo")}
        result["deviceIconUrl"] = "%s/device-icons/%s" % (base, urllib.parse.quote(icon)) if icon else ""
        return json_answer(200, {"errorCode": 0, "msg": "success", "result": result}, "errorCode")

    def on_deviceIcon(self, sc, path, query, headers, raw, base):
        name = urllib.parse.unquote(path[len("/device-icons/"):])
        if name not in sc.files or not any(d.get("icon") == name for d in sc.invitations.values()):
            return Answer(404, b"", content_type="text/plain")
        return Answer(200, sc.files[name], content_type=image_type(name))

    # -- device-model templates and their presigned icons

    def on_updateInfo(self, sc, path, query, headers, raw, base):
        need_header(headers, "Accept", "application/json")
        pairs = query_pairs(query)
        if [k for k, _ in pairs] != list(UPDATE_INFO_PARAMS):
            raise bad("query parameters are not %s in this order" % ",".join(UPDATE_INFO_PARAMS))
        params = dict(pairs)
        for name, value in UPDATE_INFO_FIXED.items():
            if params[name] != value:
                raise bad("%s is %r" % (name, params[name]))
        if not params["timestamp"].isdigit() or not re.fullmatch(r"0|[1-9][0-9]{0,19}", params["id"]):
            raise bad("timestamp or id is no decimal number")
        if params["accessKey"] != sc.keys["deviceModelAccessKey"]:
            raise Refusal(401, "wrong access key")
        signed = "currentVersion=%s&accessKey=%s&timestamp=%s&id=%s&controllerVersion=%s" % tuple(
            params[n] for n in UPDATE_INFO_PARAMS[:5])
        expected = hmac.new(sc.keys["deviceModelSigningKey"].encode(), signed.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(headers.get("signature", ""), expected):
            raise Refusal(401, "wrong signature")
        infos = []
        moment = sc.now()
        for entry in sc.catalogue:
            info = {k: entry[k] for k in ("model", "modelVersion", "type", "compoundModel", "imgName") if k in entry}
            info["imageBucketPathCollection"] = {n: self.presign(base, f, moment, sc.icon_expires)
                                                 for n, f in entry.get("images", {}).items()}
            info["imageBucketPathAppCollection"] = {n: self.presign(base, f, moment, sc.icon_expires)
                                                    for n, f in entry.get("appImages", {}).items()}
            infos.append(info)
        return json_answer(200, {"code": 0, "message": "success", "data": {"imgInfos": infos}}, "code")

    def url_signature(self, name, date, expires):
        return hmac.new(self.url_secret, ("%s\n%s\n%s" % (name, date, expires)).encode(), hashlib.sha256).hexdigest()

    def presign(self, base, name, moment, expires):
        date = amz_date(moment)
        return ("%s/model-icons/%s?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=stand-in&X-Amz-Date=%s"
                "&X-Amz-Expires=%d&X-Amz-SignedHeaders=host&X-Amz-Signature=%s"
                % (base, urllib.parse.quote(name), date, expires, self.url_signature(name, date, expires)))

    def on_modelIcon(self, sc, path, query, headers, raw, base):
        name = urllib.parse.unquote(path[len("/model-icons/"):])
        params = dict(query_pairs(query))
        date, expires = params.get("X-Amz-Date", ""), params.get("X-Amz-Expires", "")
        try:
            end = parse_amz_date(date) + int(expires)
        except ValueError:
            raise Refusal(403, "no presigned URL")
        if not hmac.compare_digest(params.get("X-Amz-Signature", ""), self.url_signature(name, date, int(expires))):
            raise Refusal(403, "forged presigned URL")
        if sc.now() >= end:
            raise Refusal(403, "presigned URL expired")
        if name not in sc.files:
            return Answer(404, b"", content_type="text/plain")
        return Answer(200, sc.files[name], content_type=image_type(name))

    # -- firmware service

    def on_validate(self, sc, path, query, headers, raw, base):
        need_header(headers, "Accept", "application/json")
        need_header(headers, "Content-Type", "application/json", prefix=True)
        if query != VALIDATE_QUERY:
            raise bad("query is %r" % query)
        body = plain(ordered_json(raw))
        if body != DEVICE_INFO:
            raise bad("body is not the software's device info")
        return json_answer(200, {"error_code": 0, "msg": "success",
                                 "result": {"serverUrlV2": base, "serverUrl": base}}, "error_code")

    def on_firmwareList(self, sc, path, query, headers, raw, base):
        need_header(headers, "Accept", "application/json")
        need_header(headers, "Content-Type", "application/json", prefix=True)
        if query != FIRMWARE_LIST_QUERY:
            raise bad("query is %r" % query)
        body = plain(ordered_json(raw))
        queries = body.get("queryList") if isinstance(body, dict) else None
        if not isinstance(queries, list) or len(queries) != 1 or body.get("bizId") != "xxx":
            raise bad("body is not {queryList: [one query], bizId: xxx}")
        q = queries[0]
        if not isinstance(q, dict) or q.get("hwId") != HARDWARE_ID or q.get("oemId") != OEM_ID \
                or q.get("fwId") != "" or q.get("locale") != "en_US" \
                or not isinstance(q.get("currentFwVer"), str) or not q["currentFwVer"]:
            raise bad("query item is not the software's")
        fw = sc.firmware
        installer = "%s/firmware/%s?token=%s" % (base, installer_name(fw), self.installer_token(fw))
        entry = {"hwId": HARDWARE_ID, "oemId": OEM_ID, "currentFwVer": q["currentFwVer"], "fwVer": fw["version"],
                 "fwReleaseLog": fw.get("releaseLog", ""), "fwMd5": sc.installer_md5,
                 "fwSecureUrl": urllib.parse.quote(installer, safe="")}
        return json_answer(200, {"error_code": 0, "msg": "success", "result": {"fwList": [entry]}}, "error_code")

    def installer_token(self, firmware):
        return self.url_signature("installer", firmware["version"], 0)[:16]

    def on_installer(self, sc, path, query, headers, raw, base):
        variant = sc.firmware.get("variant", "ok")
        name = path[len("/firmware/"):]
        if variant == "404" or name != installer_name(sc.firmware):
            return Answer(404, b"", content_type="text/plain")
        if dict(query_pairs(query)).get("token") != self.installer_token(sc.firmware):
            raise Refusal(403, "wrong download token")
        data = sc.installer
        if variant == "wrongBytes":
            data = bytes([data[0] ^ 0xFF]) + data[1:] if data else b"x"
        answer = Answer(200, data, content_type="application/octet-stream")
        if variant == "oversize":
            answer.headers["Content-Length"] = "4294967296"  # beyond 32 bits; the bytes sent stay the real ones
            answer.close = True
        return answer

    # -- usage analytics

    def on_analytics(self, sc, path, query, headers, raw, base):
        need_header(headers, "Content-Type", "application/json", prefix=True)
        body = ordered_json(raw)
        if as_dict(body) is None or [k for k, _ in body] != ANALYTICS_KEYS:
            raise bad("body keys are not %s in this order" % ",".join(ANALYTICS_KEYS))
        fields = dict(body)
        events, properties = fields["el"], fields["srp"]
        if not isinstance(events, list) or not all(as_dict(e) is not None and [k for k, _ in e] == ANALYTICS_EVENT_KEYS
                                                   for e in events):
            raise bad("el items are not {%s}" % ",".join(ANALYTICS_EVENT_KEYS))
        if as_dict(properties) is None or [k for k, _ in properties] != sorted(k for k, _ in properties):
            raise bad("srp keys not in ascending order")
        m = re.fullmatch(r"Id=(\d+), Timestamp=(\d+), AccessKey=([^,]*), Signature=([0-9a-f]{40})",
                         headers.get("x-authorization", ""))
        if not m:
            raise Refusal(401, "X-Authorization missing or malformed")
        request_id, timestamp, key_id, signature = m.groups()
        if key_id != sc.keys["analyticsAccessKeyId"]:
            raise Refusal(401, "wrong access key")
        digest = base64.b64encode(hashlib.md5(raw).digest()).decode()
        signed = "%s\n%s\n%s\n%s" % (digest, timestamp, request_id, ANALYTICS_PATH)
        expected = hmac.new(sc.keys["analyticsAccessSecret"].encode(), signed.encode(), hashlib.sha1).hexdigest()
        if not hmac.compare_digest(signature, expected):
            raise Refusal(401, "wrong signature")
        return json_answer(200, {"error_code": 0}, "error_code")


def installer_name(firmware):
    return "quon-setup-%s.exe" % urllib.parse.quote(str(firmware["version"]), safe="")


def image_type(name):
    if name.endswith((".jpg", ".jpeg")):
        return "image/jpeg"
    if name.endswith(".gif"):
        return "image/gif"
    if name.endswith(".svg"):
        return "image/svg+xml"
    return "image/png"


class State:
    """The current scenario and the requests counted per kind, under one lock."""

    def __init__(self, scenario, key_overrides):
        self.lock = threading.Lock()
        self._scenario = scenario
        self.key_overrides = key_overrides
        self.counts = {}

    def scenario(self):
        with self.lock:
            return self._scenario

    def switch(self, scenario):
        with self.lock:
            self._scenario = scenario

    def count(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            return self.counts[kind]

    def control(self, message):
        """Answer to one control message of the side channel."""
        what = message.get("control")
        if what == "scenario":
            if "file" in message:
                scenario = load_scenario(message["file"], self.key_overrides)
            else:
                scenario = Scenario(message.get("scenario"), self.key_overrides)
            self.switch(scenario)
        elif what == "advance":
            seconds = float(message["seconds"])
            with self.lock:
                self._scenario.offset += seconds
        elif what != "counts":
            raise ValueError("unknown control %r" % what)
        report("control " + what)
        with self.lock:
            return {"ok": True, "clock": int(self._scenario.now()), "counts": dict(self.counts)}


def override_answer(override):
    body = override.get("body", "")
    data = body.encode("utf-8") if isinstance(body, str) else compact(body).encode()
    code = "-"
    if isinstance(body, dict):
        code = str(next((body[k] for k in ("errorCode", "error_code", "code") if k in body), "-"))
    return Answer(int(override.get("status", 200)), data, code=code)


HOST_HEADER = re.compile(r"[A-Za-z0-9.\-]+(:[0-9]{1,5})?|\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?")


class Connection(threading.Thread):
    def __init__(self, sock, peer, ctx, broker, api, args):
        super().__init__(daemon=True)
        self.raw, self.peer, self.ctx, self.broker, self.api, self.args = sock, peer, ctx, broker, api, args
        self.buf = b""
        self.vpn_configs = 0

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
        headers, sent = {}, {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
                sent[name.strip()] = value.strip()
        length = int(headers.get("content-length", "0") or "0")
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad length")
        if not self.read_until(lambda: len(self.buf) >= length, MAX_BODY):
            return False
        body, self.buf = self.buf[:length], self.buf[length:]
        keep = headers.get("connection", "").lower() != "close"
        if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
            self.send(404, {"errorCode": -404, "msg": "not found"}, "unknown")
            return keep
        method, (path, _, query) = parts[0], parts[1].partition("?")
        kind = parts[1][len(PATH_PREFIX):] if method == "POST" and parts[1].startswith(PATH_PREFIX) \
            and parts[1][len(PATH_PREFIX):] in KINDS else None
        code_key = "errorCode"
        if kind is None:
            kind, code_key = CloudApi.route(method, path)
        report("http %s %s" % (kind or "unknown", compact({
            "n": self.api.state.count(kind or "unknown"), "method": method, "path": path, "query": query,
            "headers": sent, "body": body.decode("utf-8", "replace")})))
        if kind is None:
            self.send(404, {"errorCode": -404, "msg": "not found"}, "unknown")
            return keep
        override = self.api.state.scenario().overrides.get(kind) or {}
        time.sleep(float(override.get("delay", 0)))
        if override.get("noAnswer"):
            self.hold(kind)
            return False
        if "status" in override or "body" in override:
            self.send_answer(kind, override_answer(override))
            return keep
        if kind == "vpnConfig":
            self.vpn_configs += 1
            if self.vpn_configs == self.args.close_polling:
                report("hang-up " + text(self.peer))
                return False
        if kind in KINDS:
            status, answer, _ = self.handle(parts, headers, body)
            self.send(status, answer, kind)
            return keep
        host = headers.get("host", "")
        if not HOST_HEADER.fullmatch(host):
            host = text(self.sock.getsockname())
        answer = self.api.handle(kind, code_key, path, query, headers, body, "https://" + host)
        self.send_answer(kind, answer)
        return keep and not answer.close

    def hold(self, kind):
        """No answer: the connection stays open until the client gives up (or --idle passes)."""
        report("answer %s none -" % kind)
        try:
            while self.sock.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass

    def handle(self, parts, headers, raw_body):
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
        # Reported first, so that a client holding the answer finds the line.
        report("answer %s %d %s" % (kind, status, code))
        self.sock.sendall(head.encode() + body)

    def send_answer(self, kind, answer):
        headers = {"Content-Type": answer.content_type, "Content-Length": str(len(answer.body)),
                   "Connection": "close" if answer.close else "keep-alive"}
        headers.update(answer.headers)
        head = "HTTP/1.1 %d %s\r\n" % (answer.status, REASONS.get(answer.status, "Status"))
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        report("answer %s %d %s" % (kind, answer.status, answer.code))
        self.sock.sendall(head.encode() + answer.body)


class SideChannel(threading.Thread):
    """One remote device: its addresses in, the session and the client's addresses out; or one control message."""

    def __init__(self, sock, peer, broker, state, args):
        super().__init__(daemon=True)
        self.sock, self.peer, self.broker, self.state, self.args = sock, peer, broker, state, args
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
            if isinstance(device, dict) and "control" in device:
                self.control(device)
                return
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

    def control(self, message):
        try:
            answer = self.state.control(message)
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            report("control-refused %s" % type(e).__name__)
            answer = {"ok": False, "error": str(e)}
        self.sock.sendall((compact(answer) + "\n").encode())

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
    ap.add_argument("--san", action="append", default=[], metavar="ADDR",
                    help="extra address (IP or DNS name) of the --make-certs certificate")
    ap.add_argument("--scenario", metavar="FILE", help="scenario of the service's API (JSON)")
    ap.add_argument("--keys-from", metavar="FILE",
                    help="QuonService.properties whose production keys replace the scenario's")
    ap.add_argument("--connect-code", type=int, default=0, help="errorCode of every connect answer")
    ap.add_argument("--vpnconfig-code", type=int, help="errorCode of every vpnConfig answer")
    ap.add_argument("--ready-after", type=int, default=0, help="'wait' answers before the first ready one")
    ap.add_argument("--device", type=device_arg, action="append", help="PRI_IP:PORT:NAT[/PUB_IP:PORT,...]")
    ap.add_argument("--session-id", help="session id (hex) instead of a random one")
    ap.add_argument("--status", type=int, default=200, help="HTTP status of every connect and vpnConfig answer")
    ap.add_argument("--no-content-length", action="store_true", help="connect/vpnConfig answers without Content-Length")
    ap.add_argument("--lowercase-length", action="store_true",
                    help="'content-length' in lower case (connect/vpnConfig)")
    ap.add_argument("--code-key", default="errorCode", choices=("errorCode", "error_code"))
    ap.add_argument("--ip-list", choices=("missing", "empty"),
                    help="the ready vpnConfig answer without devices: no 'ipList', or an empty one")
    ap.add_argument("--close-polling", type=int, default=0, metavar="N",
                    help="close the connection instead of answering its Nth vpnConfig request")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds a silent connection is kept")
    ap.add_argument("--lifetime", type=float, default=60.0, help="seconds until the service ends by itself")
    ap.add_argument("--pair", action="store_true",
                    help="two clients of one encryptInfo meet each other instead of a registered device")
    ap.add_argument("--hold", type=hold_arg, action="append", default=[], metavar="CLIENT_ID=SECONDS",
                    help="with --pair: that client's vpnConfig waits SECONDS after the pair met")
    ap.add_argument("--wg-config", metavar="FILE", help="JSON object answered as the ready vpnConfig's wgConfig")
    args = ap.parse_args()
    args.hold = dict(args.hold)

    try:
        key_overrides = read_properties_keys(args.keys_from) if args.keys_from else {}
        scenario = load_scenario(args.scenario, key_overrides) if args.scenario else Scenario({}, key_overrides)
        if args.wg_config:
            with open(args.wg_config, encoding="utf-8") as f:
                args.wg_config = json.load(f)
            if not isinstance(args.wg_config, dict):
                raise ValueError("--wg-config is no JSON object")
    except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
        sys.stderr.write("cloud_control: cannot read the scenario: %s\n" % e)
        return 2
    if args.make_certs:
        args.cert, args.key, ca = make_certs(args.make_certs, args.san)
        report("ca " + ca)
    if not args.cert or not args.key:
        ap.error("--cert and --key, or --make-certs, are needed")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)

    broker = Broker(args)
    state = State(scenario, key_overrides)
    api = CloudApi(state)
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
                # As a web server's: an answer written after the TLS session
                # tickets is not held until the client acknowledges them.
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                Connection(conn, peer, ctx, broker, api, args).start()
            else:
                SideChannel(conn, peer, broker, state, args).start()
    return 0


if __name__ == "__main__":
    sys.exit(main())
