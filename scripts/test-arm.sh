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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake" "${media_arg[@]}"
cmake --build "$build" -j "$(nproc)"
run_ctest "$build" "$@"
