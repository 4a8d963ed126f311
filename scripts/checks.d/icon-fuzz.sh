#!/usr/bin/env bash
# Fuzzes the icon body check (image magic, SVG without script) for a bounded
# time (ICON_FUZZ_SECONDS, 25 by default) when clang with libFuzzer is
# available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build icon-fuzz icon icon_image_fuzz tests/service/cloud/fuzz/icon_image_fuzz.cpp service/cloud/IconImage.cpp
# Seeds: a PNG signature, a plain SVG with a prolog, and one with script.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR' >"$FUZZ_CORPUS/seed-png"
printf '<?xml version="1.0"?>\n<!DOCTYPE svg>\n<svg xmlns="http://www.w3.org/2000/svg"><!-- c --><style><![CDATA[a{}]]></style><rect width="1" fill=\x27red\x27/></svg>' \
  >"$FUZZ_CORPUS/seed-svg"
printf '<svg><a href="java&#x09;script&#58;x" onclick="y"><script>z</script></a></svg>' >"$FUZZ_CORPUS/seed-svg-script"
fuzz_run "${ICON_FUZZ_SECONDS:-25}" 4096
