#!/usr/bin/env bash
# Fuzzes the server side of the local servers' TLS with raw client bytes for a
# bounded time (TLS_FUZZ_SECONDS, 25 by default) when clang with libFuzzer is
# available; the TLS socket built apart from the g++ tree, the server's
# context and what it calls linked from it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=tls-server-fuzz fuzz_link_libs quon_web quon_service_log quon_common quon_platform
fuzz_build tls-server-fuzz tls-server tls_server_fuzz tests/service/core/web/fuzz/tls_server_fuzz.cpp \
  -Wl,--start-group "${FUZZ_LIBS[@]}" -Wl,--end-group -lfmt -lssl -lcrypto -lpthread
# Seeds: the first flight of a TLS 1.3 and of a TLS 1.2 client, as Python's
# OpenSSL sends them, and a plain HTTP request (no TLS at all).
/usr/bin/python3 - "$FUZZ_CORPUS" <<'PY'
import ssl, sys
for name, version in (("seed-hello13", ssl.TLSVersion.TLSv1_3), ("seed-hello12", ssl.TLSVersion.TLSv1_2)):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = ctx.maximum_version = version
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    open(f"{sys.argv[1]}/{name}", "wb").write(outgoing.read())
PY
printf 'GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:8400\r\n\r\n' >"$FUZZ_CORPUS/seed-plain"
fuzz_run "${TLS_FUZZ_SECONDS:-25}" 65536
