#!/usr/bin/env bash
# Installs every Debian package that building and testing need. Idempotent:
# apt runs only when something is missing, and 'apt-get update' at most once.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config nasm dpkg-dev patch xz-utils
    googletest libgtest-dev libgmock-dev
    zlib1g-dev libsoundtouch-dev libyuv-dev
    openjdk-17-jdk-headless
    libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
    # tests: media generation and loopback servers
    ffmpeg nginx-light
    # tests: the RTSP test server (tests/support/rtsp_server.py), GStreamer's
    # RTSP server run by Debian's python3
    python3-gst-1.0 gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base
    gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    # the 32-bit ARM build (cmake/arm-linux-gnueabihf.cmake) and its
    # emulated test run: Debian's cross compiler, qemu-user and the target's
    # libraries from the armhf multiarch packages
    g++-arm-linux-gnueabihf qemu-user libc6:armhf
    libsoundtouch-dev:armhf libyuv-dev:armhf zlib1g-dev:armhf
    libgtest-dev:armhf libgmock-dev:armhf libegl-dev:armhf libgles-dev:armhf
)

# The armhf packages need the architecture known to dpkg first.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    echo "install-deps: adding the armhf architecture" >&2
    dpkg --add-architecture armhf
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
