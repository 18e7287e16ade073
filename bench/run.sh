#!/usr/bin/env bash
# Benchmarks the engine against the framework's own decoder and against the
# players Debian ships (mpv, ffplay), on generated media. Run on demand; it
# takes several minutes and wants an otherwise idle machine.
#
#   bash bench/run.sh [--runs N] [--quick] [--only play|startup|seek|sync|live]
#
# Builds the release player (as scripts/play.sh does) and prints the table;
# the CSV goes to build/release/bench/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KX_PLAY_BUILD_DIR:-$root/build/release}

need=()
for tool in mpv python3; do
    command -v "$tool" >/dev/null 2>&1 || need+=("$tool")
done
[ -x /usr/bin/time ] || need+=(time)
# The RTMP row's server: nginx (install-deps brings it) with Debian's module.
[ -f /usr/lib/nginx/modules/ngx_rtmp_module.so ] || need+=(libnginx-mod-rtmp)
if [ ${#need[@]} -gt 0 ]; then
    sudo_=""
    [ "$(id -u)" -eq 0 ] || sudo_=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo_ apt-get update -qq
    $sudo_ apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
if [ "$(id -u)" -eq 0 ]; then
    bash "$root/scripts/install-deps.sh"
else
    sudo bash "$root/scripts/install-deps.sh"
fi
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_SANITIZE= -DKX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kxplay >/dev/null
exec python3 "$root/bench/bench.py" --kxplay "$build/tools/kxplay" --out "$build/bench" "$@"
