#!/usr/bin/env bash
# Fuzzes the cloud HTTP client's reading of answers (status line, headers,
# chunked, sized and close-ended bodies, gzip and deflate) for a bounded time
# (HTTP_FUZZ_SECONDS, 25 by default) when clang with libFuzzer is available;
# built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build http-answer-fuzz http-answer http_answer_fuzz tests/service/core/http/fuzz/http_answer_fuzz.cpp \
  service/core/http/HttpClient.cpp -lssl -lcrypto -lz -lpthread
# Seeds (a mode byte, then the answer): sized, chunked and gzip, ended by the close.
printf '\000HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello' >"$FUZZ_CORPUS/seed-sized"
printf '\001HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n' >"$FUZZ_CORPUS/seed-chunked"
/usr/bin/python3 - "$FUZZ_CORPUS" <<'PY'
import gzip, sys, zlib
body = gzip.compress(b"compressed " * 40)
open(f"{sys.argv[1]}/seed-gzip", "wb").write(
    b"\x00HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
open(f"{sys.argv[1]}/seed-deflate-close", "wb").write(
    b"\x01HTTP/1.0 302 Found\r\nLocation: /y\r\nContent-Encoding: deflate\r\n\r\n" + zlib.compress(b"moved " * 30))
PY
fuzz_run "${HTTP_FUZZ_SECONDS:-25}" 8192
