#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds velmorix and runs it.
#   ./run.sh ARGS...   runs `velmorix ARGS...` (for example: ./run.sh http 8080)
#   ./run.sh           with no arguments and no real gateway configured in the build, a demo on
#                      this machine alone: the test gateway on loopback, a small local web page, and
#                      `velmorix http` exposing it (scripts/demo.sh); open the printed public address with a
#                      browser or curl; Ctrl+C ends it.
# Build settings (a real gateway): VX_CMAKE_ARGS="-DVX_SERVICE_DOMAIN=your.domain" ./run.sh ...
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmorix-ccache}
build=build/run
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF \
  ${VX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmorix velmorix-test-gateway >/dev/null
bin=$build/orvelline-client/velmorix

domain=$(sed -n 's/^VX_SERVICE_DOMAIN:STRING=//p' "$build/CMakeCache.txt")
if [ $# -gt 0 ] || [ "$domain" != "velmorix.example" ]; then
  exec "$bin" "$@"
fi

# Demo on loopback only.
exec scripts/demo.sh "$bin" "$build/tools/test_gateway/velmorix-test-gateway"
