#!/usr/bin/python3
"""Keeps one remote device (remote_device.py) ready for every connect of the demo.

Usage: demo_remote.py --cloud-log FILE --device-log FILE -- REMOTE_DEVICE_ARGS...

A remote_device.py run serves one connect: it registers with the stand-in
cloud, punches, and then holds its port with wireguard-go. This keeper starts
one, reads the stand-in cloud's report lines ("request connect ..."), and when
a further connect arrives after the one the device served, replaces it by a
fresh device, which registers for the newest session. A device that ends by
itself is started again. SIGTERM ends the device (and its wireguard-go) first.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def connects(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if line.startswith("request connect "))
    except OSError:
        return 0


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cloud-log", required=True, help="standard output of cloud_control.py")
    ap.add_argument("--device-log", required=True, help="file the devices' reports are appended to")
    ap.add_argument("device_args", nargs=argparse.REMAINDER, help="-- and the arguments of remote_device.py")
    args = ap.parse_args()
    device_args = args.device_args[1:] if args.device_args[:1] == ["--"] else args.device_args

    proc = None
    done = []
    signal.signal(signal.SIGTERM, lambda *_: done.append(1))
    signal.signal(signal.SIGINT, lambda *_: done.append(1))
    log = open(args.device_log, "ab", buffering=0)
    served = 0      # connects before the one the running device serves
    try:
        while not done:
            seen = connects(args.cloud_log)
            # The running device takes the first connect after its start; a
            # later one needs a fresh device (the old one's port is wireguard-go's).
            if proc is not None and seen > served + 1:
                stop(proc)
                proc = None
            if proc is not None and proc.poll() is not None:
                proc = None
                time.sleep(1)   # a device that keeps failing does not spin
                continue
            if proc is None:
                # A new device joins the newest session at once, or waits for the first.
                served = max(seen - 1, 0)
                log.write(b"# device started\n")
                proc = subprocess.Popen([sys.executable, os.path.join(HERE, "remote_device.py")] + device_args,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            time.sleep(0.2)
    finally:
        stop(proc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
