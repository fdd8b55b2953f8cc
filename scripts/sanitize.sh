#!/usr/bin/env bash
# The test suite under the sanitizers, each build in a folder of its own beside build/:
#
#   scripts/sanitize.sh [asan|tsan|all] [CTEST_REGEX]     (default: all, every test)
#
# asan  builds the whole tree with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer
#       into build-asan/ and runs the suite there (CTEST_REGEX picks a part, as ctest -R does).
# tsan  builds the test programs whose code runs threads (base, platform, vxm, devservice, the
#       terminal) with ThreadSanitizer into build-tsan/ and runs them.
#
# Every finding fails the run. Only noise of outside libraries is suppressed, in
# scripts/sanitize/*.supp, each entry with the reason. SANITIZE_JOBS sets the build's jobs
# (default 3). docs/sanitizers.md says how long each takes and how to read a report.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
which=${1:-all}
regex=${2:-}
jobs=${SANITIZE_JOBS:-3}
supp="$root/scripts/sanitize"

scripts/install-deps.sh
export CCACHE_BASEDIR="$root" CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

configure() {  # folder, options...
  local dir=$1
  shift
  [ -f "$dir/build.ninja" ] && return 0
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXMOOR_BENCH=OFF \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@"
}

failed=()

run_asan() {
  configure build-asan -DVEXMOOR_SANITIZE=ON
  cmake --build build-asan -j "$jobs"
  # halt_on_error makes a UBSan report stop its program, so it fails its test like an ASan one.
  # GCC 12's __tls_get_addr interceptor takes a dynamic TLS block that lies 16 bytes into a
  # page for one with a glibc 2.19 header and hands the leak check a range that is no memory:
  # its tracer dies and the program's leaks go unchecked (docs/sanitizers.md). Without the
  # interceptor the blocks are found as the heap blocks they are, through glibc's own table.
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:intercept_tls_get_addr=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  # A sanitized program keeps the libraries it loaded until its leak check, so the suppressions
  # can name an outside library that would have been unloaded (Mesa's GL driver). The preload
  # comes before the ASan runtime, which then skips its check of the load order.
  cc -shared -fPIC -O2 -Wall -Werror -o build-asan/keep_loaded.so "$supp/keep_loaded.c"
  export LD_PRELOAD="$root/build-asan/keep_loaded.so${LD_PRELOAD:+:$LD_PRELOAD}"
  ASAN_OPTIONS+=":verify_asan_link_order=0"
  local args=(--test-dir build-asan --output-on-failure -j "$jobs" --timeout 600)
  [ -n "$regex" ] && args+=(-R "$regex")
  ctest "${args[@]}" || failed+=(asan)
}

run_tsan() {
  configure build-tsan -DVEXMOOR_TSAN=ON
  local programs=(base_test platform_test vxm_test devservice_test vexmoor_test)
  cmake --build build-tsan -j "$jobs" --target "${programs[@]}" vxm vxm-devservice files_test_writer
  export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
  # glibc's getaddrinfo_a starts its resolver thread from inside libc, where ThreadSanitizer's
  # pthread_create does not see it; that thread's first malloc then dies in the sanitizer's
  # allocator (SIGSEGV, no report). The tests that resolve a name run only in the other builds:
  # the lookup's own, and the pane mirror's, whose desk host lives long enough for its resume
  # supervisor to look a name up (the network check) before it resumes an agent.
  local unseen="HostResolves.*:PaneMirror.TheBridgesTabsPicturesAndInputPassThroughTheHub"
  local p log
  for p in "${programs[@]}"; do
    log=$(mktemp)
    echo "== tsan: $p"
    local filter=${regex:-*}
    if [[ $filter == *-* ]]; then filter+=":$unseen"; else filter+="-$unseen"; fi
    # A report does not stop the program, so every test runs; the exit code says whether any came.
    if ! VXM_TEST_BIN="$root/build-tsan/bin" TSAN_OPTIONS="$TSAN_OPTIONS:exitcode=66" \
        "build-tsan/bin/$p" --gtest_filter="$filter" >"$log" 2>&1; then
      grep -E "^(WARNING: ThreadSanitizer|SUMMARY|\[  FAILED)" "$log" | sort | uniq -c || true
      echo "   (the whole output: $log)"
      failed+=("tsan:$p")
    else
      tail -n 1 "$log"
      rm -f "$log"
    fi
  done
}

case "$which" in
  asan) run_asan ;;
  tsan) run_tsan ;;
  all)
    run_asan
    run_tsan
    ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan|all] [CTEST_REGEX]" >&2
    exit 2
    ;;
esac
if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizer findings in: ${failed[*]}"
  exit 1
fi
echo "no sanitizer findings"
