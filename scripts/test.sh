#!/usr/bin/env bash
# Configures, builds and runs every test. The tests start the peers they need themselves (a PulseAudio
# daemon, the identity emulator, a Secret Service, loopback servers) and stop them by PID.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTARO_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
# The tests start private peers of their own, so they can run side by side.
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)" "$@"
