#!/usr/bin/env bash
# Cross-builds the libraries and the emulated test suites for 32-bit ARM
# (cmake/arm-linux-gnueabihf.cmake; the framework for that target is cached
# under its own key) and runs them under qemu-arm through CTest.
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
            test_mov_fragments test_http test_session test_engine_spine test_read test_overlay test_props
            test_transport test_amediacodec test_aout_opensles
            test_io_threads test_io test_io_register test_io_hooks test_io_manager test_io_manager_play test_io_cache
            test_network test_java_refs test_amc_codec_data)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" "${media_arg[@]}"
cmake --build "$build" -j "$(nproc)" --target "${arm_suites[@]}"
run_ctest "$build" -L "$(suites_label_regex "${arm_suites[@]}")" "$@"
