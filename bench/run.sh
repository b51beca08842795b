#!/usr/bin/env bash
# The tunnel benchmark in one command: installs what it needs (Debian packages),
# builds velmorix, the test gateway and the benchmark's own endpoints in
# build/bench (Release), runs every case side by side on loopback and prints
# the table of medians and ratios.
#   bench/run.sh                 the full benchmark (about 10 minutes)
#   bench/run.sh --quick         small sizes, one run: a smoke check
#   bench/run.sh --help          every option (run counts, sizes, paths, cases, --markdown, --json)
# Build settings: VX_CMAKE_ARGS="..." bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
VX_EXTRA_PACKAGES="openssh-server openssh-client socat wrk python3 ${VX_EXTRA_PACKAGES:-}" bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmorix-ccache}
build=build/bench
jobs=${VX_JOBS:-$(nproc)}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=ON \
  ${VX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target velmorix velmorix-test-gateway vx-bench-tool >/dev/null
exec python3 bench/tunnel/tunnel_bench.py --build-dir "$build" "$@"
