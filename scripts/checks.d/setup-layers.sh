#!/usr/bin/env bash
# The setup programs' folders form layers: every quoted include under setup/
# points down the table below. Fails on a cycle between folders and on any
# arrow the table does not allow, to a setup folder or to a project library
# (common/, platform/, service/, ...).
#   SETUP_DIR=path   the tree to walk (default: setup/ of this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SETUP_DIR=${SETUP_DIR:-setup}
if [ ! -d "$SETUP_DIR" ]; then
  echo "setup-layers: no folder $SETUP_DIR" >&2
  exit 1
fi
SETUP_DIR="$SETUP_DIR" FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, re, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

root = os.environ["SETUP_DIR"]

LIBS = {"common", "platform"}
# Folder -> what it may include: setup folders by name, project libraries as
# "lib:<folder>". The skin uses only the project's common library (its
# one UTF-8 encoder); the extractor uses none.
ALLOWED = {
    "skin": {"lib:common"},
    "7zdec": set(),
    "common": {"lib:" + l for l in LIBS},
    "payload": {"common"} | {"lib:" + l for l in LIBS},
    "install": {"common", "skin", "payload", "7zdec"} | {"lib:" + l for l in LIBS},
    "uninstall": {"common", "skin"} | {"lib:" + l for l in LIBS},
}

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
arrows = {}  # (from, to) -> ["file:line: include", ...]
for dirpath, _, files in os.walk(root):
    for name in sorted(files):
        if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c", ".inl")):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        if "/" not in rel:
            continue
        src = rel.split("/")[0]
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m or "/" not in m.group(1):
                    continue  # a file beside it
                parts = m.group(1).split("/")
                dst = parts[1] if parts[0] == "setup" and len(parts) > 2 else "lib:" + parts[0]
                if dst != src:
                    arrows.setdefault((src, dst), []).append(f"setup/{rel}:{n}: {line.strip()}")

failed = folder_graph.report("setup-layers", arrows, ALLOWED)

total = sum(len(w) for w in arrows.values())
print(f"setup-layers: {total} includes between folders; {failed} in cycles or against the table")
sys.exit(1 if failed else 0)
PY
