#!/usr/bin/env bash
# Fuzzes the readers of what a user hands an elevated run (the desktop folder
# of "user-dirs.dirs", the display name) for a bounded time
# (USER_DIRS_FUZZ_SECONDS, 20 by default) when clang with libFuzzer is
# available; built apart from the g++ tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
fuzz_build user-dirs-fuzz user-dirs user_dirs_fuzz tests/platform/fuzz/user_dirs_fuzz.cpp platform/UserDirs.cpp
printf 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_MUSIC_DIR="/srv/music"\n' >"$FUZZ_CORPUS/seed-dirs"
printf 'XDG_DESKTOP_DIR="/etc/../home/u/x"\n' >"$FUZZ_CORPUS/seed-absolute"
printf ':0.1' >"$FUZZ_CORPUS/seed-display"
fuzz_run "${USER_DIRS_FUZZ_SECONDS:-20}" 4096
