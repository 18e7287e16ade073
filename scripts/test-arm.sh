#!/usr/bin/env bash
# Cross-builds the three libraries a device loads and the emulated test
# suites for 32-bit ARM (cmake/arm-linux-gnueabihf.cmake; the framework for
# that target is cached under its own key), checks each library (an ELF32
# ARM shared object, every symbol it needs defined by a library it needs)
# and runs the suites under qemu-arm through CTest.
# Usage: scripts/test-arm.sh [extra ctest arguments]
# KX_ARM_BUILD_DIR names the tree (build/ci-arm by default), KX_TEST_MEDIA_DIR
# a folder of generated media to share with another tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KX_ARM_BUILD_DIR:-$root/build/ci-arm}
. "$root/scripts/run-ctest.sh"

bash "$root/scripts/install-deps.sh"
media_arg=()
if [ -n "${KX_TEST_MEDIA_DIR:-}" ]; then
    media_arg=(-DKX_TEST_MEDIA_DIR="$KX_TEST_MEDIA_DIR")
fi
# The suites run at the device's word size: those that need no JVM, GL or
# sound card. Only they (and what they link) are built.
arm_suites=(test_platform test_platform_speed test_platform_outputs test_platform_aout_conformance
            test_framework test_tcp test_framework_hls test_probe test_framework_segments test_framework_hls_hooks
            test_mov_fragments test_key_seek test_http test_session test_engine_spine test_read test_overlay test_props
            test_transport test_amediacodec test_aout_opensles
            test_io_threads test_io test_io_register test_io_hooks test_io_manager test_io_manager_play test_io_cache
            test_network test_java_refs test_amc_codec_data)
# The three libraries a device loads, linked as a device links them.
device_libraries=(kxffmpeg kxsdl kxplayer)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" "${media_arg[@]}"
cmake --build "$build" -j "$(nproc)" --target "${device_libraries[@]}" "${arm_suites[@]}"

# The ARM library a device would load for the name a library needs: the
# first 32-bit ARM file of that name on the library's run path, in the tree
# (the stand-ins of the platform's libraries) or among the target's
# multiarch and cross-toolchain libraries.
find_arm_library() {
    local name=$1 runpath=$2 dir
    local IFS=:
    for dir in $runpath "$build" "$build/standins" /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf \
               /usr/arm-linux-gnueabihf/lib /lib; do
        if [ -f "$dir/$name" ] && arm-linux-gnueabihf-readelf -h "$dir/$name" 2>/dev/null |
                grep -q 'Machine:[[:space:]]*ARM$'; then
            echo "$dir/$name"
            return 0
        fi
    done
    return 1
}

# The dynamic symbols of a library by name (versions cut): with "defined",
# those it defines; else those it needs and must find (weak ones aside).
dynamic_symbols() {
    arm-linux-gnueabihf-readelf --dyn-syms -W "$2" | awk -v want="$1" '
        NF >= 8 && $1 ~ /^[0-9]+:$/ {
            name = $8; sub(/@.*/, "", name)
            if (name == "") next
            if (want == "defined" ? $7 != "UND" : $7 == "UND" && $5 != "WEAK") print name
        }' | sort -u
}

# Each library: an ELF32 ARM (EABI5, hard-float) shared object, linked with
# -Wl,--no-undefined, every symbol it needs defined by one of the libraries
# it names as needed (the system's own, here the target's, or the stand-ins
# of the platform's; and the other two of the three).
check_device_library() {
    local lib=$1 file=$build/lib$1.so header runpath needed path missing count
    header=$(arm-linux-gnueabihf-readelf -h "$file") || return 1
    for want in 'Class:[[:space:]]*ELF32$' 'Type:[[:space:]]*DYN ' 'Machine:[[:space:]]*ARM$' \
                'Flags:.*Version5 EABI, hard-float ABI'; do
        if ! grep -q "$want" <<<"$header"; then
            echo "test-arm: lib$lib.so is not an ELF32 ARM EABI5 hard-float shared object:" >&2
            echo "$header" >&2
            return 1
        fi
    done
    if ! ninja -C "$build" -t commands "lib$lib.so" | tail -n 1 | grep -q -- '-Wl,--no-undefined'; then
        echo "test-arm: lib$lib.so is not linked with -Wl,--no-undefined" >&2
        return 1
    fi
    runpath=$(arm-linux-gnueabihf-readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    needed=$(arm-linux-gnueabihf-readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    local defined
    defined=$(mktemp)
    for name in $needed; do
        if ! path=$(find_arm_library "$name" "$runpath"); then
            echo "test-arm: lib$lib.so needs $name, which is nowhere among the ARM libraries" >&2
            rm -f "$defined"
            return 1
        fi
        dynamic_symbols defined "$path" >>"$defined"
    done
    sort -u -o "$defined" "$defined"
    count=$(dynamic_symbols needs "$file" | wc -l)
    missing=$(dynamic_symbols needs "$file" | comm -23 - "$defined")
    rm -f "$defined"
    if [ -n "$missing" ]; then
        echo "test-arm: lib$lib.so needs symbols that none of its libraries defines:" $missing >&2
        return 1
    fi
    echo "test-arm: lib$lib.so: ELF32 ARM EABI5 hard-float shared object, linked with -Wl,--no-undefined;" \
         "its $count undefined symbols are each defined by a library it needs:" $needed
}
for lib in "${device_libraries[@]}"; do
    check_device_library "$lib"
done

run_ctest "$build" -L "$(suites_label_regex "${arm_suites[@]}")" "$@"
