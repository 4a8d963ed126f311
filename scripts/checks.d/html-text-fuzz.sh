#!/usr/bin/env bash
# Fuzzes the HTML-to-text reader of the setup pages for a bounded time
# (HTML_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is available;
# built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build html-text-fuzz html html_text_fuzz tests/setup/skin/fuzz/html_text_fuzz.cpp setup/skin/HtmlText.cpp
cp setup/payload/pages/EnglishPrivacy.html "$FUZZ_CORPUS/seed-privacy"
printf '<p>a &amp; b &#233;<script>x</script><!-- c --></p>' >"$FUZZ_CORPUS/seed-small"
fuzz_run "${HTML_FUZZ_SECONDS:-20}" 8192
