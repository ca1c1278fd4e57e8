#!/bin/sh
# Where a build's time goes: the ten slowest compile and link steps of the
# last build (from Ninja's log) and the ten slowest tests of the last ctest
# run (from CTest's log), slowest first, in seconds. Wall times: on a busy
# machine they show the order of things, not their cost.
#   scripts/slowest.sh [BUILD_DIR]    (default build)
set -eu
dir=${1:-build}
count=10

if [ -f "$dir/.ninja_log" ]; then
    echo "Slowest build steps ($dir/.ninja_log):"
    # A step built again has one line per build: the last one counts.
    awk -F '\t' '!/^#/ { took[$4] = ($2 - $1) / 1000 }
                 END { for (step in took) printf "%8.1f  %s\n", took[step], step }' "$dir/.ninja_log" |
        sort -rn | head -n "$count"
else
    echo "No $dir/.ninja_log: configure $dir with the Ninja generator (make does) and build it."
fi

log="$dir/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
    echo "Slowest tests ($log):"
    awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
         /^Test time = / { printf "%8.1f  %s\n", $4, name }' "$log" | sort -rn | head -n "$count"
else
    echo "No $log: run ctest in $dir first."
fi
