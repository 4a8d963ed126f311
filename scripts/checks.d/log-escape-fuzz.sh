#!/usr/bin/env bash
# Fuzzes the escaping and cutting of log lines (escapeAndCut, logCut) for a
# bounded time (LOG_ESCAPE_FUZZ_SECONDS, 25 by default) when clang with
# libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build log-escape-fuzz log-escape log_escape_fuzz tests/service/core/log/fuzz/log_escape_fuzz.cpp service/core/log/Logging.cpp \
  platform/LogText.cpp
# Seeds: a limit of 40 with a line break and a cut UTF-8 character; one of 8 with control bytes.
printf '\x00\x28a line\r\nwith \xe2\x82\xac and \xf0\x9f\x98\x80 and more text after the cut' >"$FUZZ_CORPUS/seed-utf8"
printf '\x00\x08\x01\x02\x7f\t\x1b[31m' >"$FUZZ_CORPUS/seed-controls"
fuzz_run "${LOG_ESCAPE_FUZZ_SECONDS:-25}" 4096
