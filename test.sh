#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds and runs every test: the normal build,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer on the
# concurrency tests, bounded libFuzzer runs, and the Windows build (mingw-w64)
# with its unit and in-process tests run under Wine.
#   VX_STAGES="normal asan tsan fuzz windows"  the stages to run (default: all)
#   VX_FUZZ_SECONDS=40                 time per fuzz target
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh

stages=${VX_STAGES:-normal asan tsan fuzz windows}
jobs=${VX_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmorix-ccache}
export CTEST_OUTPUT_ON_FAILURE=1
# Half the cores run tests at once, and at least two: most tests spend much
# of their time waiting on their peers (two at a time on two cores took the
# normal stage's tests from eight minutes to five and a half).
ctest_jobs=$(( jobs >= 4 ? jobs / 2 : 2 ))
# Line tables only (-g1): sanitizer reports and backtraces still name file
# and line, and the coroutine-heavy sources compile in about two thirds of
# the time that full debug information takes.
debug_info=-g1
normal_build=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $debug_info -DNDEBUG")

configure() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

for stage in $stages; do
  echo "=== $stage ==="
  case $stage in
    normal)
      configure build/normal "${normal_build[@]}"
      cmake --build build/normal -j "$jobs"
      ctest --test-dir build/normal -j "$ctest_jobs" --timeout 600
      ;;
    asan)
      configure build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" \
        -DVX_SANITIZE="address;undefined" -DVX_BUILD_BENCH=OFF
      cmake --build build/asan -j "$jobs"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build/asan -j "$ctest_jobs" --timeout 900 -LE no_sanitizer
      ;;
    tsan)
      configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$debug_info" \
        -DVX_SANITIZE=thread -DVX_BUILD_BENCH=OFF
      cmake --build build/tsan -j "$jobs" --target vx_concurrency_tests
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
        setarch "$(uname -m)" -R ctest --test-dir build/tsan -j "$ctest_jobs" --timeout 900 -L concurrency
      ;;
    fuzz)
      configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVX_BUILD_FUZZ=ON -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF
      cmake --build build/fuzz -j "$jobs" --target vx_fuzz
      seconds=${VX_FUZZ_SECONDS:-40}
      # Targets with a shorter run of their own (never longer than VX_FUZZ_SECONDS).
      declare -A target_seconds=(
        [fuzz_https_first_read]=15
        [fuzz_quic_datagram]=15
        [fuzz_h3_request_gate]=10
        [fuzz_stun_response]=15
        [fuzz_natpmp_reply]=15
        [fuzz_ssdp_answer]=15
      )
      fuzz_runs=()
      for target in build/fuzz/fuzz/*/fuzz_*; do
        [ -x "$target" ] || continue
        run=${target_seconds[$(basename "$target")]:-$seconds}
        if (( run > seconds )); then run=$seconds; fi
        fuzz_runs+=("$target $run")
      done
      # Up to four targets at a time, one core each (each keeps its own
      # time); a target's report comes whole once it ends, a failing one's
      # with the crash.
      printf '%s\n' "${fuzz_runs[@]}" | xargs -P "$(( jobs < 4 ? jobs : 4 ))" -L 1 bash -c '
        name=$(basename "$0"); corpus="build/fuzz/corpus/$name"; mkdir -p "$corpus"
        out=$("$0" -max_total_time="$1" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
          "$corpus" "fuzz/corpus/$name" 2>&1) && rc=0 || rc=$?
        lines=5; (( rc == 0 )) || lines=80
        printf "fuzzed %s for %ss (exit %d)\n%s\n" "$name" "$1" "$rc" "$(printf "%s\n" "$out" | tail -n "$lines")"
        exit "$rc"'
      ;;
    windows)
      # velmorix.exe and the tests cross-built; the tests run under Wine in a
      # 64-bit prefix of the build folder's own, without a display.
      # The end-to-end cases drive velmorix.exe against the Linux test gateway
      # (the normal stage's, else built here alone).
      host_gateway=$PWD/build/normal/tools/test_gateway/velmorix-test-gateway
      # Built (or brought up to date) on its own when the normal stage did not run.
      [ -f build/normal/build.ninja ] || configure build/normal "${normal_build[@]}"
      cmake --build build/normal -j "$jobs" --target velmorix-test-gateway
      bash scripts/windows-deps.sh build/windows
      (
        export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
        [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
        # The direct path and UPnP named: a build folder made before they were
        # on by default keeps them off in its cache.
        configure build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
          -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVX_BUILD_BENCH=OFF -DVX_HOST_TEST_GATEWAY="$host_gateway" \
          -DVX_DIRECT_PATH=ON -DVX_UPNP=ON
        cmake --build build/windows -j "$jobs"
        # One wineserver for all the test programs of this prefix: left to
        # itself it ends a few seconds after each program and the next starts
        # another, and a program that starts as it ends can fail to start at
        # all (exit code, no output). Wine's own background processes start
        # first, writing nowhere, so they hold no test's output open.
        wineserver -p
        wine cmd /c exit 0 </dev/null >/dev/null 2>&1
        rc=0
        ctest --test-dir build/windows -j "$ctest_jobs" --timeout 600 || rc=$?
        wineserver -k
        wineserver -w
        exit "$rc"
      )
      ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
