#!/usr/bin/env bash
# Compiler memory of the test files: compiles every translation unit under
# tests/ with the flags of $BUILD_DIR/compile_commands.json (a real compile,
# object to /dev/null), each under /usr/bin/time, prints the ten heaviest and
# fails when one needs more than the limit (1 GB by default). Slow (minutes),
# so it runs only when asked:
#   QUON_COMPILE_MEMORY=1 ./scripts/test.sh                 with the whole suite
#   QUON_COMPILE_MEMORY=1 bash scripts/checks.d/test-compile-memory.sh
#   COMPILE_MEMORY_LIMIT_MB=N   the limit in MB (1000 = 1 GB)
#   COMPILE_MEMORY_FILTER=re    only files whose path matches the regular expression
#   JOBS=N                      compilers at once (default 2)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "${QUON_COMPILE_MEMORY:-0}" != "1" ]; then
  echo "test-compile-memory: skipped (QUON_COMPILE_MEMORY=1 runs it)"
  exit 0
fi
BUILD_DIR=${BUILD_DIR:-build}
DB="$BUILD_DIR/compile_commands.json"
if [ ! -f "$DB" ]; then
  echo "test-compile-memory: $DB not found (configure the build first)" >&2
  exit 1
fi
if [ ! -x /usr/bin/time ]; then
  echo "test-compile-memory: /usr/bin/time not found (package time)" >&2
  exit 1
fi
DB="$DB" LIMIT_MB="${COMPILE_MEMORY_LIMIT_MB:-1000}" FILTER="${COMPILE_MEMORY_FILTER:-}" \
JOBS="${JOBS:-2}" SOURCE_DIR="$PWD" python3 - <<'PY'
import concurrent.futures, json, os, re, shlex, subprocess, sys, tempfile

source_dir = os.path.realpath(os.environ["SOURCE_DIR"])
tests_dir = os.path.join(source_dir, "tests") + os.sep
limit_kb = int(os.environ["LIMIT_MB"]) * 1000
jobs = max(1, int(os.environ["JOBS"]))
pattern = re.compile(os.environ["FILTER"]) if os.environ["FILTER"] else None

def command_for(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True  # the object and dependency files of the build stay untouched
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-o", os.devnull]

units, seen = [], set()
with open(os.environ["DB"]) as f:
    for entry in json.load(f):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if not path.startswith(tests_dir) or path in seen:
            continue
        if pattern and not pattern.search(path):
            continue
        seen.add(path)
        units.append((os.path.relpath(path, source_dir), entry["directory"], command_for(entry)))
if not units:
    print("test-compile-memory: no test file in the compile database", file=sys.stderr)
    sys.exit(1)

def measure(unit):
    rel, directory, cmd = unit
    with tempfile.NamedTemporaryFile("r") as peak:
        run = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name] + cmd, cwd=directory,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        text = peak.read().strip().splitlines()
    kb = int(text[-1]) if text and text[-1].isdigit() else -1
    return rel, kb, run.returncode, run.stderr

print(f"test-compile-memory: {len(units)} test files, {jobs} at a time, limit {limit_kb // 1000} MB", flush=True)
results, failed = [], []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for done in concurrent.futures.as_completed([pool.submit(measure, u) for u in units]):
        rel, kb, rc, err = done.result()
        results.append((kb, rel))
        print(f"  [{len(results)}/{len(units)}] {kb / 1000:6.0f} MB  {rel}", flush=True)
        if rc != 0:
            failed.append((rel, err))
results.sort(reverse=True)
print("test-compile-memory: the heaviest ten (peak resident memory of the compiler)")
for kb, rel in results[:10]:
    print(f"  {kb / 1000:8.0f} MB  {rel}")
over = [(kb, rel) for kb, rel in results if kb > limit_kb]
for rel, err in failed:
    print(f"test-compile-memory: {rel} does not compile:\n{err[-2000:]}", file=sys.stderr)
for kb, rel in over:
    print(f"test-compile-memory: {rel} needs {kb / 1000:.0f} MB, over {limit_kb // 1000} MB", file=sys.stderr)
sys.exit(1 if over or failed else 0)
PY
