#!/usr/bin/env bash
# Builds the application and starts it; arguments go to the application.
#
# The build folder is build-run, or VANTARO_RUN_BUILD; a folder that is configured already (a developer's own,
# or the tests' build) keeps its configuration and only has the application brought up to date.
#
# While the bundled identity configuration (platform/identity/identity-config.json) names a "demo-" project,
# i.e. no hosted identity project is configured, the local identity emulator is started first (accounts kept
# in $XDG_DATA_HOME/Vantaro/identity-emulator, so they survive restarts), the application is pointed at it and
# the emulator is stopped again when the application ends - also when this script is ended with SIGTERM or
# SIGINT: it passes the signal on to the application, which quits as from the desktop, saving what is pending.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VANTARO_RUN_BUILD:-build-run}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTARO_BUILD_TESTS=OFF -DVANTARO_BUILD_BENCH=OFF
fi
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

# The application runs as a child so that this script outlives it and can clean up after it.
"$build/app/vantaro" "$@" &
app=$!
signalled=0
trap 'signalled=1; kill -TERM "$app" 2>/dev/null || true' TERM INT HUP
while :; do
  signalled=0
  wait "$app" && status=0 || status=$?
  # A passed-on signal ends the wait early: wait again for the application's own exit status.
  [ "$signalled" = 1 ] || break
done
exit "$status"
