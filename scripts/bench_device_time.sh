#!/usr/bin/env bash
# The updater at the flash chip's own speed (the virtual board's --flash-timing):
# a 4 MiB FPGA image (1024 sectors of 4 KiB in 64 erase blocks) flashed plainly on
# an erased flash with typical, varied and worst-case busy times, then, at typical
# times, with --skip-unchanged on an erased flash (a random image, and one whose
# every other sector is 0xFF), over an older image that differs in every block, on
# a flash that holds the image, and on one that holds it but for one sector.
# Each row gives the board's own account of its time (the board-time line of the
# counts file, which does not depend on how fast the emulation runs), its floor,
# how far above its floor it is and its share of the plain flash at the same
# timing; then the status requests and the checks.
#
# The floor of a row is what the chip and the protocol cost for the operations
# that the row's run asked for (its erases, writes and reads): their busy and SPI
# time, plus one control transfer per request, one status read per busy period.
# Usage: scripts/bench_device_time.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
board="$build/lumora-virtual-board"
bench="$build/testing/bench/flash_bench"
updater="$build/lumora_cx3_updater"
work="$build/bench/device-time"
# A journal of kept bytes that a run leaves stays with the run's files, not the machine's.
export LUMORA_STATE_DIR="$work/state"
size=$((4 << 20))
rm -rf "$work"
mkdir -p "$work"

"$bench" image "$work/fpga.bit" "$size"
"$bench" every-other-erased "$work/every-other.bit" "$size"
"$bench" older "$work/older.flash" "$size"
cp "$work/fpga.bit" "$work/one-sector-changed.flash"
"$bench" flip "$work/one-sector-changed.flash" $((600 * 4096 + 77))

# timed_flash NAME TIMING FLASH_IN IMAGE [UPDATER OPTION...]: one flash on the timed
# board, which starts erased when FLASH_IN is empty. Leaves NAME.counts, NAME.time
# and NAME.txt (the transcript without its data) in the work folder.
timed_flash() {
    local name=$1 timing=$2 flash_in=$3 image=$4
    shift 4
    local loaded=()
    if [ -n "$flash_in" ]; then
        loaded=(--fpga-flash-in "$flash_in")
    fi
    "$board" --flash-timing "$timing" "${loaded[@]}" --counts "$work/$name.counts" \
        --transcript "$work/$name.transcript" -- \
        "$bench" measure "$work/$name.time" -- "$updater" --usb-fpga "$image" "$@" 2>"$work/$name.log"
    cut -d' ' -f1-6 "$work/$name.transcript" >"$work/$name.txt"
    rm "$work/$name.transcript"
}

# board_time NAME: TOTAL BUSY SPI TRANSFER LATE, in milliseconds.
board_time() {
    awk '$1 == "board-time" { print $2, $3, $4, $5, $6 }' "$work/$1.counts"
}

# floor_ms NAME: busy and SPI time, and 0.15 ms for each transfer that is not a
# status read and for one status read per erase or write.
floor_ms() {
    local busy spi
    read -r _ busy spi _ _ < <(board_time "$1")
    awk -v busy="$busy" -v spi="$spi" '
        $1 == "c0" && $2 == "c7" { next }
        { requests++ }
        $1 == "40" && ($2 == "c7" || $2 == "c5") { requests++ }
        END { printf "%.1f", busy + spi + 0.15 * requests }' "$work/$1.txt"
}

wall_seconds() {
    awk '{ printf "%.1f", $1 }' "$work/$1.time"
}

timed_flash plain-typical typical "" "$work/fpga.bit"
timed_flash plain-varied varied "" "$work/fpga.bit"
timed_flash plain-max max "" "$work/fpga.bit"
timed_flash erased typical "" "$work/fpga.bit" --skip-unchanged
timed_flash every-other typical "" "$work/every-other.bit" --skip-unchanged
timed_flash older typical "$work/older.flash" "$work/fpga.bit" --skip-unchanged
timed_flash held typical "$work/fpga.bit" "$work/fpga.bit" --skip-unchanged
timed_flash one-sector typical "$work/one-sector-changed.flash" "$work/fpga.bit" --skip-unchanged

