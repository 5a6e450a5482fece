#!/usr/bin/env bash
# Runs one test with a machine root of its own: ZX8_MACHINE names a fresh,
# empty folder and XDG_STATE_HOME another beside it (where the default root
# would lie), so that no test reaches the user's machine. Both go when the
# test ends.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/zx-test.XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
export ZX8_MACHINE="$dir/machine" XDG_STATE_HOME="$dir/state"
mkdir -p "$ZX8_MACHINE" "$XDG_STATE_HOME"
"$@"
