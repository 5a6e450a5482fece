#!/usr/bin/env bash
# Configures and builds one flavour: scripts/build.sh <dir> [cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
. "$root/scripts/ccache.sh"
cmake -S "$root" -B "$root/$dir" -G Ninja $ZX_LAUNCHER "$@" >/dev/null
cmake --build "$root/$dir" -j"$(nproc)"
