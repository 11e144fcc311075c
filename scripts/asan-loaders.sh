#!/usr/bin/env bash
# Builds the engines' loader test (spoiled copies of the tiny models: cut, flipped, lying headers, absurd
# configurations) with AddressSanitizer and UndefinedBehaviorSanitizer in a folder of its own and runs it. Any
# report fails the run. Usage: asan-loaders.sh [build-folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-asan-loaders"}
tests=(engines_loader_fuzz_test)

cmake -S "$root" -B "$build" -G Ninja -DVANTARO_ASAN=ON -DVANTARO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target "${tests[@]}" -j"${JOBS:-4}"

# The build already stops at the first undefined behaviour (-fno-sanitize-recover); the options say so again
# for the run, with stacks, and let leaks count as reports too.
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$build" -R "$pattern" --output-on-failure --timeout 1800
