#!/bin/sh
# Diarization benchmark: makes the evaluation set (once) and an hour-long AAC recording from it, then prints the
# error rate per conversation and overall, the real-time factor and the time for the hour.
#   bench/diarization/run_bench.sh BUILD_DIR [WORK_DIR]
set -eu
case "${1:-}" in -h | --help)
    echo "usage: run_bench.sh BUILD_DIR [WORK_DIR]"
    exit 0
    ;;
esac
build=${1:?usage: run_bench.sh BUILD_DIR [WORK_DIR]}
work=${2:-${TMPDIR:-/tmp}/vantaro-diarization-bench}
here=$(cd "$(dirname "$0")" && pwd)
set_dir="$work/eval"
if [ ! -f "$set_dir/list.txt" ]; then
    python3 "$here/make_eval_set.py" --out "$set_dir" --count 12 --seconds 150 --seed 7
fi
hour="$work/hour.m4a"
if [ ! -f "$hour" ]; then
    # The set repeated to one hour, encoded the way the recorder writes system audio (AAC, 44.1 kHz, stereo).
    files=$(sed "s|.*|$set_dir/&.wav|" "$set_dir/list.txt" | tr '\n' ' ')
    # shellcheck disable=SC2086
    sox $files $files $files "$work/hour.wav" trim 0 3600
    ffmpeg -v error -y -i "$work/hour.wav" -ar 44100 -ac 2 -c:a aac -b:a 128k "$hour"
    rm -f "$work/hour.wav"
fi
"$build/bench/diarization/vantaro-bench-diarization" "$set_dir" --long "$hour"
