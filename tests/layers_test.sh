#!/usr/bin/env bash
# scripts/layers catches what it must: on a scratch copy of src/, each planted
# include that goes up the folders' stack makes it exit 1 and name the file;
# the untouched copy passes. Needs no root.
#   tests/layers_test.sh [REPOSITORY]   (default: the one holding this file)
set -euo pipefail
repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
layers=$repo/scripts/layers
scratch=$(mktemp -d "${TMPDIR:-/tmp}/layers-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

fresh_copy() {
    rm -rf "$scratch/src"
    cp -R "$repo/src" "$scratch/src"
}

fresh_copy
out=$("$layers" "$scratch" 2>&1) || fail "the untouched copy is refused: $out"

# Each row: the file and the include planted in it.
PLANTS=(
    "src/client/cli/options.cpp|client/requests/requests.h"     # a lower folder includes a higher one
    "src/client/store/config.cpp|client/gateway/devicelist.h"   # the same, one folder up
    "src/utils/log.cpp|client/store/paths.h"                    # the support library includes the client
    "src/client/modules/https_module.cpp|utils/log.h"           # a module includes a non-module header
)
for plant in "${PLANTS[@]}"; do
    file=${plant%%|*} target=${plant#*|}
    fresh_copy
    echo "#include \"$target\"" >>"$scratch/$file"
    status=0
    out=$("$layers" "$scratch" 2>&1) || status=$?
    [ "$status" = 1 ] || fail "$file including $target: exit status $status, not 1: $out"
    grep -qF "$file includes $target" <<<"$out" || fail "$file including $target is not named: $out"
done

[ "$failed" = 0 ] && echo "layers_test: the untouched copy passes, ${#PLANTS[@]} planted includes caught"
exit "$failed"
