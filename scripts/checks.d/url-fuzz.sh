#!/usr/bin/env bash
# Fuzzes the URL splitting of the service (parseUrl, hostOfUrl, query
# parameters) for a bounded time (URL_FUZZ_SECONDS, 25 by default) when clang
# with libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build url-fuzz url url_parts_fuzz tests/service/core/http/fuzz/url_parts_fuzz.cpp service/core/settings/UrlParts.cpp
# Seeds: a presigned icon address, an IPv6 literal with a port, a bare query.
printf 'https://icons.example:8443/m/a.png?X-Amz-Date=20250101T000000Z&X-Amz-Expires=600#f' >"$FUZZ_CORPUS/seed-presigned"
printf 'http://[fe80::1]:80/x?a&b=' >"$FUZZ_CORPUS/seed-ipv6"
printf 'https://h?X-Amz-Date=1' >"$FUZZ_CORPUS/seed-query"
fuzz_run "${URL_FUZZ_SECONDS:-25}" 512
