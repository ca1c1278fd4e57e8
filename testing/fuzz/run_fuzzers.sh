#!/bin/sh
# Runs every fuzz target of BUILD_DIR for SECONDS each, one after the other,
# starting from the seed corpus beside this script. New inputs go to
# BUILD_DIR/fuzz-corpus/<target>, crashing ones to BUILD_DIR/fuzz-artifacts/.
# Exits 1 when any target found a failure.
set -u
build=${1:?usage: run_fuzzers.sh BUILD_DIR SECONDS}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets="fx3_boot_image_fuzzer serial_text_fuzzer number_file_fuzzer command_line_fuzzer"

mkdir -p "$build/fuzz-artifacts"
summary=""
failed=0
for target in $targets; do
    program="$build/testing/fuzz/$target"
    corpus="$build/fuzz-corpus/$target"
    log="$build/fuzz-artifacts/$target.log"
    mkdir -p "$corpus"
    dict=""
    [ -f "$here/$target.dict" ] && dict="-dict=$here/$target.dict"
    echo "Fuzzing $target for $seconds s"
    # shellcheck disable=SC2086
    "$program" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$target-" $dict \
        "$corpus" "$here/corpus/$target" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    if [ "$status" -eq 0 ]; then
        summary="$summary$target: ${runs:-?} runs, no failure
"
    else
        failed=1
        summary="$summary$target: FAILED (status $status) after ${runs:-?} runs; see $log
"
        tail -n 40 "$log"
    fi
done
printf '%s' "$summary"
exit $failed
