#!/usr/bin/python3
"""The demo's local API from a root shell, as the web application uses it.

run.sh writes a launcher, quon-api, into the demo folder's desktop/ that calls
this with the demo's address, folder and session tool:

  quon-api import LINK       imports an invitation link and puts the site on
                             the page's list (the web cache the page keeps in
                             the service), so that the window shows it too
  quon-api connect SITE      connects a site (SITE: its VPN id or device name)
  quon-api disconnect SITE   disconnects it
  quon-api delete SITE       deletes it, from the page's list as well
  quon-api status            the connection states of this run of the service

Each call reads the desktop program's current session (it changes when Quon
exits), talks to the service only once its certificate is the demo's own,
and prints the service's reply; the exit code is 0 when the reply says
success, 1 otherwise (with one line on standard error), 2 on a wrong call.
"""
import http.client
import json
import os
import ssl
import subprocess
import sys
import urllib.parse

ME = "quon-api"
CACHE_KEY = "vpnList"  # the page's list of imported sites (static/app.js)
USAGE = "usage: %s import LINK | connect SITE | disconnect SITE | delete SITE | status" % ME


def fail(text, code=1):
    sys.stderr.write("%s: %s\n" % (ME, text))
    sys.exit(code)


class Api:
    def __init__(self, address, folder, session_tool):
        url = urllib.parse.urlsplit(address)
        self.host, self.port = url.hostname, url.port
        self.folder = folder
        try:
            token = subprocess.run([session_tool, folder], capture_output=True, text=True, timeout=30)
        except OSError as e:
            fail("cannot read the session: %s" % e)
        if token.returncode != 0 or not token.stdout.strip():
            fail("cannot read the session (is the demo running, and is this root?): %s"
                 % (token.stderr.strip().splitlines() or ["no answer"])[0])
        self.token = token.stdout.strip()
        try:
            with open(os.path.join(folder, "QuonService.crt")) as f:
                self.cert = ssl.PEM_cert_to_DER_cert(f.read())
        except (OSError, ValueError) as e:
            fail("cannot read the service's certificate: %s" % e)

    def call(self, route, body=None):
        # The certificate is the service's own (no name of this address in
        # it): it is compared whole before anything is sent.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection(self.host, self.port, context=context, timeout=120)
        try:
            conn.connect()
            if conn.sock.getpeercert(binary_form=True) != self.cert:
                fail("the service at %s:%d is not the demo's (another certificate)" % (self.host, self.port))
            headers = {"Cookie": "QuonSessionID=" + self.token}
            if body is None:
                conn.request("GET", "/api/v1/vpn/" + route, headers=headers)
            else:
                headers["Content-Type"] = "application/json"
                conn.request("POST", "/api/v1/vpn/" + route, body=json.dumps(body), headers=headers)
            response = conn.getresponse()
            text = response.read().decode("utf-8", "replace")
        except OSError as e:
            fail("no answer from the service at %s:%d: %s" % (self.host, self.port, e))
        finally:
            conn.close()
        try:
            reply = json.loads(text)
        except ValueError:
            fail("%s: HTTP %d %s" % (route, response.status, text[:200]))
        if not isinstance(reply, dict):
            fail("%s: unexpected reply %s" % (route, text[:200]))
        return reply

    def page_list(self):
        reply = self.call("getWebCache", {"dataKey": [CACHE_KEY]})
        for entry in (reply.get("result") or {}).get("cacheData") or []:
            if entry.get("dataKey") == CACHE_KEY:
                try:
                    sites = json.loads(entry.get("dataValue") or "[]")
                except ValueError:
                    return []
                return [s for s in sites if isinstance(s, dict) and isinstance(s.get("vpnId"), str)] \
                    if isinstance(sites, list) else []
        return []

    def save_page_list(self, sites):
        reply = self.call("setWebCache", {"cacheData": [{"dataKey": CACHE_KEY, "dataValue": json.dumps(sites)}]})
        if reply.get("errorCode") != 0:
            fail("the page's list was not saved: %s" % json.dumps(reply))

    def states(self):
        reply = self.call("getConnectionStatus")
        return (reply.get("result") or {}).get("connectionStatusList") or []

    def site(self, name):
        """The VPN id and device type of SITE: a VPN id, or a device name of the page's list or of this run."""
        known = [(s["vpnId"], s.get("deviceName", ""), s.get("deviceType", "")) for s in self.page_list()]
        known += [(s.get("vpnId", ""), s.get("deviceName", ""), "") for s in self.states()]
        for vpn_id, _, kind in known:
            if vpn_id == name:
                return vpn_id, kind
        ids = {}
        for vpn_id, device, kind in known:
            if device == name and vpn_id:
                ids.setdefault(vpn_id, kind or ids.get(vpn_id, ""))
        if len(ids) > 1:
            fail("%d sites are named %r: give the VPN id (%s)" % (len(ids), name, ", ".join(sorted(ids))))
        if not ids:
            fail("no site %r: import it first (%s import LINK), or give its VPN id" % (name, ME))
        return next(iter(ids.items()))


def answered(reply):
    print(json.dumps(reply))
    if reply.get("errorCode") != 0:
        fail("the service answered %s (%s)" % (reply.get("errorCode"), reply.get("message", "")))


def main():
    if len(sys.argv) < 4:
        fail("run through the quon-api that run.sh writes into the demo folder", 2)
    address, folder, session_tool = sys.argv[1:4]
    args = sys.argv[4:]
    if not args or args[0] in ("-h", "--help"):
        print(USAGE)
        sys.exit(0 if args else 2)
    command, rest = args[0], args[1:]
    wants = {"import": 1, "connect": 1, "disconnect": 1, "delete": 1, "status": 0}
    if command not in wants:
        fail("unknown command %r\n%s" % (command, USAGE), 2)
    if len(rest) != wants[command]:
        fail(USAGE, 2)
    api = Api(address, folder, session_tool)
    if command == "status":
        answered(api.call("getConnectionStatus"))
    elif command == "import":
        reply = api.call("add", {"invitationUrl": rest[0]})
        result = reply.get("result") if isinstance(reply.get("result"), dict) else {}
        if reply.get("errorCode") == 0 and result.get("vpnId"):
            # On the page's list, as the page puts an import there.
            entry = {k: result.get(k) or "" for k in ("vpnId", "deviceName", "deviceType", "deviceMac",
                                                       "deviceIconUrl")}
            sites = [s for s in api.page_list() if s["vpnId"] != entry["vpnId"]] + [entry]
            api.save_page_list(sites)
        answered(reply)
    else:
        vpn_id, kind = api.site(rest[0])
        if command == "connect":
            answered(api.call("connect", {"vpnId": vpn_id, "deviceType": kind or "gateway"}))
        elif command == "disconnect":
            answered(api.call("disconnect", {"vpnId": vpn_id}))
        else:
            reply = api.call("delete", {"vpnId": vpn_id})
            if reply.get("errorCode") == 0:
                api.save_page_list([s for s in api.page_list() if s["vpnId"] != vpn_id])
            answered(reply)


if __name__ == "__main__":
    main()
