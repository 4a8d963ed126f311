#!/usr/bin/env bash
# Fuzzes the URL splitting of the service (parseUrl, hostOfUrl, query
# parameters) for a bounded time (URL_FUZZ_SECONDS, 25 by default) when clang
# with libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_TO_RUN=${URL_FUZZ_SECONDS:-25}
CXX_FUZZ=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX_FUZZ" ]; then
  echo "url-fuzz: clang++ not found, skipped"
  exit 0
fi
OUT="$BUILD_DIR/fuzz"
mkdir -p "$OUT/url-corpus"
if ! "$CXX_FUZZ" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    tests/service/core/http/fuzz/url_parts_fuzz.cpp service/core/settings/UrlParts.cpp \
    -o "$OUT/url_parts_fuzz" 2>"$OUT/url-build.log"; then
  if grep -q "fuzzer" "$OUT/url-build.log" && grep -qi "cannot find\|no such file" "$OUT/url-build.log"; then
    echo "url-fuzz: libFuzzer runtime missing (libclang-rt-14-dev), skipped"
    exit 0
  fi
  cat "$OUT/url-build.log" >&2
  exit 1
fi
# Seeds: a presigned icon address, an IPv6 literal with a port, a bare query.
printf 'https://icons.example:8443/m/a.png?X-Amz-Date=20250101T000000Z&X-Amz-Expires=600#f' >"$OUT/url-corpus/seed-presigned"
printf 'http://[fe80::1]:80/x?a&b=' >"$OUT/url-corpus/seed-ipv6"
printf 'https://h?X-Amz-Date=1' >"$OUT/url-corpus/seed-query"
echo "url-fuzz: running for ${SECONDS_TO_RUN}s"
"$OUT/url_parts_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=512 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/url-corpus" 2>"$OUT/url-fuzz.log" || {
  tail -40 "$OUT/url-fuzz.log" >&2
  echo "url-fuzz: crash or failure, see $OUT/url-fuzz.log" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$OUT/url-fuzz.log" || true
echo "url-fuzz: no crash"
