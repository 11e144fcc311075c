#!/bin/sh
# Diarization benchmark: makes the evaluation set (once), then prints the error rate and the speaker-count
# error per conversation and overall for its two parts, and the time for an hour-long AAC recording.
#   bench/diarization/run_bench.sh BUILD_DIR [WORK_DIR] [BENCH OPTIONS...]
#
# The set has two parts made with disjoint voice pools (make_eval_set.py --voices):
#   tuning   the voices the diarizer's settings were chosen on;
#   heldout  other voices, never used to choose a setting: it says whether the settings carry over.
# Each part holds short calls of 2-6 speakers, meetings of 20 (and in the held-out part 60) minutes with
# silences and pink noise, encoded as the recorder writes them (AAC), and pairs of near-twin voices.
# Making the set takes about half an hour of one core; it is reused while WORK_DIR keeps it.
set -eu
case "${1:-}" in -h | --help)
    echo "usage: run_bench.sh BUILD_DIR [WORK_DIR] [BENCH OPTIONS...]"
    exit 0
    ;;
esac
build=${1:?usage: run_bench.sh BUILD_DIR [WORK_DIR] [BENCH OPTIONS...]}
work=${2:-${TMPDIR:-/tmp}/vantaro-diarization-bench}
shift
[ $# -gt 0 ] && shift
here=$(cd "$(dirname "$0")" && pwd)
make_set() {
    python3 "$here/make_eval_set.py" "$@"
}
meeting="--meeting --noise pinknoise --snr 30 30 --aac"

tuning="$work/tuning"
heldout="$work/heldout"
make_tuning() {
    rm -rf "$tuning"
    make_set --out "$tuning" --count 12 --seconds 150 --seed 7
    # shellcheck disable=SC2086
    make_set --out "$tuning" $meeting --count 2 --speakers 3 5 --seconds 1200 --seed 21 --prefix tmeet
    make_set --out "$tuning" --twins --count 2 --seconds 150 --seed 22 --prefix ttwin
    make_set --out "$tuning" --count 8 --speakers 5 6 --seconds 250 --seed 23 --prefix tcall
    touch "$tuning/complete"
}
make_heldout() {
    rm -rf "$heldout"
    make_set --out "$heldout" --voices heldout --count 12 --seconds 150 --seed 8 --prefix hconv
    # shellcheck disable=SC2086
    make_set --out "$heldout" --voices heldout $meeting --count 1 --speakers 4 --seconds 3600 --seed 31 \
        --prefix meet60-
    # shellcheck disable=SC2086
    make_set --out "$heldout" --voices heldout $meeting --count 3 --speakers 4 3 6 --seconds 1200 --seed 32 \
        --prefix meet20-
    make_set --out "$heldout" --voices heldout --twins --count 2 --seconds 150 --seed 33 --prefix twin-
    make_set --out "$heldout" --voices heldout --count 2 --speakers 5 6 --seconds 250 --seed 34 --prefix call-
    touch "$heldout/complete"
}
# The two parts are made side by side; each is complete only once its marker is written.
[ -f "$tuning/complete" ] || make_tuning &
[ -f "$heldout/complete" ] || make_heldout &
wait
[ -f "$tuning/complete" ] && [ -f "$heldout/complete" ] || { echo "making the evaluation set failed" >&2; exit 1; }

bench="$build/bench/diarization/vantaro-bench-diarization"
echo "== tuning part (voices the settings were chosen on)"
"$bench" "$tuning" "$@"
echo "== held-out part (voices never tuned on)"
"$bench" "$heldout" --long "$heldout/meet60-01.m4a" "$@"
