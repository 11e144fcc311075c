#!/usr/bin/env bash
# Installs, from Debian 12's archive, what Vantaro needs to build and run; with --tests also what the
# tests start as peers (sound server, Secret Service, X server, accessibility bus) and the end-to-end test's
# keyboard and pointer (xdotool). Node.js for the identity emulator either way.
set -euo pipefail
build=(cmake ninja-build pkg-config g++ clang-format
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-qpa-plugins libqt6svg6
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtqml qml6-module-qtqml-workerscript qml6-module-qtqml-models
  qml6-module-qtquick-dialogs qml6-module-qt-labs-platform qml6-module-qtquick-shapes
  qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-dev
  libpulse-dev libavcodec-dev libavformat-dev libavutil-dev libswresample-dev
  libicu-dev libsqlite3-dev libcurl4-openssl-dev libssl-dev libopenblas-dev nlohmann-json3-dev zlib1g-dev
  fonts-dejavu-core fonts-materialdesignicons-webfont libgl1-mesa-dri libxcb1-dev)
tests=(googletest libgtest-dev qml6-module-qttest pulseaudio pulseaudio-utils ffmpeg espeak-ng sox
  dbus gnome-keyring libsecret-tools xvfb xauth x11-utils xcompmgr imagemagick curl openssl python3 python3-numpy
  at-spi2-core xdotool)
# The sound-server tests run a second time against PipeWire's PulseAudio server (Debian 12's desktops).
tests+=(pipewire pipewire-pulse wireplumber)
pkgs=("${build[@]}")
# The local identity emulator (started by scripts/run.sh while no identity project is configured, and by the
# tests) runs on Node.js; a machine that already has its own Node.js and npm keeps them.
command -v npm >/dev/null || pkgs+=(nodejs npm)
if [ "${1:-}" = "--tests" ]; then
  pkgs+=("${tests[@]}")
fi
run() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
run apt-get update
run env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pkgs[@]}"
