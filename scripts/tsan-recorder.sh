#!/usr/bin/env bash
# Builds the recorder's tests (file writer, capture streams, AudioRecorder) with ThreadSanitizer in a folder of
# their own and runs them against the real sound server the tests start. Usage: tsan-recorder.sh [build-folder]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-"$root/build-tsan-recorder"}
# The file writer's tests and the recorder's tests, which drive the capture streams against the real server from
# worker threads the way the application does. The capture layer's own test is left out: it calls the sound
# server library from the process's main thread, whose lock operations there the sanitizer fails to record
# (every report names a main-thread access "holding no mutex" inside a locked scope).
tests=(test_platform_media test_services_recorder)

cmake -S "$root" -B "$build" -G Ninja -DVANTARO_TSAN=ON -DVANTARO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target "${tests[@]}" -j"${JOBS:-4}"

# Any report fails the run (the suppressions file says what, if anything, is excused and why).
# die_after_fork=0: QProcess forks a multi-threaded test process only to exec at once.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 die_after_fork=0 suppressions=$root/scripts/tsan-recorder.supp ${TSAN_OPTIONS:-}"
pattern="^($(IFS='|'; echo "${tests[*]}"))\$"
ctest --test-dir "$build" -R "$pattern" --output-on-failure --timeout 1800
