#!/usr/bin/env bash
# The peer agent's folders form layers: every quoted include under peeragent/
# points down the table below (the program's own files at the top, then the
# task service, then the session engine). Fails on a cycle between folders
# and on any arrow the table does not allow, to an agent folder or to a
# project library (common/, platform/, ...). Inside the engine, its parts get
# their slice of the engine when it is made: only the engine's record
# (Engine.cpp) and the session's own files include Engine.h, and only the
# session's files include SessionSteps.h.
#   PEERAGENT_DIR=path   the tree to walk (default: peeragent/ of this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
PEERAGENT_DIR=${PEERAGENT_DIR:-peeragent}
if [ ! -d "$PEERAGENT_DIR" ]; then
  echo "peeragent-layers: no folder $PEERAGENT_DIR" >&2
  exit 1
fi
PEERAGENT_DIR="$PEERAGENT_DIR" FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, re, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

root = os.environ["PEERAGENT_DIR"]

# Folder -> what it may include: agent folders by name ("." is the program's
# own files: entry, arguments, request dispatcher), project libraries as
# "lib:<folder>".
ALLOWED = {
    "engine": {"lib:common", "lib:platform"},
    "task": {"engine", "lib:common", "lib:platform"},
    ".": {"task", "engine", "lib:common", "lib:platform"},
}
# Engine headers only some engine files may include: header -> file name pattern.
ENGINE_PRIVATE = {
    "Engine.h": re.compile(r"^(Engine|Session\w*)\.(cpp|h)$"),
    "SessionSteps.h": re.compile(r"^Session\w*\.(cpp|h)$"),
}

include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
arrows = {}  # (from, to) -> ["file:line: include", ...]
private = []  # includes of an engine header a file may not use
for dirpath, _, files in os.walk(root):
    for name in sorted(files):
        if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c", ".inl")):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        src = rel.split("/")[0] if "/" in rel else "."
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = include_re.match(line)
                if not m or "/" not in m.group(1):
                    continue  # a file beside it
                parts = m.group(1).split("/")
                if parts[0] == "peeragent":
                    dst = parts[1] if len(parts) > 2 else "."
                else:
                    dst = "lib:" + parts[0]
                where = f"peeragent/{rel}:{n}: {line.strip()}"
                if src == "engine" and dst == "engine" and parts[-1] in ENGINE_PRIVATE \
                        and not ENGINE_PRIVATE[parts[-1]].match(name):
                    private.append(where)
                if dst != src:
                    arrows.setdefault((src, dst), []).append(where)

failed = folder_graph.report("peeragent-layers", arrows, ALLOWED)

if private:
    failed += len(private)
    print("peeragent-layers: a part of the engine includes the engine's record or the session's steps "
          "(a part gets its slice when the engine is made):")
    for w in private:
        print(f"    {w}")

total = sum(len(w) for w in arrows.values())
print(f"peeragent-layers: {total} includes between folders; {failed} in cycles, against the table "
      f"or of a private engine header")
sys.exit(1 if failed else 0)
PY
