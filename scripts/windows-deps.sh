#!/usr/bin/env bash
# Fills BUILD_DIR/deps for the Windows cross-build (cmake/mingw-w64.cmake):
#   include/  the header-only libraries (Boost, nlohmann-json, CLI11, fmt,
#             spdlog), each header tree linked on its own: the host's
#             /usr/include as a whole would shadow mingw's C library headers
#   lib/, lib/cmake/GTest  GoogleTest built for mingw from /usr/src/googletest
# Idempotent: what is there already is kept.
#   scripts/windows-deps.sh build/windows
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: windows-deps.sh BUILD_DIR}
mkdir -p "$build"
deps=$(cd "$build" && pwd)/deps
mkdir -p "$deps/include"

for tree in boost nlohmann CLI fmt spdlog; do
  src=/usr/include/$tree
  [ -d "$src" ] || { echo "windows-deps: $src is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  ln -sfn "$src" "$deps/include/$tree"
done

if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "windows-deps: building GoogleTest for mingw"
  rm -rf "$deps/gtest-build"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$deps/gtest-build" -j "${VX_JOBS:-$(nproc)}" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  rm -rf "$deps/gtest-build"
fi
