#!/usr/bin/env bash
# Flashes a 16 MiB FPGA image and a 4 MiB controller image through the updater
# under the virtual board, then sends exactly the same transfers from a bare
# libusb loop to the same emulated board, and compares. Then programs four
# boards at once, one updater each, and eight in one --all run, each against
# one board alone. Last, the rows of scripts/bench_device_time.sh: flashing at
# the flash chip's own speed, plainly and with --skip-unchanged.
# Usage: scripts/bench.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
board="$build/lumora-virtual-board"
bench="$build/testing/bench/flash_bench"
work="$build/bench"
# A journal of kept bytes that a run leaves stays with the run's files, not the machine's.
export LUMORA_STATE_DIR="$work/state"
busy=${BENCH_BUSY:-1}
rounds=${BENCH_ROUNDS:-3}
rm -rf "$work"
mkdir -p "$work"

# transfers_per_sector COUNTS SECTORS: total transfers, and per written sector
# (the request lines only, not the board's time after them).
transfers_per_sector() {
    awk -v sectors="$2" '$1 != "board-time" { total += $3 } END { printf "%d transfers, %.3f per sector", total, total / sectors }' "$1"
}

# best A B: the smaller of two times, A possibly empty.
best() {
    awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'
}

# bench_set NAME SET SIZE SECTOR_SIZE OPTION
bench_set() {
    local name=$1 set=$2 size=$3 sector_size=$4 option=$5
    local sectors=$((size / sector_size))
    local image="$work/$set.img"
    "$bench" image "$image" "$size"

    # Alternate the two and keep the best time of each: the machine's other
    # work then weighs on both alike.
    local updater_seconds="" bare_seconds="" seconds
    for round in $(seq "$rounds"); do
        "$board" --busy "$busy" --counts "$work/$set-updater.counts" -- \
            "$bench" measure "$work/$set-updater.time" -- \
            "$build/lumora_cx3_updater" "$option" "$image" 2>"$work/$set-updater.log"
        "$board" --busy "$busy" --counts "$work/$set-bare.counts" -- \
            "$bench" measure "$work/$set-bare.time" -- \
            "$bench" bare "$set" "$size" >"$work/$set-bare.out"
        read -r seconds updater_rss_kib <"$work/$set-updater.time"
        updater_seconds=$(best "$updater_seconds" "$seconds")
        read -r seconds _ <"$work/$set-bare.time"
        bare_seconds=$(best "$bare_seconds" "$seconds")
    done

    printf '%s: %d bytes, %d sectors of %d bytes, status busy %d time(s) after each erase and write, best of %d\n' \
        "$name" "$size" "$sectors" "$sector_size" "$busy" "$rounds"
    printf '  updater:   %s, %.3f s, peak RSS %d KiB (image %d KiB)\n' \
        "$(transfers_per_sector "$work/$set-updater.counts" "$sectors")" "$updater_seconds" "$updater_rss_kib" \
        $((size / 1024))
    printf '  bare loop: %s, %.3f s\n' "$(transfers_per_sector "$work/$set-bare.counts" "$sectors")" "$bare_seconds"
    # Per sector a write, a read and busy+1 status requests; per erase sector
    # an erase and busy+1 status requests.
    awk -v busy="$busy" -v per_erase=$((65536 / sector_size)) \
        'BEGIN { printf "  protocol:  %.3f per sector\n", 3 + busy + (2 + busy) / per_erase }'
    if cmp -s "$work/$set-updater.counts" "$work/$set-bare.counts"; then
        echo "  same transfers, request by request"
    else
        echo "  the transfers differ:"
        diff "$work/$set-updater.counts" "$work/$set-bare.counts" | sed 's/^/    /'
    fi
    total_updater=$(awk -v a="$total_updater" -v b="$updater_seconds" 'BEGIN { print a + b }')
    total_bare=$(awk -v a="$total_bare" -v b="$bare_seconds" 'BEGIN { print a + b }')
}

