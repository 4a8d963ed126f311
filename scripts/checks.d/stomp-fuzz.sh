#!/usr/bin/env bash
# Fuzzes the hub's STOMP frame reader and its one-string array framing for a
# bounded time (STOMP_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is
# available; built apart from the g++ tree, the log sink linked from it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=stomp-fuzz fuzz_link_libs quon_service_log quon_common quon_platform
fuzz_build stomp-fuzz stomp stomp_frame_fuzz tests/service/core/hub/fuzz/stomp_frame_fuzz.cpp \
  service/core/hub/StompFrame.cpp "${FUZZ_LIBS[@]}" -lfmt -lssl -lcrypto
# Seeds: a SUBSCRIBE as a browser sends it, a CONNECT with a NUL in its command line, an id.
printf 'SUBSCRIBE\nid:sub-0\ndestination:/topic/vpn/status\n\n\0' >"$FUZZ_CORPUS/seed-subscribe"
printf 'CONNECT\0x\naccept-version:1.2,1.1\nheart-beat:10000,10000\n\nbody\0tail' >"$FUZZ_CORPUS/seed-connect"
printf '  -2147483648' >"$FUZZ_CORPUS/seed-id"
fuzz_run "${STOMP_FUZZ_SECONDS:-20}" 4096
