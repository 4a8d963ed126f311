#!/usr/bin/env bash
# The product's folders form layers: no cycle between any of its folders, and
# every include of the folders that have no layer check of their own
# (common/, platform/, shell/, tools/) points down the table LAYERS in
# scripts/lib/folder_graph.py. Every include form counts: quoted with or
# without a folder (beside the file, from the checkout's root, or by a
# header's unique name and path tail) and in angle brackets. The service,
# setup and agent folders are checked by service-layers.sh, setup-layers.sh
# and peeragent-layers.sh against the same table.
#   SOURCE_ROOT=path   the tree to walk (default: this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd) FOLDER_GRAPH_LIB="$PWD/scripts/lib" python3 - <<'PY'
import os, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

found = folder_graph.includes(os.environ["SOURCE_ROOT"])
whole = folder_graph.arrows(found)
failed = folder_graph.report_cycles("folder-cycles", whole)
own = [f for f in folder_graph.PRODUCT if f not in ("service", "setup", "peeragent")]
failed += folder_graph.report_arrows("folder-cycles", folder_graph.arrows(found, own))
for fault in folder_graph.table_faults():
    failed += 1
    print(f"folder-cycles: {fault}")
folders = {f for arrow in whole for f in arrow}
print(f"folder-cycles: {len(folders)} folders, {sum(len(w) for w in whole.values())} includes between them; "
      f"{failed} in cycles or against the table")
sys.exit(1 if failed else 0)
PY
