#!/usr/bin/env bash
# Builds the media framework with this project's changes and prints the folder
# that holds the result (src/ with the patched headers, build/ with config.h and
# the static archives). Everything it makes lives outside the checkout, keyed by
# a hash of the pin, the patches, the added files, the flags and the compiler,
# so a second run with the same inputs returns at once.
#
#   framework/build.sh            build if needed, print the result folder
#   framework/build.sh --key      print only the cache key
#   framework/build.sh --tree DIR unpack and patch into DIR (no build), for
#                                 refreshing patches (see framework/README.md);
#                                 DIR must be missing, empty or an earlier tree
#
# KX_FRAMEWORK_TARGET names a cross target (targets/<name>.flags, appended to
# configure.flags; CC is then that target's compiler). The target is part of
# the key, so each target has its own cache entry.
#
# Logs go to stderr; stdout carries only the answer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=ffmpeg.lock
source "$here/ffmpeg.lock"

cc=${CC:-cc}
cache_root=${KX_FRAMEWORK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kxplayer/framework}
downloads=$cache_root/downloads
jobs=${KX_JOBS:-$(nproc)}
target=${KX_FRAMEWORK_TARGET:-}
target_flags=
if [ -n "$target" ]; then
    target_flags=$here/targets/$target.flags
    [ -f "$target_flags" ] || { echo "framework: error: no flags for target $target ($target_flags)" >&2; exit 1; }
fi

log() { echo "framework: $*" >&2; }
die() { echo "framework: error: $*" >&2; exit 1; }

series_patches() {
    [ -f "$here/patches/series" ] || return 0
    sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$here/patches/series" | grep -v '^$' || true
}

cache_key() {
    {
        cat "$here/ffmpeg.lock" "$here/configure.flags" "$here/build.sh"
        if [ -n "$target" ]; then echo "target $target"; cat "$target_flags"; fi
        "$cc" --version | head -n 1
        for p in $(series_patches); do echo "patch $p"; cat "$here/patches/$p"; done
        if [ -d "$here/src" ]; then
            (cd "$here/src" && find . -type f | LC_ALL=C sort | while read -r f; do
                echo "file $f"; cat "$f"; done)
        fi
    } | sha256sum | cut -c1-16
}

# apt only fetches source packages with a deb-src entry; derive one from the
# machine's own Debian sources so that no mirror is named here.
ensure_deb_src() {
    if grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ ||
       grep -qs '^deb-src' /etc/apt/sources.list; then
        return 0
    fi
    local src=/etc/apt/sources.list.d/debian.sources
    if [ -f "$src" ]; then
        sed -e 's/^Types: deb$/Types: deb-src/' "$src" > /etc/apt/sources.list.d/kx-deb-src.sources
    elif [ -f /etc/apt/sources.list ]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > /etc/apt/sources.list.d/kx-deb-src.list
    else
        die "no Debian sources file to derive a deb-src entry from"
    fi
    apt-get update -qq >&2
}

verify() {
    local file=$1 want=$2
    [ -f "$downloads/$file" ] || return 1
    [ "$(sha256sum "$downloads/$file" | cut -d' ' -f1)" = "$want" ]
}

# Leaves the path of the .dsc to unpack in $dsc.
fetch_source() {
    mkdir -p "$downloads"
    if verify "$FFMPEG_DSC" "$FFMPEG_DSC_SHA256" && verify "$FFMPEG_ORIG" "$FFMPEG_ORIG_SHA256" &&
       verify "$FFMPEG_DEBIAN" "$FFMPEG_DEBIAN_SHA256"; then
        dsc=$downloads/$FFMPEG_DSC
        return 0
    fi
    ensure_deb_src
    log "fetching $FFMPEG_PACKAGE $FFMPEG_VERSION"
    if (cd "$downloads" && apt-get source -qq --download-only "$FFMPEG_PACKAGE=$FFMPEG_VERSION" >&2 2>/dev/null) ||
       { apt-get update -qq >&2 && (cd "$downloads" && apt-get source -qq --download-only "$FFMPEG_PACKAGE=$FFMPEG_VERSION" >&2); }; then
        verify "$FFMPEG_DSC" "$FFMPEG_DSC_SHA256" || die "$FFMPEG_DSC does not match its digest in ffmpeg.lock"
        verify "$FFMPEG_ORIG" "$FFMPEG_ORIG_SHA256" || die "$FFMPEG_ORIG does not match its digest in ffmpeg.lock"
        verify "$FFMPEG_DEBIAN" "$FFMPEG_DEBIAN_SHA256" || die "$FFMPEG_DEBIAN does not match its digest in ffmpeg.lock"
        dsc=$downloads/$FFMPEG_DSC
        return 0
    fi
    # The pin is gone from the archive: take the served 5.1.x and say so.
    local served
    served=$(apt-cache showsrc "$FFMPEG_PACKAGE" | sed -n 's/^Version: //p' | grep -E '^7:5\.1\.' | head -n 1)
    [ -n "$served" ] || die "neither $FFMPEG_VERSION nor any 5.1.x source of $FFMPEG_PACKAGE is served"
    echo "framework: WARNING: *** pinned $FFMPEG_VERSION is no longer served; building $served instead ***" >&2
    echo "framework: WARNING: *** update ffmpeg.lock once the patches are checked against it ***" >&2
    (cd "$downloads" && apt-get source -qq --download-only "$FFMPEG_PACKAGE=$served" >&2)
    dsc=$(ls -t "$downloads"/ffmpeg_"${served#*:}".dsc | head -n 1)
}

