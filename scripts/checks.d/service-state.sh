#!/usr/bin/env bash
# The service's parts are built and owned by its runtime (service/app): no
# process-wide instance and no mutable state at namespace scope under service/.
# Fails on
#   (a) a singleton accessor (`static T& instance()` / `getInstance()`),
#   (b) a use of common's process-wide instances outside the runtime,
#   (c) a mutable variable declared `extern` in a header, or a `g_` global,
# except for the log sink (service/core/log), which is process-wide like stderr.
#   SERVICE_DIR=path   the tree to walk (default: service/ of this checkout)
set -euo pipefail
cd "$(dirname "$0")/../.."
SERVICE_DIR=${SERVICE_DIR:-service}
fail=0
report() {
  if [ -n "$2" ]; then
    echo "service-state: $1:" >&2
    echo "$2" >&2
    fail=1
  fi
}
report "singleton accessors" \
  "$(grep -rnE 'static[[:space:]]+[A-Za-z_:<>]+[[:space:]]*&[[:space:]]*(getInstance|instance)[[:space:]]*\(' "$SERVICE_DIR" || true)"
report "process-wide instances used outside the runtime" \
  "$(grep -rnE '(ProgramSettings::instance|LanguageConfig::getInstance)\(' "$SERVICE_DIR" | grep -v "^$SERVICE_DIR/app/ServiceRuntime.cpp:" || true)"
report "mutable globals" \
  "$(grep -rnE '^extern[[:space:]]|^[^/#]*[[:space:]*&]g_[A-Za-z]+[[:space:]]*(\{|=|;|\[)' "$SERVICE_DIR" --include=*.h --include=*.cpp |
     grep -vE ':[[:space:]]*(extern[[:space:]]+)?(inline[[:space:]]+)?(const|constexpr)[[:space:]]' |
     grep -v "^$SERVICE_DIR/core/log/" || true)"
if [ "$fail" -ne 0 ]; then exit 1; fi
echo "service-state: no singleton and no mutable global under $SERVICE_DIR (the log sink apart)"
