#!/usr/bin/env bash
# The setup programs' folders form layers: every include of a file under
# setup/ (quoted with or without a folder, or in angle brackets) points down
# the table LAYERS in scripts/lib/folder_graph.py: install and uninstall over
# the shared run flow and the skin, the skin over the common library only.
# Fails on a cycle between folders and on any arrow the table does not
# allow, to a setup folder or to a project library (common/, platform/, ...).
#   SOURCE_ROOT=path   the tree to walk (default: this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd) FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

arrows = folder_graph.arrows(folder_graph.includes(os.environ["SOURCE_ROOT"]), ["setup"])
failed = folder_graph.report("setup-layers", arrows)
print(f"setup-layers: {sum(len(w) for w in arrows.values())} includes between folders; "
      f"{failed} in cycles or against the table")
sys.exit(1 if failed else 0)
PY