# Unpacks the Debian source (with Debian's own patches), adds our files and
# applies our series into the folder $1.
prepare_tree() {
    local tree=$1
    fetch_source
    rm -rf "$tree"
    mkdir -p "$(dirname "$tree")"
    dpkg-source --no-check -x "$dsc" "$tree" >/dev/null 2>&1 || die "dpkg-source could not unpack $dsc"
    # dpkg-source leaves a copy of the upstream tarball beside the tree.
    rm -f "$(dirname "$tree")"/ffmpeg_*.orig.tar.*
    if [ -d "$here/src" ]; then
        (cd "$here/src" && find . -type f | LC_ALL=C sort) | while read -r f; do
            [ -e "$tree/$f" ] && die "added file $f already exists in the framework source"
            mkdir -p "$tree/$(dirname "$f")"
            cp "$here/src/$f" "$tree/$f"
        done
    fi
    for p in $(series_patches); do
        [ -f "$here/patches/$p" ] || die "series names $p, which is missing"
        patch -d "$tree" -p1 --fuzz=0 --no-backup-if-mismatch --quiet < "$here/patches/$p" >&2 ||
            die "patch $p does not apply cleanly"
    done
}

# Marks a tree made by --tree: only such a folder (or an empty or missing
# one) is ever deleted and made again.
tree_mark=.kxplayer-framework-tree

make_tree() {
    local tree=$1
    if [ -e "$tree" ] && [ ! -f "$tree/$tree_mark" ] &&
       { [ ! -d "$tree" ] || [ -n "$(ls -A "$tree")" ]; }; then
        die "$tree is not empty and was not made by --tree: refusing to replace it"
    fi
    prepare_tree "$tree"
    touch "$tree/$tree_mark"
}

case "${1:-}" in
--key) cache_key; exit 0 ;;
--tree) [ -n "${2:-}" ] || die "--tree needs a folder"; make_tree "$2"; echo "$2"; exit 0 ;;
"") ;;
*) die "unknown argument $1" ;;
esac

key=$(cache_key)
out=$cache_root/$key
if [ -f "$out/.done" ]; then
    echo "$out"
    exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock-$key"
flock 9
if [ -f "$out/.done" ]; then
    echo "$out"
    exit 0
fi

log "building into $out (key $key)"
work=$out.tmp
rm -rf "$work" "$out"
prepare_tree "$work/src"
mkdir -p "$work/build"
mapfile -t flags < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$here/configure.flags" ${target_flags:+"$target_flags"})
(cd "$work/build" && "$work/src/configure" --cc="$cc" "${flags[@]}" > "$work/configure.log" 2>&1) ||
    { tail -n 30 "$work/configure.log" >&2; die "configure failed (log: $work/configure.log)"; }
(cd "$work/build" && make -j"$jobs" > "$work/make.log" 2>&1) ||
    { grep -m 20 -B2 -A6 'error' "$work/make.log" >&2 || tail -n 40 "$work/make.log" >&2; die "build failed (log: $work/make.log)"; }
# The archives hold every object: drop the loose copies to keep the cache small.
find "$work/build" -name '*.o' -delete
find "$work/build" -name '*.d' -delete
mv "$work" "$out"
touch "$out/.done"
log "built $key"
echo "$out"
