#!/usr/bin/env bash
# Every program is built like the service: one object owns a run (the
# service's ServiceRuntime, the agent's engine, the desktop program's
# DesktopProcess and DesktopRuntime, the setup programs' run objects) and
# passes its parts down; no state of the process's lifetime is hidden in the
# code. clang parses every .cpp file of the folders checked (clang-query,
# with the build's compile flags) and lists each object of static storage
# that can change: a variable at namespace scope or a static data member that
# is not const (a const pointer or a reference to something that is not const
# counts as not const), and a function-local static of that kind. Objects of
# one thread (thread_local) are left out. What stays process-wide on purpose
# is listed in service-state.allow beside this script, each entry with its
# reason; any other object fails the check, and so does an entry without a
# reason.
# It also fails on a process-wide instance accessor (X::instance(),
# X::getInstance(), X::GetInstance()) named in those folders.
#   service-state.sh [FOLDER...]   folders of the tree to check (default: all six
#                                  program folders: service peeragent shell setup common platform)
#   SOURCE_ROOT=path               the tree (default: this checkout), e.g. a copy
#   BUILD_DIR=path                 the build whose compile_commands.json gives the flags
#   STATE_ALLOW=file               another allow-list (default: service-state.allow beside this script)
#   STATE_CACHE=folder             where the findings per parsed text are kept (default: BUILD_DIR/service-state-cache)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
cd "$HERE/../.."
CHECKOUT=$PWD
SOURCE_ROOT=$(cd "${SOURCE_ROOT:-$CHECKOUT}" && pwd)
BUILD_DIR=$(cd "${BUILD_DIR:-build}" && pwd)
[ $# -gt 0 ] || set -- service peeragent shell setup common platform
ALLOW=${STATE_ALLOW:-$HERE/service-state.allow}

if ! command -v clang-query >/dev/null; then
  echo "service-state: clang-query not found (package clang-tools; ./scripts/setup.sh installs it)" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  echo "service-state: $BUILD_DIR/compile_commands.json not found (configure the build first)" >&2
  exit 1
fi

fail=0
# Process-wide instances, made or used (comment lines aside).
for folder in "$@"; do
  uses=$(cd "$SOURCE_ROOT" && grep -rnE '[A-Za-z_][A-Za-z0-9_]*::(instance|getInstance|GetInstance)\(' "$folder" 2>/dev/null |
    grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true)
  if [ -n "$uses" ]; then
    echo "service-state: process-wide instances (the program's run object owns its parts and passes them down):" >&2
    echo "$uses" >&2
    fail=1
  fi
done

BUILD_DIR=$BUILD_DIR SOURCE_ROOT=$SOURCE_ROOT ALLOW=$ALLOW JOBS=${JOBS:-$(nproc)} \
  CACHE=${STATE_CACHE:-$BUILD_DIR/service-state-cache} \
  python3 - "$@" <<'PY' || fail=1
import concurrent.futures, hashlib, json, os, re, shlex, subprocess, sys, tempfile

build = os.environ["BUILD_DIR"]
root = os.environ["SOURCE_ROOT"]
folders = [f.strip("/") for f in sys.argv[1:]]
jobs = max(1, int(os.environ["JOBS"]))

# The checkout the compile database was made for: its flags are moved onto `root`.
with open(os.path.join(build, "CMakeCache.txt")) as f:
    origin = next((l.split("=", 1)[1].strip() for l in f if l.startswith("CMAKE_HOME_DIRECTORY:")), root)
with open(os.path.join(build, "compile_commands.json")) as f:
    database = json.load(f)

def clang_args(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a == "-include":
            skip = True  # the precompiled header of g++; every file includes what it needs
            continue
        if a in ("-MD", "-MMD", "-Winvalid-pch") or a.startswith("-fdiagnostics"):
            continue
        out.append(a.replace(origin, root))
    return out

# C++ files only: a new file takes the flags of a neighbour, or of any C++ file.
by_file, by_folder = {}, {}
for entry in database:
    rel = os.path.relpath(os.path.join(entry["directory"], entry["file"]), origin)
    if not rel.endswith(".cpp"):
        continue
    by_file[rel] = entry
    by_folder.setdefault(os.path.dirname(rel), entry)

units = []
for folder in folders:
    for dirpath, _, names in os.walk(os.path.join(root, folder)):
        for name in sorted(names):
            if not name.endswith(".cpp"):
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            entry = by_file.get(rel)
            d = os.path.dirname(rel)
            while entry is None and d:
                entry = by_folder.get(d)
                d = os.path.dirname(d)
            if entry is None:
                entry = next(iter(by_file.values()))
            units.append((rel, clang_args(entry)))
if not units:
    print(f"service-state: no .cpp file under {' '.join(folders)}", file=sys.stderr)
    sys.exit(1)

within = "^" + re.escape(root) + "/(" + "|".join(re.escape(f) for f in folders) + ")/"
# Static storage, defined here, not constexpr, and something in it can change:
# the object itself, an element of an array, what a const pointer or a reference designates.
query = f'''set bind-root true
enable output diag
enable output dump
disable output print
match varDecl(hasStaticStorageDuration(), isDefinition(), unless(isConstexpr()), isExpansionInFileMatching("{within}"), anyOf(allOf(unless(hasType(isConstQualified())), unless(hasType(arrayType())), unless(hasType(referenceType()))), hasType(arrayType(hasElementType(unless(isConstQualified())))), hasType(qualType(isConstQualified(), pointsTo(qualType(unless(isConstQualified()), unless(functionType()))))), hasType(references(qualType(unless(isConstQualified()))))))
'''

location = re.compile(r'^(/[^:]+):(\d+):\d+: note: "root" binds here')
cache = os.environ["CACHE"]
os.makedirs(cache, exist_ok=True)

# The objects clang finds in one file: [[file, line, name, type]], or an error text.
# Kept per preprocessed text: a file whose text and headers did not change is not parsed again.
def parse(unit):
    rel, args = unit
    path = os.path.join(root, rel)
    pre = subprocess.run(["clang++"] + args + ["-E", "-w", path], capture_output=True)
    if pre.returncode != 0:
        return rel, None, pre.stderr.decode(errors="replace")
    key = hashlib.sha256(query.encode() + b"\0" + pre.stdout).hexdigest()
    saved = os.path.join(cache, key)
    if os.path.exists(saved):
        with open(saved) as f:
            return rel, json.load(f), ""
    with tempfile.TemporaryDirectory() as tmp:
        q = os.path.join(tmp, "query")
        with open(q, "w") as f:
            f.write(query)
        with open(os.path.join(tmp, "compile_commands.json"), "w") as f:
            json.dump([{"directory": root, "file": path,
                        "arguments": ["clang++"] + args + ["-fsyntax-only", "-Wno-everything", path]}], f)
        run = subprocess.run(["clang-query", "-p", tmp, "-f", q, path], capture_output=True, text=True, errors="replace")
    text = run.stdout + run.stderr
    if run.returncode != 0 or "error:" in run.stderr:
        return rel, None, "\n".join(l for l in text.splitlines() if "error" in l)[:2000]
    objects, where = [], None
    for line in text.splitlines():
        m = location.match(line)
        if m:
            where = (os.path.relpath(m.group(1), root), int(m.group(2)))
            continue
        if where and line.startswith("VarDecl "):
            head = line.split(" '", 1)
            objects.append([where[0], where[1], head[0].split()[-1], head[1].split("'", 1)[0] if len(head) > 1 else "?"])
            where = None
    with open(saved + ".tmp", "w") as f:
        json.dump(objects, f)
    os.replace(saved + ".tmp", saved)
    return rel, objects, ""

found, broken = {}, []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for rel, objects, error in pool.map(parse, units):
        if objects is None:
            broken.append((rel, error))
            continue
        for file, line, name, kind in objects:
            found.setdefault((file, name), (line, kind))

allowed, bad_entries = {}, []
with open(os.environ["ALLOW"]) as f:
    for number, line in enumerate(f, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        m = re.match(r"^(\S+)\s+(\S+)\s+--\s+(\S.*)$", line)
        if not m:
            bad_entries.append(f"line {number}: '{line}' (an entry is: FILE NAME -- REASON)")
            continue
        allowed[(m.group(1), m.group(2))] = m.group(3)

new = sorted(k for k in found if k not in allowed)
rc = 0
for rel, output in broken:
    print(f"service-state: clang could not parse {rel}:\n{output}", file=sys.stderr)
    rc = 1
for e in bad_entries:
    print(f"service-state: {os.path.basename(os.environ['ALLOW'])} {e}", file=sys.stderr)
    rc = 1
if new:
    print("service-state: state of the process's lifetime outside the program's run object (move it into the part that"
          " owns it, or list it in service-state.allow with the reason it stays process-wide):", file=sys.stderr)
    for rel, name in new:
        line, kind = found[(rel, name)]
        print(f"  {rel}:{line}: {name} ({kind})", file=sys.stderr)
    rc = 1
in_scope = [k for k in allowed if any(k[0].startswith(f + "/") for f in folders)]
for k in sorted(set(in_scope) - set(found)):
    print(f"service-state: allow-list entry {k[0]} {k[1]} matches nothing any more (remove it)")
if rc == 0:
    print(f"service-state: {len(units)} files of {' '.join(folders)} parsed; process-wide state only as listed"
          f" ({len(found)} allowed object(s))")
sys.exit(rc)
PY
exit "$fail"
