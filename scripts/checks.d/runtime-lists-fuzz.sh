#!/usr/bin/env bash
# Fuzzes the readers of the installer's runtime step (its package and item
# lists, dpkg-query's, ldconfig's and apt's output) for a bounded time
# (RUNTIME_LISTS_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is
# available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build runtime-lists-fuzz runtime-lists runtime_lists_fuzz tests/setup/payload/fuzz/runtime_lists_fuzz.cpp \
  setup/install/RuntimeLists.cpp
printf 'libfoo1\nlibbar2 libbar.so.2\n' >"$FUZZ_CORPUS/seed-lists"
printf 'libfoo1:amd64 installed\nlibbar2 1.0-1+deb12u1\n' >"$FUZZ_CORPUS/seed-dpkg"
printf '\tlibc.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libc.so.6\n' >"$FUZZ_CORPUS/seed-ldconfig"
printf 'dlstatus:libfoo1:amd64:50:Retrieving file 1 of 2\n' >"$FUZZ_CORPUS/seed-apt"
printf 'Get:1 file: ./ libfoo1 1.0\npmstatus:dpkg-exec:0.0000:Running dpkg\n' >"$FUZZ_CORPUS/seed-apt-dpkg"
fuzz_run "${RUNTIME_LISTS_FUZZ_SECONDS:-20}" 4096
