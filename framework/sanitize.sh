#!/usr/bin/env bash
# Builds a sanitizer variant of the framework over its plain build and prints
# the variant's folder, laid out as build.sh's (src/ with the patched
# headers, build/ with config.h and the static archives).
#
#   framework/sanitize.sh SANITIZERS          build if needed, print the folder
#   framework/sanitize.sh --key SANITIZERS    print only the variant's key
#   framework/sanitize.sh --files SANITIZERS  list the sources it instruments
#
# SANITIZERS is the list given to -fsanitize= ("address,undefined", "thread").
# Only the project's own code is rebuilt with them: the files of src/ and,
# except under "thread", every C file that a patch of the series touches (so
# a new patch is covered as soon as it is listed). Those objects are compiled
# with the plain build's own commands and flags plus the sanitizer's, and
# replace their plain copies in a copy of the plain archives; the rest of the
# framework stays as the plain build made it. Under "thread" the patched
# stock files stay plain: their threads hand memory over through atomics
# the sanitizer cannot see in the uninstrumented code around them.
#
# The key hashes the plain build's key (so every input of build.sh), the
# sanitizers and this script. CC, KX_FRAMEWORK_CACHE and KX_JOBS work as for
# build.sh; logs go to stderr, stdout carries only the answer.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache_root=${KX_FRAMEWORK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kxplayer/framework}
jobs=${KX_JOBS:-$(nproc)}

log() { echo "framework: $*" >&2; }
die() { echo "framework: error: $*" >&2; exit 1; }

mode=build
case "${1:-}" in
--key) mode=key; shift ;;
--files) mode=files; shift ;;
esac
sanitizers=${1:-}
[ $# -eq 1 ] || die "usage: sanitize.sh [--key|--files] SANITIZERS"
[[ $sanitizers =~ ^[a-z]+(,[a-z]+)*$ ]] || die "sanitizer list '$sanitizers' is not of the form address,undefined"
[ -z "${KX_FRAMEWORK_TARGET:-}" ] || die "sanitizer variants are built for the host only"

# The flags the project's own code gets for the same list (CMakeLists.txt),
# with debug information for the reports' file and line.
sanitize_flags="-fsanitize=$sanitizers -fno-omit-frame-pointer -g"
case ",$sanitizers," in
*,undefined,*) sanitize_flags+=" -fno-sanitize-recover=undefined" ;;
esac
case ",$sanitizers," in
*,thread,*) scope=added ;;
*) scope=added+patched ;;
esac

series_patches() {
    [ -f "$here/patches/series" ] || return 0
    sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$here/patches/series" | grep -v '^$' || true
}

# The C sources to instrument, as paths in the framework tree.
sources() {
    {
        if [ -d "$here/src" ]; then
            (cd "$here/src" && find . -type f -name '*.c' | sed 's|^\./||')
        fi
        if [ "$scope" = added+patched ]; then
            for p in $(series_patches); do
                # Patches apply with -p1: drop the first part of each path.
                sed -n 's|^+++ \([^[:space:]]*\).*|\1|p' "$here/patches/$p" |
                    grep -v '^/dev/null$' | sed 's|^[^/]*/||'
            done
        fi
    } | grep '\.c$' | LC_ALL=C sort -u
}

variant_key() {
    {
        echo "plain $("$here/build.sh" --key)"
        echo "sanitizers $sanitizers"
        echo "flags $sanitize_flags"
        cat "$here/sanitize.sh"
    } | sha256sum | cut -c1-16
}

case $mode in
key) variant_key; exit 0 ;;
files) sources; exit 0 ;;
esac

# The plain build first (at once when cached): the variant's headers and
# every object it does not rebuild come from there.
plain=$("$here/build.sh")
key=$(variant_key)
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

log "building the $sanitizers variant into $out (key $key, over $(basename "$plain"))"
work=$out.tmp
rm -rf "$work" "$out"
mkdir -p "$work"
cp -a "$plain/build" "$work/build"
# The plain build was configured in its temporary folder: point its make at
# the patched tree where the cache keeps it.
echo "include $plain/src/Makefile" > "$work/build/Makefile"
ln -sfn "$plain/src" "$work/build/src"
ln -sfn "$plain/src" "$work/src"

# Each source's object replaces the archive member of the same name; a
# source the configuration leaves out of the build has no member and is
# skipped, and a name two members share is refused.
objects=()
declare -A members_of
while read -r f; do
    lib=${f%%/*}
    archive=$work/build/$lib/$lib.a
    member=$(basename "${f%.c}.o")
    [ -f "$archive" ] || { log "$f: no archive $lib/$lib.a, left out"; continue; }
    n=$(ar t "$archive" | grep -cxF "$member" || true)
    case $n in
    0) log "$f: not part of this configuration, left out"; continue ;;
    1) ;;
    *) die "$f: $lib/$lib.a holds $n members named $member; cannot replace one" ;;
    esac
    objects+=("${f%.c}.o")
    members_of[$archive]+=" ${f%.c}.o"
done < <(sources)
[ ${#objects[@]} -gt 0 ] || die "no source to instrument"

(cd "$work/build" && make -j"$jobs" SRC_PATH="$plain/src" ECFLAGS="$sanitize_flags" "${objects[@]}" \
    > "$work/make.log" 2>&1) ||
    { grep -m 20 -B2 -A6 'error' "$work/make.log" >&2 || tail -n 40 "$work/make.log" >&2; die "variant build failed (log: $work/make.log)"; }
for archive in "${!members_of[@]}"; do
    # shellcheck disable=SC2086
    (cd "$work/build" && ar rD "$archive" ${members_of[$archive]}) || die "could not update $archive"
done
find "$work/build" -name '*.o' -delete
find "$work/build" -name '*.d' -delete
printf '%s\n' "${objects[@]}" > "$work/instrumented"
mv "$work" "$out"
touch "$out/.done"
log "built $key (${#objects[@]} files with -fsanitize=$sanitizers)"
echo "$out"
