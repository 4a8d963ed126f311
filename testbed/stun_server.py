#!/usr/bin/python3
"""Stand-in classic STUN server for tests (Python standard library only).

Binds every --addr on two ports and answers binding requests (20-byte header,
16-byte transaction id, no magic cookie) from the socket that CHANGE-REQUEST
names: change IP answers from the next address, change port from the other
port. Answers carry MAPPED-ADDRESS, SOURCE-ADDRESS and CHANGED-ADDRESS (the
next address and the other port), never XOR-MAPPED-ADDRESS. A feedback
listener on the first address records the verdict datagrams it receives.

The test number is the first byte of the transaction id. Per-test scripting
(a JSON object keyed by test number, "*" for every test):
  answer        false: ignore that test
  mapped        "ip" or "ip:port": report this MAPPED-ADDRESS
  omit_changed  true: no CHANGED-ADDRESS
  changed       "ip:port": report this CHANGED-ADDRESS
  extra_attrs   [{"type": 32800, "value": "00010203"}]: appended attributes
  delay_ms      answer this much later
  answer_from   "same": answer from the receiving socket, ignoring CHANGE-REQUEST
  forge_id      true: keep the first byte of the transaction id, change the rest
  error         a code such as 420: send a binding error response (0x0111) with
                ERROR-CODE (and for 420 UNKNOWN-ATTRIBUTES naming CHANGE-REQUEST)
                instead of the answer, from the socket the answer would use
  error_mapped  true: the error response carries a MAPPED-ADDRESS as well

With one --addr the server cannot change its IP: CHANGE-REQUEST for another IP
is answered from the receiving address, and CHANGED-ADDRESS names the same IP
with the other port.

Everything is logged as JSON lines to --log; --ready gets
{"port": P, "alt_port": Q, "feedback_port": F} once every socket is bound.
Ports given as 0 are chosen free (the same number on every address).
"""

import argparse
import heapq
import json
import os
import select
import socket
import struct
import sys
import time

BINDING_REQUEST = 0x0001
BINDING_RESPONSE = 0x0101
BINDING_ERROR_RESPONSE = 0x0111
MAPPED_ADDRESS = 0x0001
CHANGE_REQUEST = 0x0003
SOURCE_ADDRESS = 0x0004
CHANGED_ADDRESS = 0x0005
ERROR_CODE = 0x0009
UNKNOWN_ATTRIBUTES = 0x000A
CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def parse_addr(text, default_port):
    if ":" in text:
        host, port = text.rsplit(":", 1)
        return host, int(port)
    return text, default_port


def address_attr(attr_type, ip, port):
    return struct.pack("!HHBBH4s", attr_type, 8, 0, 1, port, socket.inet_aton(ip))


REASONS = {400: "Bad Request", 420: "Unknown Attribute", 500: "Server Error", 600: "Global Failure"}


