#!/usr/bin/env bash
# The service's folders form layers: every `#include "service/..."` under
# service/ must point down. Fails on
#   (a) an include of service/app/ from outside service/app/,
#   (b) a cycle between folders,
#   (c) an arrow that the table below does not allow.
# With QUON_LAYERS_WARN_ONLY=1, (c) is only listed; (a) and (b) always fail.
#   SERVICE_DIR=path   the tree to walk (default: service/ of this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SERVICE_DIR=${SERVICE_DIR:-service}
if [ ! -d "$SERVICE_DIR" ]; then
  echo "service-layers: no folder $SERVICE_DIR" >&2
  exit 1
fi
SERVICE_DIR="$SERVICE_DIR" FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, re, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

root = os.environ["SERVICE_DIR"]
warn_only = os.environ.get("QUON_LAYERS_WARN_ONLY") == "1"

CORE = ["core/log", "core/util", "core/web", "core/settings", "core/db", "core/http", "core/hub",
        "core/identity", "core/agent", "core/language", "core/analytics", "core/gate"]
# Folder -> the folders it may include (bottom to top).
ALLOWED = {
    "core/log": set(),
    "core/util": {"core/log"},
    "core/web": {"core/log"},
    "core/settings": {"core/log", "core/util"},
    "core/db": {"core/settings", "core/log", "core/util"},
    "core/http": {"core/settings", "core/log", "core/util"},
    "core/hub": {"core/web", "core/log", "core/util"},
    "core/identity": {"core/db", "core/settings", "core/hub", "core/web", "core/log", "core/util"},
    "core/agent": {"core/log", "core/util", "core/settings"},
    "core/language": {"core/db", "core/hub", "core/web", "core/log", "core/util"},
    "core/analytics": {"core/db", "core/http", "core/settings", "core/log", "core/util"},
    "core/gate": {"core/web", "core/log"},
    "cloud": set(CORE),
    "vpn": set(CORE) | {"cloud"},
    "app": set(CORE) | {"cloud", "vpn"},
}

def folder_of(path):
    """The layer folder of a path below service/ ("core/hub", "vpn", ...)."""
    parts = path.split("/")
    if parts[0] == "core":
        return "/".join(parts[:2]) if len(parts) > 2 else "core"
    return parts[0] if len(parts) > 1 else "."

include_re = re.compile(r'^\s*#\s*include\s+"service/([^"]+)"')
arrows = {}  # (from, to) -> ["file:line: include", ...]
for dirpath, _, files in os.walk(root):
    for name in sorted(files):
        if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".inl", ".ipp")):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        src = folder_of(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m:
                    continue
                dst = folder_of(m.group(1))
                if dst != src:
                    arrows.setdefault((src, dst), []).append(f"service/{rel}:{n}: {line.strip()}")

hard = 0
# (a) service/app/ is the top: nothing includes it.
for (src, dst), where in sorted(arrows.items()):
    if dst == "app":
        hard += len(where)
        for w in where:
            print(f"service-layers: include of service/app/ from {src}: {w}")

# (b) folder cycles: every strongly connected set of two or more folders.
hard += folder_graph.report_cycles("service-layers", arrows)

# (c) arrows the table does not allow (unknown folders included).
soft = 0
for (src, dst), where in sorted(arrows.items()):
    if dst == "app":
        continue  # reported under (a)
    if src in ALLOWED and dst in ALLOWED[src]:
        continue
    why = f"unknown folder {src}" if src not in ALLOWED else (
        f"unknown folder {dst}" if dst not in ALLOWED else "not allowed")
    soft += len(where)
    print(f"service-layers: arrow {src} -> {dst} ({why}):")
    for w in where:
        print(f"    {w}")

total = sum(len(w) for w in arrows.values())
print(f"service-layers: {total} includes between {len({f for arrow in arrows for f in arrow})} folders; "
      f"{hard} into app or in cycles, {soft} against the table")
if hard:
    sys.exit(1)
if soft:
    if warn_only:
        print("service-layers: QUON_LAYERS_WARN_ONLY=1: arrows against the table listed, not failed")
        sys.exit(0)
    sys.exit(1)
PY
