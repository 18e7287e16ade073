#!/usr/bin/env bash
# Builds everything (the framework from the Debian source on first use, then
# cached) under AddressSanitizer and UndefinedBehaviorSanitizer, the
# framework's own and patched files included, and runs every test; then
# builds the threaded suites in a second tree under ThreadSanitizer (the
# framework's added files instrumented) and runs them, stopping at the first
# race.
# Usage: scripts/test.sh [extra ctest arguments]
# Extra arguments apply to the first run only and skip the others, as does
# KX_SKIP_TSAN=1; KX_TSAN_BUILD_DIR names the second tree. Last, the 32-bit
# ARM build and its suites under emulation (scripts/test-arm.sh, in
# KX_ARM_BUILD_DIR); KX_SKIP_ARM=1 skips it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/run-ctest.sh"
build=${KX_BUILD_DIR:-$root/build/ci}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=address,undefined

# The ARM stage's framework builds meanwhile, at the lowest priority: it
# takes the time the first two stages leave idle (their tests mostly wait on
# real time), and the ARM configure takes it from the cache, or waits on its
# lock for the rest. It starts once the first configure has fetched the
# framework's source, and does not outlive this script.
arm_framework=
if [ $# -eq 0 ] && [ -z "${KX_SKIP_TSAN:-}" ] && [ -z "${KX_SKIP_ARM:-}" ]; then
    CC=arm-linux-gnueabihf-gcc KX_FRAMEWORK_TARGET=arm-linux-gnueabihf \
        setsid nice -n 19 "$root/framework/build.sh" >/dev/null 2>"$build/framework-arm.log" &
    arm_framework=$!
    trap '[ -z "$arm_framework" ] || kill -- -"$arm_framework" 2>/dev/null || kill "$arm_framework" 2>/dev/null || true' EXIT
fi

cmake --build "$build" -j "$(nproc)"
# The leak checker of this compiler's runtime, following __tls_get_addr,
# can record a dynamic TLS block of the main thread of a GL test as a range
# of gigabytes from near zero and crash at exit (in some process layouts
# only): it does not follow that call. Leaks are still looked for in every
# test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_ctest "$build" --timeout 600 "$@"

if [ $# -gt 0 ] || [ -n "${KX_SKIP_TSAN:-}" ]; then
    exit 0
fi
# The suites whose cases run engine and IO threads against each other (the
# end-to-end ones in kxplay, a process of its own), and that of the
# framework's added files (application events and the DNS cache from many
# threads). Of the framework only the added files are instrumented
# (framework/sanitize.sh); the rest of it and the Java VM are not, and
# tests/tsan.supp says what of them is not reported.
tsan_build=${KX_TSAN_BUILD_DIR:-$build-tsan}
tsan_suites=(test_session test_read test_props test_decoder test_transport test_audio test_video test_engine_spine test_io_threads test_snapshot test_aout_opensles test_io_manager_play test_amediacodec
             test_vout_android_threads test_io_cache test_aout_audiotrack
             test_platform test_platform_outputs test_platform_aout_conformance test_egl test_overlay
             test_e2e test_e2e_corrupt test_e2e_rtsp test_e2e_servers test_e2e_hls
             test_amc_node binding_java
             test_framework)
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=thread \
    -DKX_TEST_MEDIA_DIR="$build/media"
cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_suites[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$root/tests/tsan.supp}
run_ctest "$tsan_build" --timeout 600 -L "$(suites_label_regex "${tsan_suites[@]}")"

# The 32-bit ARM build, its suites run under qemu-arm, on the same media.
if [ -z "${KX_SKIP_ARM:-}" ]; then
    KX_ARM_BUILD_DIR=${KX_ARM_BUILD_DIR:-$build-arm} KX_TEST_MEDIA_DIR="$build/media" \
        bash "$root/scripts/test-arm.sh"
    # Done by now: the ARM configure waited for it.
    [ -z "$arm_framework" ] || wait "$arm_framework" || true
    arm_framework=
fi
