#!/usr/bin/env bash
# Fuzzes the session gate of the local servers (Host, Origin, Cookie,
# Sec-Fetch-Site, the agent's secret) for a bounded time (GATE_FUZZ_SECONDS, 20
# by default) when clang with libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=gate-fuzz fuzz_link_libs quon_web quon_service_log quon_common quon_platform
fuzz_build gate-fuzz gate gate_fuzz tests/service/core/gate/fuzz/gate_fuzz.cpp \
  service/core/gate/SecurityHeadersMiddleware.cpp service/core/web/Http.cpp \
  -Wl,--start-group "${FUZZ_LIBS[@]}" -Wl,--end-group -lfmt -lssl -lcrypto -lpthread
# Seeds: a page's API request with its cookie among others, a foreign
# Origin, the agent's link with its secret.
printf '8400\ntok3n\n/api/v1/vpn/list\nHost: localhost:8400\nCookie: other=1; QuonSessionID= tok3n ; x=\nSec-Fetch-Site: same-origin\n' \
  >"$FUZZ_CORPUS/seed-cookie"
printf '0\nt\n/index.html\nHost: 127.0.0.1\nOrigin: https://evil.example\nCookie: QuonSessionID=t\n' >"$FUZZ_CORPUS/seed-origin"
printf '443\n\n/api/app/quon/veskvpn/p2p/websocket\nHost: 127.0.0.1\nX-Quon-Peer-Secret: agent-secret\n' >"$FUZZ_CORPUS/seed-agent"
fuzz_run "${GATE_FUZZ_SECONDS:-20}" 1024
