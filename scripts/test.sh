#!/usr/bin/env bash
# Builds everything (the framework from the Debian source on first use, then
# cached) under AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; then builds the threaded suites in a second tree under
# ThreadSanitizer and runs them, stopping at the first race.
# Usage: scripts/test.sh [extra ctest arguments]
# Extra arguments apply to the first run only and skip the second, as does
# KX_SKIP_TSAN=1; KX_TSAN_BUILD_DIR names the second tree. Last, the 32-bit
# ARM build and its suites under emulation (scripts/test-arm.sh, in
# KX_ARM_BUILD_DIR); KX_SKIP_ARM=1 skips it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/run-ctest.sh"
build=${KX_BUILD_DIR:-$root/build/ci}

bash "$root/scripts/install-deps.sh"
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=address,undefined
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_ctest "$build" --timeout 600 "$@"

if [ $# -gt 0 ] || [ -n "${KX_SKIP_TSAN:-}" ]; then
    exit 0
fi
# The suites whose cases run engine and IO threads against each other. The framework
# stays uninstrumented; tests/tsan.supp says what of it is not reported.
tsan_build=${KX_TSAN_BUILD_DIR:-$build-tsan}
tsan_suites=(test_session test_read test_props test_decoder test_transport test_audio test_video test_engine_spine test_io_threads test_snapshot test_aout_opensles test_io_manager_play test_amediacodec
             test_vout_android_threads test_amc_node binding_java)
cmake -S "$root" -B "$tsan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=thread \
    -DKX_TEST_MEDIA_DIR="$build/media"
cmake --build "$tsan_build" -j "$(nproc)" --target "${tsan_suites[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:suppressions=$root/tests/tsan.supp}
run_ctest "$tsan_build" --timeout 600 -R "^($(IFS='|'; echo "${tsan_suites[*]}"))\\."

# The 32-bit ARM build, its suites run under qemu-arm, on the same media.
if [ -z "${KX_SKIP_ARM:-}" ]; then
    KX_ARM_BUILD_DIR=${KX_ARM_BUILD_DIR:-$build-arm} KX_TEST_MEDIA_DIR="$build/media" \
        bash "$root/scripts/test-arm.sh"
fi
