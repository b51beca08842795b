#!/usr/bin/env bash
# Fills BUILD_DIR/deps for the Windows cross-build (cmake/mingw-w64.cmake):
#   include/  the header-only libraries (Boost, nlohmann-json, CLI11, fmt,
#             spdlog), each header tree linked on its own: the host's
#             /usr/include as a whole would shadow mingw's C library headers
#   lib/, lib/cmake/GTest  GoogleTest built for mingw from /usr/src/googletest
#   libs      a link to the prefix of the compiled libraries (OpenSSL, GMP,
#             Nettle, GnuTLS, nghttp3, ngtcp2, miniupnpc), cross-built static
#             from Debian's own source packages (cmake/windows.cmake finds it)
# The compiled prefix is kept outside the clone, in
# ${VX_WINDOWS_DEPS_CACHE:-~/.cache/velmorix-windows-deps}/<key>, where the key
# is a hash of the source versions, this script, the toolchain file and the
# compiler: every later run on the machine, fresh clones included, reuses it.
# Its VERSIONS file says what was built. Idempotent: what is there already is
# kept; a cut run leaves no prefix behind.
#   scripts/windows-deps.sh build/windows
# The source lists are fetched with apt in a configuration of its own (a
# deb-src entry for the machine's Debian archive; the machine's apt sources
# and state stay untouched), on every run as root; without root the lists
# already in the cache are used.
# VX_JOBS sets make's parallel jobs; CCACHE_DIR is honoured.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: windows-deps.sh BUILD_DIR}
jobs=${VX_JOBS:-$(nproc)}
mkdir -p "$build"
deps=$(cd "$build" && pwd)/deps
mkdir -p "$deps/include"
say() { echo "windows-deps: $*"; }

for tree in boost nlohmann CLI fmt spdlog; do
  src=/usr/include/$tree
  [ -d "$src" ] || { say "$src is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  ln -sfn "$src" "$deps/include/$tree"
done

if [ ! -f "$deps/lib/cmake/GTest/GTestConfig.cmake" ]; then
  say "building GoogleTest for mingw"
  rm -rf "$deps/gtest-build"
  cmake -S /usr/src/googletest -B "$deps/gtest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$deps" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >/dev/null
  cmake --build "$deps/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/gtest-build" >/dev/null
  rm -rf "$deps/gtest-build"
fi

# --- the compiled libraries ---------------------------------------------------
sources=(openssl gmp nettle gnutls28 nghttp3 ngtcp2 miniupnpc)
cache=${VX_WINDOWS_DEPS_CACHE:-$HOME/.cache/velmorix-windows-deps}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# One run at a time per cache (several clones may build at once).
exec 9>"$cache/.lock"
flock 9

# The private apt configuration: the lists and apt's own caches live in the
# cache folder; the system's sources.list(.d) are not read.
aptdir=$cache/apt
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
printf 'Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$uri" >"$aptdir/src.sources"
apt_opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$aptdir" -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache" -o APT::Sandbox::User=root -qq)
# Refreshed on every run that may (root): the archive drops superseded
# versions, so old lists would name tarballs that are gone.
if [ "$(id -u)" -eq 0 ]; then
  apt-get "${apt_opts[@]}" update || say "apt update failed; using the lists there are" >&2
fi
ls "$aptdir/lists/"*Sources* >/dev/null 2>&1 ||
  { say "no source lists in $aptdir/lists (run this once as root, with the archive reachable)" >&2; exit 1; }

newest() {  # source package -> its newest version in the lists
  local v best=""
  while read -r v; do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache "${apt_opts[@]}" showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}')
  echo "$best"
}
declare -A version
versions_text=""
for p in "${sources[@]}"; do
  version[$p]=$(newest "$p")
  [ -n "${version[$p]}" ] || { say "no source package $p in the lists" >&2; exit 1; }
  versions_text+="$p ${version[$p]}"$'\n'
