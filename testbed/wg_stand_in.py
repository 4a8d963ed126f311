#!/usr/bin/env python3
"""Stand-in for the tunnel status program "wireGuard/wg" in tests.

  wg show                      a line per tunnel kept by the "wireguard" stand-in
  wg show interfaces           their names on one line
  wg show <name> transfer      "<peer>\t<rx>\t<tx>", both counters growing on each call

Every call is appended to "calls.log" beside this program as one JSON line
{"program": "wg", "args": [...]}.
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
TUNNELS = os.path.join(HERE, "tunnels")
PEER = "3saKP9KNQiwr0vU+W9HYwHaWeA5kLNtLmOvhaEwe8X0="
STEP = 4096  # bytes added to each counter per call


def journal(args):
    with open(os.path.join(HERE, "calls.log"), "a", encoding="utf-8") as f:
        f.write(json.dumps({"program": "wg", "args": args}) + "\n")


def tunnels():
    try:
        return sorted(os.listdir(TUNNELS))
    except FileNotFoundError:
        return []


def main(args):
    journal(args)
    if args == ["show"]:
        for name in tunnels():
            print(f"interface: {name}\n  listening port: 51820\n")
        return 0
    if args == ["show", "interfaces"]:
        print(" ".join(tunnels()))
        return 0
    if len(args) == 3 and args[0] == "show" and args[2] == "transfer":
        state_file = os.path.join(TUNNELS, os.path.basename(args[1]))
        try:
            with open(state_file, encoding="utf-8") as f:
                state = json.load(f)
        except (FileNotFoundError, ValueError):
            print(f"Unable to access interface: No such device", file=sys.stderr)
            return 1
        state["rx"] += STEP
        state["tx"] += STEP // 2
        with open(state_file, "w", encoding="utf-8") as f:
            json.dump(state, f)
        print(f"{PEER}\t{state['rx']}\t{state['tx']}")
        return 0
    print("usage: wg show [interfaces | <name> transfer]", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
