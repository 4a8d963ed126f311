# Sourced by run.sh and test.sh: sets JOBS, the number of parallel build jobs.
# JOBS from the environment wins; otherwise what the memory available now
# allows (a compiler job of the tests takes up to about 2.5 GB), at most one
# per processor and at least 1.
if [ -n "${JOBS:-}" ]; then
  [[ "$JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "${0##*/}: JOBS must be a positive number, got '$JOBS'" >&2; exit 2; }
else
  _kb=$(awk '/^MemAvailable:/ {print $2; exit}' /proc/meminfo 2>/dev/null || true)
  [ -n "$_kb" ] || _kb=$(awk '/^MemTotal:/ {print $2; exit}' /proc/meminfo 2>/dev/null || true)
  JOBS=$(( ${_kb:-0} / 2621440 ))
  _cpus=$(nproc 2>/dev/null || echo 1)
  [ "$JOBS" -le "$_cpus" ] || JOBS=$_cpus
  [ "$JOBS" -ge 1 ] || JOBS=1
  unset _kb _cpus
fi