done
compiler=$(x86_64-w64-mingw32-gcc-posix --version | head -n1)
key=$({ printf '%s' "$versions_text"; echo "$compiler"; cat "$here/scripts/windows-deps.sh" "$here/cmake/mingw-w64.cmake"; } |
  sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/VERSIONS" ]; then
  ln -sfn "$prefix" "$deps/libs"
  say "compiled libraries: $prefix (kept)"
  exit 0
fi

say "cross-building the direct path's libraries into $prefix"
# The work folder has a fixed name per key (the lock keeps it ours), so that
# ccache sees the same paths on every run; it goes when the script ends,
# finished or cut, and with it any half-installed prefix.
work=$cache/tmp-$key
rm -rf "$cache"/tmp-*  # a cut run's (the lock is ours)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/src" "$work/bin"
stage=$work/prefix
host=x86_64-w64-mingw32
openssl_dir="C:/Program Files/Common Files/SSL"

# apt checks each .dsc and tarball against the signed lists.
pinned=()
for p in "${sources[@]}"; do pinned+=("$p=${version[$p]}"); done
(cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "${pinned[@]}" >/dev/null)

# The compilers through ccache: links named as the compilers ahead in PATH.
if command -v ccache >/dev/null; then
  for tool in gcc-posix g++-posix; do ln -sfn "$(command -v ccache)" "$work/bin/$host-$tool"; done
  export PATH=$work/bin:$PATH CCACHE_BASEDIR=$work
fi
unset CC CXX AR RANLIB NM STRIP WINDRES RC CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig PKG_CONFIG_PATH=
autotools_env=(CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib NM=$host-nm
  STRIP=$host-strip WINDRES=$host-windres)
autotools_args=(--host=$host --prefix="$stage" --enable-static --disable-shared)
cmake_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG")

unpack() {  # source package -> cd into its unpacked tree (Debian's patches applied)
  local dsc
  dsc=$(ls "$work/src/$1"_*.dsc)
  rm -rf "$work/$1"
  dpkg-source -q -x "$dsc" "$work/$1" >/dev/null
  cd "$work/$1"
}
log=$work/log
timed() {  # package, function: runs it with its output in the log, one line with its time
  local start=$SECONDS rc=0
  # In the background, not under "if": errexit holds inside.
  ("$2") >"$log" 2>&1 &
  wait $! || rc=$?
  if [ $rc -ne 0 ]; then
    tail -n 40 "$log" >&2
    say "$1 ${version[$1]} failed" >&2
    exit 1
  fi
  say "$1 ${version[$1]}: $((SECONDS - start)) s"
}

build_openssl() {
  unpack openssl
  # libcrypto has its configuration, engines and modules folders built in;
  # Configure would put a Windows path under the prefix, so make is given
  # them: Windows' own place for them, which only administrators can write.
  # The program never loads a configuration file by itself
  # (no-autoload-config).
  local dirs=("OPENSSLDIR=$openssl_dir" "ENGINESDIR=$openssl_dir/engines-3" "MODULESDIR=$openssl_dir/ossl-modules")
  perl Configure mingw64 no-shared no-tests no-autoload-config --cross-compile-prefix=$host- \
    CC=gcc-posix CXX=g++-posix --prefix="$stage" --libdir=lib --openssldir="$openssl_dir"
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
}
build_gmp() {
  unpack gmp
  # The +dfsg tarball has no doc/, which configure and Makefile.in still name.
  sed -i 's| doc/Makefile | |' configure
  sed -i 's/^\(SUBDIRS = .*\) doc\b/\1/' Makefile.in
  env "${autotools_env[@]}" ./configure "${autotools_args[@]}" CFLAGS=-O2
  make -j"$jobs"
  make install
}
build_nettle() {
  unpack nettle
  touch stamp-h.in config.h.in  # else make install reruns autoheader
  env "${autotools_env[@]}" ./configure "${autotools_args[@]}" --disable-documentation --disable-openssl \
    --with-include-path="$stage/include" --with-lib-path="$stage/lib" CFLAGS=-O2
  make -j"$jobs" SUBDIRS=
  make install SUBDIRS=
  # It builds with -ggdb3 whatever CFLAGS say.
  $host-strip --strip-debug "$stage"/lib/libnettle.a "$stage"/lib/libhogweed.a
}
build_gnutls28() {
  unpack gnutls28
  # Debian's patches change gl/Makefile.am and m4/: regenerate as its rules do.
  grep -rl gettext-0.20 m4/ | xargs -r rm -f
  GTKDOCIZE=echo autoreconf -fi
  env "${autotools_env[@]}" ./configure "${autotools_args[@]}" --disable-doc --disable-tests --disable-tools \
    --disable-cxx --disable-guile --without-p11-kit --with-included-libtasn1 --with-included-unistring \
    --disable-nls --without-idn --without-zlib --without-brotli --without-zstd --without-tpm --without-tpm2 \
    --disable-libdane CFLAGS=-O2 CPPFLAGS=-I"$stage/include" LDFLAGS=-L"$stage/lib"
  make -j"$jobs"
  make install
}
build_nghttp3() {
  unpack nghttp3
  cmake -S . -B build "${cmake_args[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
  cmake --build build -j "$jobs"
  cmake --install build
}
build_ngtcp2() {
  unpack ngtcp2
  # GnuTLS named outright: the toolchain searches mingw's own tree only.
  cmake -S . -B build "${cmake_args[@]}" -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_GNUTLS=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF \
    -DGNUTLS_INCLUDE_DIR="$stage/include" -DGNUTLS_LIBRARY="$stage/lib/libgnutls.a"
  cmake --build build -j "$jobs"
  cmake --install build
  # Installed as *_static.a while the .pc files say -lngtcp2: the usual names.
  local lib
  for lib in ngtcp2 ngtcp2_crypto_gnutls; do
    [ ! -f "$stage/lib/lib${lib}_static.a" ] || mv "$stage/lib/lib${lib}_static.a" "$stage/lib/lib$lib.a"
  done
}
build_miniupnpc() {
  unpack miniupnpc
  cmake -S . -B build "${cmake_args[@]}" -DUPNPC_BUILD_SHARED=OFF -DUPNPC_BUILD_STATIC=ON \
    -DUPNPC_BUILD_TESTS=OFF -DUPNPC_BUILD_SAMPLE=OFF
  cmake --build build -j "$jobs"
  cmake --install build
}

total=$SECONDS
for p in "${sources[@]}"; do timed "$p" "build_$p"; done
rm -rf "$stage/share" "$stage/bin" "$stage/lib/cmake" "$stage/lib/"*.la
# A part a configure step left out quietly would show only at the link.
for lib in ssl crypto gmp nettle hogweed gnutls nghttp3 ngtcp2 ngtcp2_crypto_gnutls miniupnpc; do
  [ -f "$stage/lib/lib$lib.a" ] || { say "lib$lib.a was not built" >&2; exit 1; }
done
{ printf '%s' "$versions_text"; echo "compiler $compiler"; } >"$stage/VERSIONS"
mv -T "$stage" "$prefix"
ln -sfn "$prefix" "$deps/libs"
say "compiled libraries ready in $((SECONDS - total)) s: $prefix"
