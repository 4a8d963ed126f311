#!/usr/bin/env python3
"""Stand-in for the tunnel installer program "wireGuard/wireguard" in tests.

  wireguard /installtunnelservice <folder>/<name>.conf   keeps <name> as a state file
  wireguard /uninstalltunnelservice <name>               removes it

It behaves as on a machine without a resolver manager (no systemd-resolved, no
resolvconf): a configuration with a "DNS =" line still comes up, with exit
status 3 and a last line saying that its DNS servers were not applied.

Every call is appended to "calls.log" beside this program as one JSON line
{"program": "wireguard", "args": [...]}; the state files live in "tunnels/"
beside it, where the "wg" stand-in finds them. Nothing touches the network.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
TUNNELS = os.path.join(HERE, "tunnels")


def journal(args):
    with open(os.path.join(HERE, "calls.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"program": "wireguard", "args": args}) + "\n")


def main(args):
    journal(args)
    if len(args) == 2 and args[0] == "/installtunnelservice":
        conf = args[1]
        if not os.path.isfile(conf):
            print(f"cannot read {conf}", file=sys.stderr)
            return 1
        name = os.path.splitext(os.path.basename(conf))[0]
        os.makedirs(TUNNELS, exist_ok=True)
        with open(os.path.join(TUNNELS, name), "w", encoding="utf-8") as f:
            json.dump({"rx": 0, "tx": 0}, f)
        with open(conf, encoding="utf-8", errors="replace") as f:
            has_dns = any(line.split("=", 1)[0].strip() == "DNS" for line in f if "=" in line)
        print(f"tunnel {name} is up")
        if has_dns:
            # Up without its DNS servers: status 3, the reason on the last line.
            print("DNS not applied: neither resolvectl (systemd-resolved) nor resolvconf is installed")
            return 3
        return 0
    if len(args) == 2 and args[0] == "/uninstalltunnelservice":
        try:
            os.remove(os.path.join(TUNNELS, os.path.basename(args[1])))
        except FileNotFoundError:
            pass
        return 0
    print("usage: wireguard /installtunnelservice <conf> | /uninstalltunnelservice <name>", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
