#!/usr/bin/env bash
# Fuzzes the peer agent's reader of the cloud's answers (HTTP header,
# Content-Length, JSON body, peer list) for a bounded time
# (CLOUD_ANSWER_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is
# available; built apart from the g++ tree, what it calls linked from it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=cloud-answer-fuzz fuzz_link_libs quon_engine quon_ardcommon quon_common quon_platform
fuzz_build cloud-answer-fuzz cloud-answer cloud_answer_fuzz tests/peeragent/engine/cloud_control/fuzz/cloud_answer_fuzz.cpp \
  peeragent/engine/CloudControl.cpp \
  -Wl,--start-group "${FUZZ_LIBS[@]}" -Wl,--end-group -lcjson -levent -levent_openssl -levent_pthreads -lfmt -lssl -lcrypto -lpthread
# Seeds (first byte: the size of the pieces): a vpnConfig answer with two
# devices, the "wait" answer, and a refusal with a status of its own.
body='{"errorCode":0,"message":"success.","result":{"p2pInfo":{"sessionId":"0a1b2c","ipList":[{"priIp":"198.19.1.20","priPort":5000,"natType":6,"publicIpList":[{"pubIp":"192.0.2.2","pubPort":5000}]},{"priIp":"10.0.0.2","priPort":1,"natType":0}]}}}'
printf '\x07HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' "${#body}" "$body" \
  >"$FUZZ_CORPUS/seed-peers"
printf '\x3fHTTP/1.1 200 OK\r\ncontent-length: 43\r\n\r\n{"errorCode":-501004,"message":"wait","x":1}' >"$FUZZ_CORPUS/seed-wait"
printf '\x01HTTP/1.0 503 Busy\r\nContent-Length: 2\r\n\r\n{}' >"$FUZZ_CORPUS/seed-refused"
fuzz_run "${CLOUD_ANSWER_FUZZ_SECONDS:-20}" 4096
