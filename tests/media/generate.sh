#!/usr/bin/env bash
# generate.sh LIST OUTDIR: makes every file named in LIST with Debian's ffmpeg.
# A line is "<file name> <ffmpeg arguments>"; a file is made again only when
# its line changes. Files are made in parallel.
set -euo pipefail
list=$1
out=$2
mkdir -p "$out"

make_one() {
    local out=$1 line=$2
    local name=${line%% *}
    local args=${line#* }
    local stamp="$out/.$name.line"
    if [ -f "$out/$name" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$line" ]; then
        return 0
    fi
    rm -f "$out/$name" "$stamp"
    # shellcheck disable=SC2086
    if ! (cd "$out" && eval ffmpeg -nostdin -hide_banner -loglevel error -y $args "./.tmp.$name") ; then
        echo "media: could not make $name" >&2
        rm -f "$out/.tmp.$name"
        return 1
    fi
    mv "$out/.tmp.$name" "$out/$name"
    printf '%s' "$line" > "$stamp"
    echo "media: made $name"
}
export -f make_one

grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$list" |
    tr '\n' '\0' | xargs -0 -P "$(nproc)" -I{} bash -c 'make_one "$0" "$1"' "$out" {}