def error_attrs(code):
    """ERROR-CODE (class and number, reason padded to 4 bytes), plus
    UNKNOWN-ATTRIBUTES naming CHANGE-REQUEST for 420 (repeated to fill 4 bytes)."""
    reason = REASONS.get(code, "Error").encode("ascii")
    reason += b" " * (-len(reason) % 4)
    value = struct.pack("!HBB", 0, code // 100, code % 100) + reason
    body = struct.pack("!HH", ERROR_CODE, len(value)) + value
    if code == 420:
        body += struct.pack("!HHHH", UNKNOWN_ATTRIBUTES, 4, CHANGE_REQUEST, CHANGE_REQUEST)
    return body


def parse_request(data):
    """(transaction id, change flags) of a well-formed binding request, else None."""
    if len(data) < 20:
        return None
    msg_type, length = struct.unpack("!HH", data[:4])
    if msg_type != BINDING_REQUEST or length + 20 != len(data):
        return None
    tid = data[4:20]
    flags = 0
    body = data[20:]
    while body:
        if len(body) < 4:
            return None
        attr_type, attr_len = struct.unpack("!HH", body[:4])
        if attr_len > len(body) - 4:
            return None
        if attr_type == CHANGE_REQUEST and attr_len == 4:
            (flags,) = struct.unpack("!I", body[4:8])
        body = body[4 + attr_len:]
    return tid, flags


class Server:
    def __init__(self, args, script):
        self.addrs = args.addr
        self.script = script
        self.log_file = open(args.log, "a", buffering=1) if args.log else None
        self.sockets = {}  # (addr index, port index) -> socket
        self.ports = self._bind_pair(args.port, args.alt_port)
        self.feedback = self._bind(self.addrs[0], args.feedback_port)
        self.feedback_port = self.feedback.getsockname()[1]
        self.pending = []  # (due time, sequence, socket, datagram, destination)
        self.sequence = 0

    def log(self, **record):
        if self.log_file:
            self.log_file.write(json.dumps(record) + "\n")

    @staticmethod
    def _bind(addr, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((addr, port))
        except OSError:
            s.close()
            raise
        return s

    def _bind_port_everywhere(self, port, avoid):
        """Binds `port` (0: a free one) on every address; returns (port, sockets)."""
        for _ in range(100):
            bound = []
            try:
                first = self._bind(self.addrs[0], port)
                bound.append(first)
                chosen = first.getsockname()[1]
                if chosen in avoid:
                    raise OSError("port taken by the other socket set")
                for addr in self.addrs[1:]:
                    bound.append(self._bind(addr, chosen))
                return chosen, bound
            except OSError:
                for s in bound:
                    s.close()
                if port != 0:
                    raise
        raise OSError("no free port on every address")

    def _bind_pair(self, port, alt_port):
        p, socks_p = self._bind_port_everywhere(port, ())
        q, socks_q = self._bind_port_everywhere(alt_port, (p,))
        for i in range(len(self.addrs)):
            self.sockets[(i, 0)] = socks_p[i]
            self.sockets[(i, 1)] = socks_q[i]
        return (p, q)

    def endpoint(self, key):
        return self.addrs[key[0]], self.ports[key[1]]

    def options(self, test):
        merged = dict(self.script.get("*", {}))
        merged.update(self.script.get(str(test), {}))
        return merged

    def handle_request(self, key, data, source):
        parsed = parse_request(data)
        here = "%s:%d" % self.endpoint(key)
        if parsed is None:
            self.log(event="bad", to=here, source="%s:%d" % source, size=len(data))
            return
        tid, flags = parsed
        test = tid[0]
        self.log(event="request", test=test, to=here, source="%s:%d" % source, change=flags)
        opts = self.options(test)
        if not opts.get("answer", True):
            self.log(event="ignored", test=test)
            return
        n = len(self.addrs)
        ai, pi = key
        if opts.get("answer_from") != "same":
            if flags & CHANGE_IP:
                ai = (ai + 1) % n
            if flags & CHANGE_PORT:
                pi = 1 - pi
        reply_key = (ai, pi)
        if opts.get("forge_id"):
            tid = bytes([tid[0]]) + bytes((b ^ 0x5A) for b in tid[1:])
        mapped_ip, mapped_port = source
        if "mapped" in opts:
            mapped_ip, mapped_port = parse_addr(opts["mapped"], source[1])
        if "error" in opts:
            body = error_attrs(int(opts["error"]))
            if opts.get("error_mapped"):
                body += address_attr(MAPPED_ADDRESS, mapped_ip, mapped_port)
            reply = struct.pack("!HH", BINDING_ERROR_RESPONSE, len(body)) + tid + body
            self.queue(opts, reply_key, reply, source, test)
            return
        body = address_attr(MAPPED_ADDRESS, mapped_ip, mapped_port)
        body += address_attr(SOURCE_ADDRESS, *self.endpoint(reply_key))
        if not opts.get("omit_changed"):
            if "changed" in opts:
                changed = parse_addr(opts["changed"], self.ports[1 - key[1]])
            else:
                changed = (self.addrs[(key[0] + 1) % n], self.ports[1 - key[1]])
            body += address_attr(CHANGED_ADDRESS, *changed)
        for extra in opts.get("extra_attrs", []):
            value = bytes.fromhex(extra.get("value", ""))
            body += struct.pack("!HH", extra["type"], len(value)) + value
        reply = struct.pack("!HH", BINDING_RESPONSE, len(body)) + tid + body
        self.queue(opts, reply_key, reply, source, test)

    def queue(self, opts, reply_key, reply, source, test):
        due = time.monotonic() + opts.get("delay_ms", 0) / 1000.0
        self.sequence += 1
        heapq.heappush(self.pending, (due, self.sequence, reply_key, reply, source, test))

    def flush_due(self):
        now = time.monotonic()
        while self.pending and self.pending[0][0] <= now:
            _, _, reply_key, reply, dest, test = heapq.heappop(self.pending)
            try:
                self.sockets[reply_key].sendto(reply, dest)
                self.log(event="answer", test=test, source="%s:%d" % self.endpoint(reply_key),
                         to="%s:%d" % dest)
            except OSError as e:
                self.log(event="send_failed", test=test, error=str(e))

    def run(self, lifetime):
        end = time.monotonic() + lifetime
        by_fd = {s.fileno(): k for k, s in self.sockets.items()}
        readers = list(self.sockets.values()) + [self.feedback]
        while time.monotonic() < end:
            timeout = end - time.monotonic()
            if self.pending:
                timeout = min(timeout, max(0.0, self.pending[0][0] - time.monotonic()))
            ready, _, _ = select.select(readers, [], [], max(0.0, timeout))
            for s in ready:
                try:
                    data, source = s.recvfrom(4096)
                except OSError:
                    continue
                if s is self.feedback:
                    self.log(event="feedback", source="%s:%d" % source, text=data.decode("latin-1"))
                else:
                    self.handle_request(by_fd[s.fileno()], data, source)
            self.flush_due()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--addr", action="append", help="address to serve on (one to three; first is primary)")
    ap.add_argument("--port", type=int, default=3478)
    ap.add_argument("--alt-port", type=int, default=3479)
    ap.add_argument("--feedback-port", type=int, default=8089)
    ap.add_argument("--script", help="JSON file with per-test scripting")
    ap.add_argument("--script-json", help="per-test scripting as JSON text")
    ap.add_argument("--log", help="JSON-lines log of requests, answers and feedback")
    ap.add_argument("--ready", help="file written once all sockets are bound")
    ap.add_argument("--lifetime", type=float, default=120.0, help="seconds before exiting by itself")
    args = ap.parse_args()
    if not args.addr:
        args.addr = ["127.0.0.1", "127.0.0.2"]
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    if args.script_json:
        script.update(json.loads(args.script_json))
    server = Server(args, script)
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"port": server.ports[0], "alt_port": server.ports[1],
                       "feedback_port": server.feedback_port}, f)
        os.rename(tmp, args.ready)
    server.log(event="ready", port=server.ports[0], alt_port=server.ports[1], feedback_port=server.feedback_port)
    server.run(args.lifetime)
    return 0


if __name__ == "__main__":
    sys.exit(main())
