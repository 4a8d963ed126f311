#!/usr/bin/env bash
# Fuzzes the STUN message reader for a bounded time (STUN_FUZZ_SECONDS, 25 by
# default) when clang with libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build stun-fuzz stun stun_message_fuzz tests/peeragent/stun/fuzz/stun_message_fuzz.cpp peeragent/engine/StunMessage.cpp peeragent/engine/Random.cpp
# Seeds: a binding request and a full binding answer.
printf '\x00\x01\x00\x08\x01AAAAAAAAAAAAAAA\x00\x03\x00\x04\x00\x00\x00\x00' >"$FUZZ_CORPUS/seed-request"
printf '\x01\x01\x00\x24\x01BBBBBBBBBBBBBBB\x00\x01\x00\x08\x00\x01\x9c\xbb\xcb\x00\x71\x07\x00\x04\x00\x08\x00\x01\x0d\x96\xcb\x00\x71\x64\x00\x05\x00\x08\x00\x01\x0d\x97\xcb\x00\x71\x65' \
  >"$FUZZ_CORPUS/seed-answer"
fuzz_run "${STUN_FUZZ_SECONDS:-25}" 2048
