#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol (--remote-debugging-pipe).

Usage: webapp_driver.py CHROMIUM PROFILE_DIR SPKI_BASE64

Reads one JSON command per line on standard input and answers one JSON line
on standard output ({"ok": true, "value": ...} or {"ok": false, "error": ...}):

  {"cmd": "cookie", "url": U, "name": N, "value": V}   set a cookie for U
  {"cmd": "script", "source": S}                       run S in every document loaded from now on,
                                                       before the page's own scripts
  {"cmd": "open", "url": U}                            load U, wait for the load event
  {"cmd": "eval", "expr": E}                           value of E (promises awaited)
  {"cmd": "wait", "expr": E, "timeout": S}             poll E until truthy (value) or fail
  {"cmd": "shot", "path": P}                           PNG of the page into P
  {"cmd": "problems", "clear": true}                   page exceptions, failed loads, console errors
                                                       (and forgets them with "clear")
  {"cmd": "quit"}
"""
import base64
import json
import os
import subprocess
import sys
import threading
import time


class Browser:
    def __init__(self, chromium, profile, spki):
        self.profile = profile
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        # Chromium reads commands on fd 3 and writes answers on fd 4.
        def setup():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)
        args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--user-data-dir=" + profile,
                "--ignore-certificate-errors-spki-list=" + spki, "--window-size=900,640",
                "--remote-debugging-pipe", "about:blank"]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(profile, "chromium.err"), "wb"),
                                     preexec_fn=setup, pass_fds=(3, 4))
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.answers = {}
        self.events = []
        self.problems = []
        self.closed = False
        threading.Thread(target=self._reader, daemon=True).start()
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(domain + ".enable", session=True)

    def _reader(self):
        buf = b""
        while True:
            chunk = os.read(self.from_child, 65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                with self.cond:
                    if "id" in msg:
                        self.answers[msg["id"]] = msg
                    else:
                        self._event(msg)
                    self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def _event(self, msg):
        method, p = msg.get("method"), msg.get("params", {})
        self.events.append(method)
        if method == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            self.problems.append("exception: " + (d.get("exception", {}).get("description") or d.get("text", "")))
        elif method == "Network.loadingFailed" and not p.get("canceled"):
            self.problems.append("load failed: " + p.get("errorText", ""))
        elif method == "Log.entryAdded" and p.get("entry", {}).get("level") == "error" \
                and not p["entry"].get("url", "").endswith("/favicon.ico"):  # the browser's own request
            self.problems.append("log: " + p["entry"].get("text", ""))
        elif method == "Runtime.consoleAPICalled" and p.get("type") == "error":
            self.problems.append("console: " + " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", [])))

    def chromium_errors(self):
        try:
            with open(os.path.join(self.profile, "chromium.err"), "rb") as f:
                return f.read()[-2000:].decode(errors="replace")
        except OSError:
            return ""

    # Generous: Chromium answers slowly on a loaded machine.
    def call(self, method, params=None, session=False, timeout=90):
        with self.cond:
            self.next_id += 1
            mid = self.next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = self.session
        try:
            os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        except BrokenPipeError:
            raise RuntimeError("chromium ended: " + self.chromium_errors())
        end = time.monotonic() + timeout
        with self.cond:
            while mid not in self.answers:
                left = end - time.monotonic()
                if left <= 0 or self.closed:
                    raise RuntimeError("no answer to " + method + ": " + self.chromium_errors())
                self.cond.wait(left)
            answer = self.answers.pop(mid)
        if "error" in answer:
            raise RuntimeError(method + ": " + answer["error"].get("message", str(answer["error"])))
        return answer.get("result", {})

    def evaluate(self, expr):
        r = self.call("Runtime.evaluate", {"expression": expr, "awaitPromise": True, "returnByValue": True},
                      session=True)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            raise RuntimeError("script: " + (d.get("exception", {}).get("description") or d.get("text", "")))
        return r.get("result", {}).get("value")

    def open(self, url):
        # A new document each time, also when only the fragment differs.
        if url != "about:blank":
            self.open("about:blank")
        with self.cond:
            self.events.clear()
        nav = self.call("Page.navigate", {"url": url}, session=True)
        if nav.get("errorText"):
            raise RuntimeError("navigation: " + nav["errorText"])
        end = time.monotonic() + 30
        with self.cond:
            while "Page.loadEventFired" not in self.events:
                left = end - time.monotonic()
                if left <= 0:
                    raise RuntimeError("page did not load")
                self.cond.wait(left)

    def quit(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    chromium, profile, spki = sys.argv[1:4]
    browser = Browser(chromium, profile, spki)
    out = sys.stdout
    for line in sys.stdin:
        if not line.strip():
            continue
        c = json.loads(line)
        try:
            cmd = c["cmd"]
            value = None
            if cmd == "cookie":
                ok = browser.call("Network.setCookie", {"name": c["name"], "value": c["value"], "url": c["url"],
                                                        "secure": True, "httpOnly": True}, session=True)
                if not ok.get("success", True):
                    raise RuntimeError("cookie refused")
            elif cmd == "script":
                browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": c["source"]}, session=True)
            elif cmd == "open":
                browser.open(c["url"])
            elif cmd == "eval":
                value = browser.evaluate(c["expr"])
            elif cmd == "wait":
                end = time.monotonic() + float(c.get("timeout", 20))
                while True:
                    value = browser.evaluate(c["expr"])
                    if value:
                        break
                    if time.monotonic() > end:
                        raise RuntimeError("timed out waiting for: " + c["expr"] + " (last " + json.dumps(value) + ")")
                    time.sleep(0.1)
            elif cmd == "shot":
                data = browser.call("Page.captureScreenshot", {"format": "png"}, session=True)["data"]
                with open(c["path"], "wb") as f:
                    f.write(base64.b64decode(data))
            elif cmd == "problems":
                with browser.cond:
                    value = list(browser.problems)
                    if c.get("clear"):
                        browser.problems.clear()
            elif cmd == "quit":
                break
            else:
                raise RuntimeError("unknown command " + cmd)
            out.write(json.dumps({"ok": True, "value": value}) + "\n")
        except Exception as e:  # the test reads the failure as a report line
            out.write(json.dumps({"ok": False, "error": str(e)}) + "\n")
        out.flush()
    browser.quit()
    out.write(json.dumps({"ok": True, "value": "bye"}) + "\n")
    out.flush()


if __name__ == "__main__":
    main()
