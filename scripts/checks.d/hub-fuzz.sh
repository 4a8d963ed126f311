#!/usr/bin/env bash
# Fuzzes what the hub reads from WebSocket clients (JSON protocol, array
# framing, STOMP) for a bounded time (HUB_FUZZ_SECONDS, 25 by default) when
# clang with libFuzzer is available; the hub built apart from the g++ tree,
# what it calls linked from it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=hub-fuzz fuzz_link_libs quon_service_core quon_web quon_service_log quon_common quon_platform
fuzz_build hub-fuzz hub hub_message_fuzz tests/service/core/hub/fuzz/hub_message_fuzz.cpp \
  service/core/hub/WebsocketContext.cpp service/core/hub/StompFrame.cpp \
  -Wl,--start-group "${FUZZ_LIBS[@]}" -Wl,--end-group -lfmt -lssl -lcrypto -lsqlite3 -lz -lpthread
# Seeds (records split by 0x1e, the first byte of each says what happens):
# the JSON handshake, a subscription, a "set" and a message on the registered
# topic; a STOMP CONNECT and SUBSCRIBE inside one-string arrays, then a
# publish to it; the agent's link subscribed to a request topic, then a request.
printf '\x00{"method":"connect"}\x1e\x00{"method":"subscribe","topic":"/topic/fuzz"}\x1e\x00{"method":"set","topic":"/topic/fuzz/set","data":"t"}\x1e\x00{"method":"message","topic":"/topic/fuzz","data":{"a":1}}\x1e\x06{"x":"y"}' \
  >"$FUZZ_CORPUS/seed-json"
printf '\x01["CONNECT\\naccept-version:1.2,1.1\\nheart-beat:0,0\\n\\n\\u0000"]\x1e\x01["SUBSCRIBE\\nid:7\\ndestination:/topic/fuzz\\n\\n\\u0000"]\x1e\x06{}\x1e\x01["UNSUBSCRIBE\\nid:7\\n\\n\\u0000"]' \
  >"$FUZZ_CORPUS/seed-stomp"
printf '\x04{"method":"subscribe","topic":"/topic/p2p/vpn/connect"}\x1e\x0fvpn-1\x1e\x04{"method":"message","topic":"/topic/p2p/vpn/connect","requestId":"r","data":{}}' \
  >"$FUZZ_CORPUS/seed-agent"
fuzz_run "${HUB_FUZZ_SECONDS:-25}" 8192
