#!/usr/bin/env bash
# Flashes a 16 MiB FPGA image and a 4 MiB controller image through the updater
# under the virtual board, then sends exactly the same transfers from a bare
# libusb loop to the same emulated board, and compares.
# Usage: scripts/bench.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
board="$build/lumora-virtual-board"
bench="$build/testing/bench/flash_bench"
work="$build/bench"
busy=${BENCH_BUSY:-1}
rounds=${BENCH_ROUNDS:-3}
rm -rf "$work"
mkdir -p "$work"

# transfers_per_sector COUNTS SECTORS: total transfers, and per written sector.
transfers_per_sector() {
    awk -v sectors="$2" '{ total += $3 } END { printf "%d transfers, %.3f per sector", total, total / sectors }' "$1"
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
