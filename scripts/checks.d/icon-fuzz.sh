#!/usr/bin/env bash
# Fuzzes the icon body check (image magic, SVG without script) for a bounded
# time (ICON_FUZZ_SECONDS, 25 by default) when clang with libFuzzer is
# available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
SECONDS_TO_RUN=${ICON_FUZZ_SECONDS:-25}
CXX_FUZZ=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX_FUZZ" ]; then
  echo "icon-fuzz: clang++ not found, skipped"
  exit 0
fi
OUT="$BUILD_DIR/fuzz"
mkdir -p "$OUT/icon-corpus"
if ! "$CXX_FUZZ" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    tests/service/cloud/fuzz/icon_image_fuzz.cpp service/cloud/IconImage.cpp \
    -o "$OUT/icon_image_fuzz" 2>"$OUT/icon-build.log"; then
  if grep -q "fuzzer" "$OUT/icon-build.log" && grep -qi "cannot find\|no such file" "$OUT/icon-build.log"; then
    echo "icon-fuzz: libFuzzer runtime missing (libclang-rt-14-dev), skipped"
    exit 0
  fi
  cat "$OUT/icon-build.log" >&2
  exit 1
fi
# Seeds: a PNG signature, a plain SVG with a prolog, and one with script.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR' >"$OUT/icon-corpus/seed-png"
printf '<?xml version="1.0"?>\n<!DOCTYPE svg>\n<svg xmlns="http://www.w3.org/2000/svg"><!-- c --><style><![CDATA[a{}]]></style><rect width="1" fill=\x27red\x27/></svg>' \
  >"$OUT/icon-corpus/seed-svg"
printf '<svg><a href="java&#x09;script&#58;x" onclick="y"><script>z</script></a></svg>' >"$OUT/icon-corpus/seed-svg-script"
echo "icon-fuzz: running for ${SECONDS_TO_RUN}s"
"$OUT/icon_image_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
  -artifact_prefix="$OUT/" -print_final_stats=1 "$OUT/icon-corpus" 2>"$OUT/icon-fuzz.log" || {
  tail -40 "$OUT/icon-fuzz.log" >&2
  echo "icon-fuzz: crash or failure, see $OUT/icon-fuzz.log" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$OUT/icon-fuzz.log" || true
echo "icon-fuzz: no crash"
