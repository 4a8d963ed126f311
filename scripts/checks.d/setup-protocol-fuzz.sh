#!/usr/bin/env bash
# Fuzzes the reader of the setup worker's messages (what its pages send) for
# a bounded time (SETUP_PROTOCOL_FUZZ_SECONDS, 20 by default) when clang with
# libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build setup-protocol-fuzz setup-protocol setup_protocol_fuzz tests/setup/common/fuzz/setup_protocol_fuzz.cpp \
  setup/common/SetupProtocol.cpp platform/FileIo.cpp
# Seeds: a whole run's messages, and a line with a bad escape.
printf 'hello\t1\t1033\t96\t0\nfolder\t/opt/a\\tb\t1033\nclosed\t1\t0\ncancel\n' >"$FUZZ_CORPUS/seed-run"
printf 'answer\t1\\\nrestart\t\\x\n' >"$FUZZ_CORPUS/seed-bad"
fuzz_run "${SETUP_PROTOCOL_FUZZ_SECONDS:-20}" 20000
