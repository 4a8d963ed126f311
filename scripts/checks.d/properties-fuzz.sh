#!/usr/bin/env bash
# Fuzzes the key=value settings reader (text, file, settings object) for a
# bounded time (PROPERTIES_FUZZ_SECONDS, 15 by default) when clang with
# libFuzzer is available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=properties-fuzz fuzz_link_libs quon_platform
fuzz_build properties-fuzz properties properties_fuzz tests/common/properties/fuzz/properties_fuzz.cpp \
  common/Properties.cpp "${FUZZ_LIBS[@]}" -lssl -lcrypto -lpthread
cp service/core/settings/QuonService.properties "$FUZZ_CORPUS/seed-shipped"
printf 'a=b=c\r\r\n=x\nno equals\na=again\r\n\0k=v' >"$FUZZ_CORPUS/seed-edges"
fuzz_run "${PROPERTIES_FUZZ_SECONDS:-15}" 8192
