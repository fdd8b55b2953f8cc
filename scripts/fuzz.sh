#!/usr/bin/env bash
# Fuzzes every target in fuzz/ (or the ones named) for a while each under AddressSanitizer and
# UndefinedBehaviorSanitizer, with clang-19 (installed here when missing; docs/fuzzing.md says
# why that compiler). Inputs that crash are kept in fuzz/corpus/NAME/ for the replay tests.
#
#   scripts/fuzz.sh [-t SECONDS] [NAME...]      (make fuzz FUZZ_TIME=SECONDS)
#   scripts/fuzz.sh --build NAME...             builds the targets named, fuzzes none (CI)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_TIME:-60}
build_only=""
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
elif [ "${1:-}" = "--build" ]; then
  build_only=1
  shift
fi

scripts/install-deps.sh --fuzz
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXMOOR_FUZZ=ON -DVEXMOOR_BENCH=OFF
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "${targets[@]/%/_fuzz}"
[ -n "$build_only" ] && exit 0

failed=()
for n in "${targets[@]}"; do
  # New inputs the fuzzer finds go to a scratch folder; only crashes are kept in the tree.
  work=$(mktemp -d)
  dict=()
  [ -f "fuzz/$n.dict" ] && dict=(-dict="fuzz/$n.dict")
  echo "== $n: ${seconds}s"
  if ! "$build/bin/${n}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="fuzz/corpus/$n/" "${dict[@]}" "$work" "fuzz/corpus/$n"; then
    failed+=("$n")
  fi
  rm -rf "$work"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "crashes in: ${failed[*]} (the inputs are in fuzz/corpus/NAME/crash-*)"
  exit 1
fi
echo "no crashes"