printf 'Device time (--flash-timing): a 4 MiB FPGA image, 1024 sectors of 4 KiB in 64 erase blocks\n'
printf '  %-52s %9s %8s %7s %7s %6s %7s %8s %8s\n' "" "board ms" "busy" "SPI" "late" "wall s" \
    "floor" "/floor" "of plain"
# row NAME PLAIN LABEL FLOOR_LIMIT PLAIN_LIMIT: the row's figures, its ratio to its
# floor and its share of the plain flash PLAIN, with a verdict on each limit given
# (a ratio, a percentage).
verdicts=()
row() {
    local name=$1 plain=$2 label=$3 floor_limit=$4 plain_limit=$5
    local total busy spi transfer late floor plain_total to_floor share
    read -r total busy spi transfer late < <(board_time "$name")
    read -r plain_total _ < <(board_time "$plain")
    floor=$(floor_ms "$name")
    to_floor=$(awk -v t="$total" -v f="$floor" 'BEGIN { printf "%.3f", t / f }')
    share=$(awk -v t="$total" -v p="$plain_total" 'BEGIN { printf "%.1f", 100 * t / p }')
    printf '  %-52s %9.1f %8.1f %7.1f %7.1f %6s %7.0f %8s %7s%%\n' "$label" "$total" "$busy" "$spi" "$late" \
        "$(wall_seconds "$name")" "$floor" "$to_floor" "$share"
    if [ -n "$floor_limit" ]; then
        verdicts+=("$(awk -v r="$to_floor" -v l="$floor_limit" -v n="$label" \
            'BEGIN { printf "%s: %.3f of its floor (at most %.2f): %s", n, r, l, r <= l ? "ok" : "OVER" }')")
    fi
    if [ -n "$plain_limit" ]; then
        verdicts+=("$(awk -v s="$share" -v l="$plain_limit" -v n="$label" \
            'BEGIN { printf "%s: %.1f%% of the plain flash (at most %d%%): %s", n, s, l, s <= l ? "ok" : "OVER" }')")
    fi
}
row plain-typical plain-typical "plain flash, typical" 1.06 ""
row plain-varied plain-varied "plain flash, varied" 1.06 ""
row plain-max plain-max "plain flash, max" 1.06 ""
row erased plain-typical "--skip-unchanged, erased flash, random image" 1.06 60
row every-other plain-typical "--skip-unchanged, erased flash, every other 0xFF" "" 40
row older plain-typical "--skip-unchanged, over an older image" "" 103
row held plain-typical "--skip-unchanged, identical image" "" 10
row one-sector plain-typical "--skip-unchanged, one sector changed" "" 10

# Status requests (c0 c7) after each erase (40 c7) and after each sector write (40 c5).
polls() {
    local busy late
    read -r _ busy _ _ late < <(board_time "$1")
    awk -v late="$late" -v busy="$busy" -v name="$2" '
        $1 == "40" && $2 == "c7" { after = "erase"; erases++ }
        $1 == "40" && $2 == "c5" { after = "write"; writes++ }
        $1 == "c0" && $2 == "c7" { if (after == "erase") erase_polls++; else if (after == "write") write_polls++ }
        $1 == "c0" && $2 == "c6" { after = "" }
        END {
            per_erase = erase_polls / erases
            per_write = write_polls / writes
            share = 100 * late / busy
            printf "%s: %.2f status requests per erase (%d erases, at most 12): %s; %.2f per sector write (%d writes, at most 4): %s; late %.1f ms, %.2f%% of busy (at most 3%%): %s\n",
                name, per_erase, erases, per_erase <= 12 ? "ok" : "OVER", per_write, writes,
                per_write <= 4 ? "ok" : "OVER", late, share, share <= 3 ? "ok" : "OVER"
        }' "$work/$1.txt"
}
polls plain-typical "plain flash, typical"
polls plain-varied "plain flash, varied"
printf '%s\n' "${verdicts[@]}"
