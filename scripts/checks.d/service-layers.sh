#!/usr/bin/env bash
# The service's folders form layers: every include of a file under service/
# (quoted with or without a folder, or in angle brackets) points down the
# table LAYERS in scripts/lib/folder_graph.py: the core parts, then the
# cloud's services, the VPN, and the composition root service/app/, which
# nothing includes. Fails on a cycle between folders and on any arrow the
# table does not allow, to a service folder or to any other (shell/, ...).
#   SOURCE_ROOT=path   the tree to walk (default: this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd) FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

arrows = folder_graph.arrows(folder_graph.includes(os.environ["SOURCE_ROOT"]), ["service"])
failed = folder_graph.report("service-layers", arrows)
print(f"service-layers: {sum(len(w) for w in arrows.values())} includes between folders; "
      f"{failed} in cycles or against the table")
sys.exit(1 if failed else 0)
PY
