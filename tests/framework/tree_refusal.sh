#!/usr/bin/env bash
# framework/build.sh --tree refuses a non-empty folder that it did not make,
# and leaves it as it was. Usage: tree_refusal.sh <framework/build.sh> <scratch>
set -u
build=$1
dir=$2/foreign
rm -rf "$dir" && mkdir -p "$dir" && echo keep > "$dir/precious"
if "$build" --tree "$dir" >/dev/null 2>"$2/tree_refusal.err"; then
    echo "build.sh --tree replaced a foreign folder" >&2
    exit 1
fi
grep -q "refusing" "$2/tree_refusal.err" || { cat "$2/tree_refusal.err" >&2; exit 1; }
[ "$(cat "$dir/precious")" = keep ] || { echo "the foreign folder was touched" >&2; exit 1; }
file=$2/plainfile
echo keep > "$file"
if "$build" --tree "$file" >/dev/null 2>&1; then
    echo "build.sh --tree replaced a plain file" >&2
    exit 1
fi
[ "$(cat "$file")" = keep ] || exit 1
echo ok
