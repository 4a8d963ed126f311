#!/usr/bin/env bash
# No cycle between the folders of the programs: every `#include "..."` of a
# source file under the checked folders is resolved to the folder that holds
# the header (beside the file, from the checkout's root, or by its unique
# name and path tail), and the folder graph must have no cycle. The service
# and setup folders have finer layer tables of their own (service-layers.sh,
# setup-layers.sh); this one covers the whole tree.
#   folder-cycles.sh [FOLDER...]   default: service peeragent shell setup common platform
#   SOURCE_ROOT=path               the tree to walk (default: this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-.}" && pwd)
LIB=$PWD/scripts/lib
[ $# -gt 0 ] || set -- service peeragent shell setup common platform
cd "$SOURCE_ROOT"
FOLDER_GRAPH_LIB=$LIB python3 - "$@" <<'PY'
import collections, os, re, sys

sys.path.insert(0, os.environ["FOLDER_GRAPH_LIB"])
import folder_graph

roots = [r.strip("/") for r in sys.argv[1:] if os.path.isdir(r)]
sources = (".cpp", ".h", ".hpp", ".c")
by_name = collections.defaultdict(set)
for r in roots:
    for d, _, names in os.walk(r):
        for n in names:
            by_name[n].add(d)

include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
edges = collections.defaultdict(lambda: collections.defaultdict(list))
for r in roots:
    for d, _, names in os.walk(r):
        for n in sorted(names):
            if not n.endswith(sources):
                continue
            path = os.path.join(d, n)
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if os.path.isfile(os.path.join(d, target)):
                        to = os.path.dirname(os.path.normpath(os.path.join(d, target)))
                    elif os.path.isfile(target):
                        to = os.path.dirname(os.path.normpath(target))
                    else:
                        tail = os.path.dirname(target)
                        found = [c for c in by_name.get(os.path.basename(target), ()) if c.endswith(tail)]
                        if len(found) != 1:
                            continue  # a system or generated header
                        to = found[0]
                    if to and to != d:
                        edges[d][to].append(f"{path}:{number}")

folders = set(edges) | {w for t in edges.values() for w in t}
cycles = folder_graph.cycles((a, b) for a in edges for b in edges[a])
if cycles:
    for part in cycles:
        print("folder-cycles: these folders include each other: " + " ".join(part), file=sys.stderr)
        for a in part:
            for b in part:
                if b in edges.get(a, {}):
                    print(f"  {a} -> {b}: {edges[a][b][0]}", file=sys.stderr)
    sys.exit(1)
print(f"folder-cycles: {len(folders)} folders, no cycle")
PY
