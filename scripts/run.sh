#!/usr/bin/env bash
# Builds the application and starts it; arguments go to the application.
#
# While the bundled identity configuration (platform/identity/identity-config.json) names a "demo-" project,
# i.e. no hosted identity project is configured, the local identity emulator is started first (accounts kept
# in $XDG_DATA_HOME/Vantaro/identity-emulator, so they survive restarts), the application is pointed at it and
# the emulator is stopped again when the application ends. A new user can register and sign in at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTARO_RUN_BUILD:-build-run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTARO_BUILD_TESTS=OFF -DVANTARO_BUILD_BENCH=OFF
cmake --build "$build" --target vantaro

config=platform/identity/identity-config.json
project=$(sed -n 's/.*"projectId" *: *"\([^"]*\)".*/\1/p' "$config")
if [[ "$project" == demo-* && -z "${FIREBASE_AUTH_EMULATOR_HOST:-}" ]]; then
  host=$(sed -n 's/.*"emulatorHost" *: *"\([^"]*\)".*/\1/p' "$config")
  port=${host##*:}
  port=${port:-9099}
  data="${XDG_DATA_HOME:-$HOME/.local/share}/Vantaro/identity-emulator"
  scripts/identity-emulator.sh start --port "$port" --data "$data" --project "$project"
  trap 'scripts/identity-emulator.sh stop --port "$port"' EXIT
  export FIREBASE_AUTH_EMULATOR_HOST="127.0.0.1:$port"
fi
"$build/app/vantaro" "$@"