total_updater=0
total_bare=0
bench_set "FPGA bitstream" fpga $((16 << 20)) 4096 --usb-fpga
bench_set "Controller firmware" fw $((4 << 20)) 256 --usb-fw
awk -v u="$total_updater" -v b="$total_bare" 'BEGIN { printf "flash overhead ratio: %.3f\n", u / b }'

# Several boards on one hub, one updater per board started at once, each
# flashing a 1 MiB FPGA image; the same script programs one board alone.
cat >"$work/at-once.sh" <<'SCRIPT'
updater=$1 image=$2
shift 2
pids=""
for port in "$@"; do
    "$updater" --port "$port" --usb-fpga "$image" 2>/dev/null &
    pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
exit $status
SCRIPT

# bench_at_once COUNT: seconds for COUNT boards programmed at once.
bench_at_once() {
    local options=() ports=()
    for i in $(seq "$1"); do
        options+=(--port "1-1.$i" --busy "$busy")
        ports+=("1-1.$i")
    done
    "$board" "${options[@]}" -- "$bench" measure "$work/at-once.time" -- \
        sh "$work/at-once.sh" "$build/lumora_cx3_updater" "$work/at-once.img" "${ports[@]}"
    read -r seconds _ <"$work/at-once.time"
    echo "$seconds"
}

boards=4
"$bench" image "$work/at-once.img" $((1 << 20))
alone_seconds="" together_seconds=""
for round in $(seq "$rounds"); do
    alone_seconds=$(best "$alone_seconds" "$(bench_at_once 1)")
    together_seconds=$(best "$together_seconds" "$(bench_at_once "$boards")")
done
printf '%d boards at once: one updater per board, 1 MiB FPGA image each, busy %d, best of %d\n' \
    "$boards" "$busy" "$rounds"
printf '  one board alone: %.3f s\n  %d at once:       %.3f s\n' "$alone_seconds" "$boards" "$together_seconds"
awk -v t="$together_seconds" -v a="$alone_seconds" -v n="$boards" \
    'BEGIN { printf "%d boards at once: ratio %.3f (1.0: they overlap fully; %d: not at all)\n", n, t / a, n }'

# The same boards in one run: --all serves each board on a thread of its own.
# bench_all TIMING COUNT: seconds for COUNT boards programmed by one --all run,
# their flash busy as --flash-timing TIMING says.
bench_all() {
    local options=()
    for i in $(seq "$2"); do
        options+=(--port "1-1.$i" --busy "$busy" --flash-timing "$1")
    done
    "$board" "${options[@]}" -- "$bench" measure "$work/all.time" -- \
        "$build/lumora_cx3_updater" --all --usb-fpga "$work/at-once.img" 2>/dev/null
    read -r seconds _ <"$work/all.time"
    echo "$seconds"
}

# On the flash's typical times the boards' busy times overlap and the host's
# work is small: the run should take at most 1.3 times one board's. Without
# them the emulation's own work, shared by every board, sets the pace.
all_boards=8
for timing in typical none; do
    alone_seconds="" all_seconds=""
    for round in $(seq "$rounds"); do
        alone_seconds=$(best "$alone_seconds" "$(bench_all "$timing" 1)")
        all_seconds=$(best "$all_seconds" "$(bench_all "$timing" "$all_boards")")
    done
    printf '%d boards in one --all run, 1 MiB FPGA image each, --flash-timing %s, busy %d, best of %d\n' \
        "$all_boards" "$timing" "$busy" "$rounds"
    printf '  one board alone: %.3f s\n  %d with --all:    %.3f s\n' "$alone_seconds" "$all_boards" "$all_seconds"
    awk -v t="$all_seconds" -v a="$alone_seconds" -v n="$all_boards" -v timing="$timing" \
        'BEGIN { printf "%d boards with --all, timing %s: ratio %.3f (1.0: they overlap fully; %d: not at all)\n",
                 n, timing, t / a, n }'
done

"$(dirname "$0")/bench_device_time.sh" "$build"
