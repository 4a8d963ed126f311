#!/usr/bin/env bash
# Fuzzes the HTML-to-text reader of the setup pages for a bounded time
# (HTML_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is available;
# built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_TO_RUN=${HTML_FUZZ_SECONDS:-20}
CXX_FUZZ=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX_FUZZ" ]; then
  echo "html-text-fuzz: clang++ not found, skipped"
  exit 0
fi
OUT="$BUILD_DIR/fuzz"
mkdir -p "$OUT/html-corpus"
if ! "$CXX_FUZZ" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    tests/setup/skin/fuzz/html_text_fuzz.cpp setup/skin/ArdHtmlText.cpp \
    -o "$OUT/html_text_fuzz" 2>"$OUT/html-build.log"; then
  if grep -q "fuzzer" "$OUT/html-build.log" && grep -qi "cannot find\|no such file" "$OUT/html-build.log"; then
    echo "html-text-fuzz: libFuzzer runtime missing (libclang-rt-14-dev), skipped"
    exit 0
  fi
  cat "$OUT/html-build.log" >&2
  exit 1
fi
cp setup/payload/pages/EnglishPrivacy.html "$OUT/html-corpus/seed-privacy"
printf '<p>a &amp; b &#233;<script>x</script><!-- c --></p>' >"$OUT/html-corpus/seed-small"
echo "html-text-fuzz: running for ${SECONDS_TO_RUN}s"
"$OUT/html_text_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/html-corpus" 2>"$OUT/html-fuzz.log" || {
  tail -40 "$OUT/html-fuzz.log" >&2
  echo "html-text-fuzz: crash or failure, see $OUT/html-fuzz.log" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$OUT/html-fuzz.log" || true
echo "html-text-fuzz: no crash"
