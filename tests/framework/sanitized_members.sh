#!/usr/bin/env bash
# A sanitized tree's libkxffmpeg carries the sanitizer in the framework's own
# code: every source that framework/sanitize.sh lists and the configuration
# builds is an archive member calling the sanitizer, and so is the library.
# Usage: sanitized_members.sh <framework/sanitize.sh> <sanitizers>
#                             <framework folder> <libkxffmpeg.so>
set -u
sanitize=$1 sanitizers=$2 dir=$3 lib=$4
case ",$sanitizers," in
*,thread,*) mark=__tsan_func_entry ;;
*,address,*) mark=__asan_report_ ;;
*) mark=__ubsan_handle_ ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0 checked=0
while read -r f; do
    name=${f%%/*}
    archive=$dir/build/$name/$name.a
    member=$(basename "${f%.c}.o")
    [ -f "$archive" ] && ar t "$archive" | grep -qxF "$member" || continue
    (cd "$scratch" && ar x "$archive" "$member")
    if ! nm -u "$scratch/$member" | grep -q " $mark"; then
        echo "$f: member $member of $name.a makes no $mark call" >&2
        fail=1
    fi
    rm -f "$scratch/$member"
    checked=$((checked + 1))
done < <("$sanitize" --files "$sanitizers")
[ "$checked" -gt 0 ] || { echo "no instrumented source found in $dir" >&2; exit 1; }
nm -D -u "$lib" | grep -q " $mark" || { echo "$lib makes no $mark call" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "ok: $checked sources instrumented"
exit "$fail"
