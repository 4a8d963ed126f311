#!/usr/bin/env bash
# Fuzzes the desktop program's reader of the page's window-control messages
# (JSON, a text edge read as a decimal integer) for a bounded time
# (WINDOW_CONTROL_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is
# available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build window-control-fuzz window-control window_control_fuzz tests/shell/fuzz/window_control_fuzz.cpp \
  shell/WindowControl.cpp
# Seeds: a resize with a number, one with a text, a close, and a bare edge text.
printf '{"name":"startResize","args":[8]}' >"$FUZZ_CORPUS/seed-resize"
printf '{"name":"startResize","args":[" +7px"]}' >"$FUZZ_CORPUS/seed-resize-text"
printf '{"name":"close","args":[]}' >"$FUZZ_CORPUS/seed-close"
printf -- '-2147483649' >"$FUZZ_CORPUS/seed-edge"
fuzz_run "${WINDOW_CONTROL_FUZZ_SECONDS:-20}" 256
