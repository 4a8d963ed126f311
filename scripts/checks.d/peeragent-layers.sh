#!/usr/bin/env bash
# The peer agent's folders form layers: every include of a file under
# peeragent/ (quoted with or without a folder, or in angle brackets) points
# down the table LAYERS in scripts/lib/folder_graph.py (the program's own
# files at the top, then the task service, then the session engine). Fails on
# a cycle between folders and on any arrow the table does not allow. Inside
# the engine, its parts get their slice of the engine when it is made: only
# the engine's record (Engine.cpp) and the session's own files include
# Engine.h, and only the session's files include SessionSteps.h, however the
# include is written.
#   SOURCE_ROOT=path   the tree to walk (default: this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd) FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, re, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

# Engine headers only some engine files may include: header -> file name pattern.
ENGINE_PRIVATE = {
    "peeragent/engine/Engine.h": re.compile(r"^(Engine|Session\w*)\.(cpp|h)$"),
    "peeragent/engine/SessionSteps.h": re.compile(r"^Session\w*\.(cpp|h)$"),
}

found = folder_graph.includes(os.environ["SOURCE_ROOT"])
arrows = folder_graph.arrows(found, ["peeragent"])
failed = folder_graph.report("peeragent-layers", arrows)

private = [where for path, header, where in found
           if os.path.dirname(path) == "peeragent/engine" and header in ENGINE_PRIVATE
           and not ENGINE_PRIVATE[header].match(os.path.basename(path))]
if private:
    failed += len(private)
    print("peeragent-layers: a part of the engine includes the engine's record or the session's steps "
          "(a part gets its slice when the engine is made):")
    for w in private:
        print(f"    {w}")

print(f"peeragent-layers: {sum(len(w) for w in arrows.values())} includes between folders; {failed} in cycles, "
      f"against the table or of a private engine header")
sys.exit(1 if failed else 0)
PY
