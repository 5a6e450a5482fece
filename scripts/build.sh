#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh <dir> [cmake args...]
# Nothing in CI reads debug information beyond a sanitizer report's
# file:line, so a sanitizer build carries line tables only and any other
# build none; a -DZX_DEBUG_INFO among the arguments wins. Every flavour
# compiles each target's sources in batches (ZX_UNITY, cmake/unity.cmake),
# which makes a build from scratch shorter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
debug_info=none
for a in "$@"; do
  case $a in -DZX_SANITIZE=?*) debug_info=lines ;; esac
done
. "$root/scripts/ccache.sh"
cmake -S "$root" -B "$root/$dir" -G Ninja $ZX_LAUNCHER -DZX_DEBUG_INFO=$debug_info -DZX_UNITY=ON "$@" >/dev/null
cmake --build "$root/$dir" -j"$(nproc)"
