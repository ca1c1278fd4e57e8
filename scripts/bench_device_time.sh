#!/usr/bin/env bash
# The updater at the flash chip's own speed (the virtual board's --flash-timing
# typical): a 4 MiB FPGA image flashed plainly on an erased flash, then with
# --skip-unchanged on a flash that holds it, on an erased flash with an image
# whose second half is 0xFF, and on a flash that holds it but for one sector.
# Each row gives the board's own account of its time (the board-time line of the
# counts file, which does not depend on how fast the emulation runs) and the
# wall time; each --skip-unchanged row its share of the plain flash's board time.
# Usage: scripts/bench_device_time.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
board="$build/lumora-virtual-board"
bench="$build/testing/bench/flash_bench"
updater="$build/lumora_cx3_updater"
work="$build/bench/device-time"
size=$((4 << 20))
rm -rf "$work"
mkdir -p "$work"

"$bench" image "$work/fpga.bit" "$size"
"$bench" half-erased "$work/half-erased.bit" "$size"
cp "$work/fpga.bit" "$work/one-sector-changed.flash"
"$bench" flip "$work/one-sector-changed.flash" $((600 * 4096 + 77))

# timed_flash NAME FLASH_IN IMAGE [UPDATER OPTION...]: one flash on the timed
# board, which starts erased when FLASH_IN is empty. Leaves NAME.counts,
# NAME.time and NAME.txt (the transcript without its data) in the work folder.
timed_flash() {
    local name=$1 flash_in=$2 image=$3
    shift 3
    local loaded=()
    if [ -n "$flash_in" ]; then
        loaded=(--fpga-flash-in "$flash_in")
    fi
    "$board" --flash-timing typical "${loaded[@]}" --counts "$work/$name.counts" \
        --transcript "$work/$name.transcript" -- \
        "$bench" measure "$work/$name.time" -- "$updater" --usb-fpga "$image" "$@" 2>"$work/$name.log"
    cut -d' ' -f1-6 "$work/$name.transcript" >"$work/$name.txt"
    rm "$work/$name.transcript"
}

# board_time NAME: TOTAL BUSY SPI TRANSFER LATE, in milliseconds.
board_time() {
    awk '$1 == "board-time" { print $2, $3, $4, $5, $6 }' "$work/$1.counts"
}

wall_seconds() {
    awk '{ printf "%.1f", $1 }' "$work/$1.time"
}

timed_flash plain "" "$work/fpga.bit"
timed_flash held "$work/fpga.bit" "$work/fpga.bit" --skip-unchanged
timed_flash half-erased "" "$work/half-erased.bit" --skip-unchanged
timed_flash one-sector "$work/one-sector-changed.flash" "$work/fpga.bit" --skip-unchanged

read -r plain_total plain_busy _ _ plain_late < <(board_time plain)
printf 'Device time (--flash-timing typical): a 4 MiB FPGA image, 1024 sectors of 4 KiB in 64 erase blocks\n'
printf '  %-48s %10s %9s %8s %9s %7s %7s %9s\n' "" "board ms" "busy" "SPI" "transfer" "late" "wall s" "of plain"
# row NAME LABEL LIMIT: the row's figures, its share of the plain flash's board
# time and whether that share is within LIMIT percent.
verdicts=()
row() {
    local total busy spi transfer late share
    read -r total busy spi transfer late < <(board_time "$1")
    share=$(awk -v t="$total" -v p="$plain_total" 'BEGIN { printf "%.1f", 100 * t / p }')
    printf '  %-48s %10.1f %9.1f %8.1f %9.1f %7.1f %7s %8s%%\n' "$2" "$total" "$busy" "$spi" "$transfer" "$late" \
        "$(wall_seconds "$1")" "$share"
    if [ -n "$3" ]; then
        verdicts+=("$(awk -v s="$share" -v l="$3" -v n="$2" \
            'BEGIN { printf "%s: %.1f%% of the plain flash (at most %d%%): %s", n, s, l, s <= l ? "ok" : "OVER" }')")
    fi
}
row plain "plain flash, erased flash" ""
row held "--skip-unchanged, the flash holds the image" 10
row half-erased "--skip-unchanged, erased flash, image half 0xFF" 60
row one-sector "--skip-unchanged, one sector changed" 10

# Status requests (c0 c7) after each erase (40 c7) and after each sector write (40 c5).
awk -v late="$plain_late" -v busy="$plain_busy" '
    $1 == "40" && $2 == "c7" { after = "erase"; erases++ }
    $1 == "40" && $2 == "c5" { after = "write"; writes++ }
    $1 == "c0" && $2 == "c7" { if (after == "erase") erase_polls++; else if (after == "write") write_polls++ }
    $1 == "c0" && $2 == "c6" { after = "" }
    END {
        share = 100 * late / busy
        printf "plain flash: late %.1f ms, %.2f%% of busy (at most 5%%): %s\n", late, share, share <= 5 ? "ok" : "OVER"
        printf "plain flash: %.1f status requests per erase (%d erases), %.2f per sector write (%d writes)\n",
            erase_polls / erases, erases, write_polls / writes, writes
    }' "$work/plain.txt"
printf '%s\n' "${verdicts[@]}"
