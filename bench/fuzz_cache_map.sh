#!/usr/bin/env bash
# Fuzzes the cache map parser with libFuzzer for a bounded time; on demand,
# not in CI. Needs clang and a configured build tree for the framework.
#
#   bash bench/fuzz_cache_map.sh [seconds]      (default 60)
#
# The corpus starts from the golden map and grows in $build/fuzz/corpus.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KX_BUILD_DIR:-$root/build/ci}
seconds=${1:-60}
fw=$(grep -m1 -o '[^ ]*/framework/[0-9a-f]*/src' "$build/build.ninja" | head -n1 || true)
fw=${fw%/src}
[ -f "$fw/build/libavutil/libavutil.a" ] || { echo "no framework build under $build" >&2; exit 1; }
out=$build/fuzz
mkdir -p "$out/corpus"
cp "$root/tests/io/golden/cache_map_two_trees.txt" "$out/corpus/golden"
clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" -isystem "$fw/src" -isystem "$fw/build" \
    "$root/bench/fuzz_cache_map.cpp" "$root/io/zuq_cache_map.cpp" "$root/io/zuq_map.cpp" "$root/io/zuq_av.cpp" \
    "$fw/build/libavutil/libavutil.a" -lm -lpthread -o "$out/fuzz_cache_map"
exec "$out/fuzz_cache_map" -max_total_time="$seconds" -max_len=4096 "$out/corpus"
