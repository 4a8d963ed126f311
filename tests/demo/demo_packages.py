#!/usr/bin/python3
"""What run.sh's set-up installs against what the demo uses.

Usage: demo_packages.py SOURCE_DIR BUILD_DIR

The packages `scripts/setup.sh --list demo` names, with everything they depend
on (apt's local package lists) and the packages of a fresh Debian 12 (priority
required or important), must hold every file the demo uses: the system headers
the product's programs were compiled with (ninja's dependency log, the tests'
and benchmarks' objects left out), the libraries its programs load (ldd), and
the commands run.sh, its stand-ins and its build call. Prints each package
that is missing with a file that needs it, and exits with 1 then; 0 otherwise.
"""
import os
import re
import shutil
import subprocess
import sys

DEMO_PROGRAMS = ["run/QuonService", "run/PeerAgent", "run/Quon", "run/wireGuard/wireguard", "tools/DemoSession"]
COMMANDS = [
    # run.sh, the lab scripts and the stand-ins
    "bash", "wireguard-go", "wg", "ip", "nft", "conntrack", "setpriv", "setsid", "flock", "mount", "python3",
    "openssl", "curl", "ping", "find", "tar", "cp", "sed", "grep", "awk", "stat", "base64", "tail", "sysctl",
    # the build
    "cmake", "ninja", "g++", "pkg-config", "7z", "glib-compile-resources", "strip", "readelf",
]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


def owners(paths):
    """file -> package for the files dpkg knows (also under the other name of a merged /usr)."""
    found = {}
    paths = sorted(set(paths))
    for i in range(0, len(paths), 500):
        chunk = paths[i:i + 500]
        asked = []
        for p in chunk:
            asked.append(p)
            if p.startswith("/usr/"):
                asked.append(p[4:])
            else:
                asked.append("/usr" + p)
        out = run(["dpkg-query", "-S"] + asked).stdout
        for line in out.splitlines():
            m = re.match(r"^(.+?): (/.*)$", line)
            if not m or "diversion by" in line:
                continue
            path = m.group(2)
            key = path if path in chunk else (path[4:] if path.startswith("/usr/") else "/usr" + path)
            if key in chunk:
                for pkg in m.group(1).split(", "):
                    found.setdefault(key, pkg.split(":")[0])
    return found


def main():
    source, build = sys.argv[1], sys.argv[2]
    listed = run([os.path.join(source, "scripts/setup.sh"), "--list", "demo"], check=True).stdout.split()
    deps = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests", "--no-conflicts",
                "--no-breaks", "--no-replaces", "--no-enhances"] + listed)
    if deps.returncode != 0:
        print("apt-cache depends failed: " + deps.stderr.strip())
        return 2
    closure = {line.strip("<>").split(":")[0] for line in deps.stdout.splitlines() if line and not line[0].isspace()}
    base = set()
    for line in run(["dpkg-query", "-W", "-f", "${Package}\t${Priority}\t${Essential}\n"]).stdout.splitlines():
        name, priority, essential = (line.split("\t") + ["", ""])[:3]
        if priority in ("required", "important") or essential == "yes":
            base.add(name)

    need = {}  # file -> what uses it
    # Headers of the product's own objects.
    log = run(["ninja", "-C", build, "-t", "deps"]).stdout
    target = None
    for line in log.splitlines():
        if line and not line[0].isspace():
            target = line.split(":")[0]
            continue
        dep = line.strip()
        if not target or not dep.startswith("/usr/") or target.startswith(("tests/", "bench/")):
            continue
        need.setdefault(os.path.realpath(dep), "compiling " + target)
    # Libraries the programs load.
    for prog in DEMO_PROGRAMS:
        path = os.path.join(build, prog)
        if not os.path.exists(path):
            print("not built: " + path)
            return 2
        for line in run(["ldd", path]).stdout.splitlines():
            m = re.search(r"(/\S+) \(0x", line)
            if m:
                need.setdefault(os.path.realpath(m.group(1)), "loaded by " + prog)
    # Commands.
    for command in COMMANDS:
        path = shutil.which(command, path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        if not path:
            print("no command " + command + " on this machine")
            return 2
        need.setdefault(os.path.realpath(path), "the command " + command)

    packages = owners(need.keys())
    missing = {}
    unknown = []
    for path, why in sorted(need.items()):
        pkg = packages.get(path)
        if pkg is None:
            unknown.append("%s (%s)" % (path, why))
        elif pkg not in closure and pkg not in base:
            missing.setdefault(pkg, "%s (%s)" % (path, why))
    for pkg, example in sorted(missing.items()):
        print("missing from the demo's set-up: %s, e.g. %s" % (pkg, example))
    for line in unknown[:20]:
        print("in no package: " + line)
    print("checked %d files against %d packages (%d listed for the demo)" % (len(need), len(closure | base), len(listed)))
    return 1 if missing or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
