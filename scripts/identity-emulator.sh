#!/usr/bin/env bash
# The local identity-service emulator (auth emulator of the pinned firebase-tools in tests/identity-emulator)
# for development and tests. Accounts live in the project "demo-vantaro", which exists only in the emulator.
#
#   scripts/identity-emulator.sh install                      npm ci, when node_modules is missing or stale
#   scripts/identity-emulator.sh start [--port 9099] [--data DIR] [--project demo-vantaro]
#       starts it in the background on 127.0.0.1:PORT (hub PORT+1, logging PORT+2) and waits until it is
#       ready; with --data the accounts are loaded from DIR and written back there when it stops
#   scripts/identity-emulator.sh stop [--port 9099]           stops it by its PID
#   scripts/identity-emulator.sh status [--port 9099]
# Point the application at it with FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:PORT (the bundled demo
# configuration already names 127.0.0.1:9099).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
package="$here/tests/identity-emulator"
firebase="$package/node_modules/.bin/firebase"
command=${1:-}
shift || true
port=9099
data=""
project=demo-vantaro
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --data) data=$2; shift 2 ;;
    --project) project=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
state="${XDG_RUNTIME_DIR:-/tmp}/vantaro-identity-emulator-$port"
pidfile="$state/pid"

install() {
  command -v npm >/dev/null || { echo "npm is missing (apt-get install nodejs npm)" >&2; exit 1; }
  local stamp="$package/node_modules/.package-lock.json"
  if [ -x "$firebase" ] && [ -f "$stamp" ] && [ ! "$package/package-lock.json" -nt "$stamp" ]; then
    return 0
  fi
  # --ignore-scripts: the emulator needs no native add-on, and the build scripts of the optional ones would
  # reach for the network beyond the registry.
  (cd "$package" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
}

running() { [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }

ready() {
  node -e '
    fetch(process.argv[1]).then(r => r.json()).then(j => process.exit(j.authEmulator && j.authEmulator.ready ? 0 : 1),
                                                      () => process.exit(1));' "http://127.0.0.1:$port/"
}

start() {
  install
  if running; then echo "identity emulator already running on 127.0.0.1:$port (pid $(cat "$pidfile"))"; return 0; fi
  mkdir -p "$state"
  cat > "$state/firebase.json" <<JSON
{"emulators":{"auth":{"host":"127.0.0.1","port":$port},"ui":{"enabled":false},
 "hub":{"host":"127.0.0.1","port":$((port + 1))},"logging":{"host":"127.0.0.1","port":$((port + 2))}}}
JSON
  local args=(emulators:start --only auth --project "$project" --config "$state/firebase.json")
  if [ -n "$data" ]; then
    mkdir -p "$data"
    data=$(cd "$data" && pwd)
    [ -f "$data/firebase-export-metadata.json" ] && args+=(--import "$data")
    args+=(--export-on-exit "$data")
  fi
  (cd "$state"; CI=1 NO_UPDATE_NOTIFIER=1 XDG_CONFIG_HOME="$state/config" \
     nohup "$firebase" "${args[@]}" >"$state/log" 2>&1 & echo $! >"$pidfile")
  for _ in $(seq 1 600); do
    if ready; then echo "identity emulator ready on 127.0.0.1:$port (pid $(cat "$pidfile"))"; return 0; fi
    if ! running; then break; fi
    sleep 0.2
  done
  echo "identity emulator did not become ready; its log:" >&2
  cat "$state/log" >&2
  stop
  exit 1
}

stop() {
  if ! running; then rm -f "$pidfile"; return 0; fi
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid"
  # Exporting the accounts on exit can take a few seconds.
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  rm -f "$pidfile"
}

case "$command" in
  install) install ;;
  start) start ;;
  stop) stop ;;
  status) if running; then echo "running (pid $(cat "$pidfile"))"; else echo "stopped"; exit 1; fi ;;
  *) sed -n '2,13p' "$0" >&2; exit 2 ;;
esac
