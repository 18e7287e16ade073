#!/usr/bin/env bash
# Sets up what is needed, builds the command-line player (release, no
# sanitizers, in build/release) and plays a source with its status line.
#
#   scripts/play.sh                         plays a generated 10 s sample clip
#   scripts/play.sh [options] <file or URL> plays that (options: kxplay --help)
#
# The sample is a test pattern with a tone, made once by Debian's ffmpeg.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KX_PLAY_BUILD_DIR:-$root/build/release}

if [ "$(id -u)" -eq 0 ]; then
    bash "$root/scripts/install-deps.sh"
elif command -v sudo >/dev/null 2>&1; then
    sudo bash "$root/scripts/install-deps.sh"
else
    bash "$root/scripts/install-deps.sh"
fi

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE= -DKX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kxplay >/dev/null

if [ $# -eq 0 ]; then
    sample=$build/sample/sample_720p30_10s.mp4
    if [ ! -f "$sample" ]; then
        mkdir -p "$build/sample"
        echo "play: making the sample clip $sample" >&2
        ffmpeg -nostdin -hide_banner -loglevel error -y \
            -f lavfi -i testsrc2=size=1280x720:rate=30 \
            -f lavfi -i sine=frequency=440:sample_rate=48000 \
            -t 10 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p \
            -c:a aac -b:a 128k -shortest "$sample.tmp.mp4"
        mv "$sample.tmp.mp4" "$sample"
    fi
    set -- "$sample"
fi
exec "$build/tools/kxplay" "$@"
