#!/usr/bin/env bash
# Runs every operation of the updater against emulated boards and shows what
# an operator would see. Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail

build=${1:-build}
updater="$build/lumora_cx3_updater"
board="$build/lumora-virtual-board"
work="$build/demo"
# A journal of kept bytes that a run leaves stays with the run's files, not the machine's.
export LUMORA_STATE_DIR="$work/state"
rm -rf "$work"
mkdir -p "$work"
"$build/testing/demo/make_demo_inputs" "$work"

step() {
    printf '\n\033[1m==> %s\033[0m\n' "$1"
    printf '$ %s\n' "${*:2}"
}

# run DESCRIPTION COMMAND...: shows the command and its output; stops the demo
# when it fails.
run() {
    step "$@"
    if ! "${@:2}"; then
        printf '\nDemo step failed: %s\n' "$1" >&2
        exit 1
    fi
}

# fails DESCRIPTION COMMAND...: the same for a command that must end with
# exit status 1.
fails() {
    step "$@"
    local status=0
    "${@:2}" || status=$?
    echo "    exit status $status"
    if [ "$status" -ne 1 ]; then
        printf '\nDemo step did not fail as it should: %s\n' "$1" >&2
        exit 1
    fi
}

same_prefix() {
    local size
    size=$(stat -c %s "$1")
    cmp -n "$size" "$1" "$2" && echo "    (the flash holds the file's $size bytes)"
}

run "Help" "$updater" --help

run "Program the FPGA bitstream on a HOLM board at SuperSpeed" \
    "$board" --board HOLM --busy 2 --fpga-flash-out "$work/fpga-flash.bin" -- \
    "$updater" --usb-fpga "$work/fpga.bit"
same_prefix "$work/fpga.bit" "$work/fpga-flash.bin"

run "Program the controller firmware" \
    "$board" --board HOLM --fw-flash-out "$work/fw-flash.bin" -- \
    "$updater" --usb-fw "$work/firmware.img"
same_prefix "$work/firmware.img" "$work/fw-flash.bin"

# in_terminal DESCRIPTION COMMAND...: `run` on a terminal, where the per-sector
# lines give way to one live line; script(1) gives the run a terminal even when
# the demo's output goes to a file.
in_terminal() {
    local command
    command=$(printf '%q ' "${@:2}")
    command=${command% }
    step "$1" script -qec "'$command'" /dev/null
    script -qec "$command" /dev/null || { printf '\nDemo step failed: %s\n' "$1" >&2; exit 1; }
}

in_terminal "On a terminal: one live progress line instead of a line per sector (a 4 MiB bitstream)" \
    "$board" --board HOLM -- "$updater" --usb-fpga "$work/fpga-4m.bit"

# The flash at the chip's own speed: what the board's time was spent on.
board_time() {
    awk '$1 == "board-time" { printf "    board time %.1f ms: flash busy %.1f, SPI %.1f, transfers %.1f, ready seen late %.1f\n", \
        $2, $3, $4, $5, $6 }' "$1"
}
in_terminal "At the flash chip's own speed (150 ms an erase, 0.4 ms per 256 bytes written): a 1 MiB bitstream" \
    "$board" --board HOLM --flash-timing typical --fpga-flash-out "$work/fpga-timed.bin" \
    --counts "$work/timed-plain.counts" -- "$updater" --usb-fpga "$work/fpga-1m.bit"
board_time "$work/timed-plain.counts"
in_terminal "The same bitstream again with --skip-unchanged: the blocks that hold it are only read" \
    "$board" --board HOLM --flash-timing typical --fpga-flash-in "$work/fpga-timed.bin" \
    --counts "$work/timed-skip.counts" -- "$updater" --usb-fpga "$work/fpga-1m.bit" --skip-unchanged
board_time "$work/timed-skip.counts"

run "Check that the FPGA flash holds the bitstream, without writing it" \
    "$board" --board HOLM --fpga-flash-in "$work/fpga-flash.bin" --transcript "$work/verify.txt" -- \
    "$updater" --usb-fpga "$work/fpga.bit" --verify-only
echo "    requests sent (bmRequestType bRequest; c0 c6 reads an FPGA sector):"
awk '{ print $1, $2 }' "$work/verify.txt" | sort | uniq -c | sed 's/^ */        /'

# One byte of sector 4 (bytes 16384 to 20479) changed.
cp "$work/fpga-flash.bin" "$work/fpga-flash-changed.bin"
byte=$(od -An -tu1 -j 20000 -N 1 "$work/fpga-flash.bin")
printf "\\$(printf %03o $(((byte + 1) % 256)))" |
    dd of="$work/fpga-flash-changed.bin" bs=1 seek=20000 conv=notrunc status=none
fails "A byte of sector 4 changed: the check names the sector" \
    "$board" --board HOLM --fpga-flash-in "$work/fpga-flash-changed.bin" -- \
    "$updater" --usb-fpga "$work/fpga.bit" --verify-only

run "Save the first 64 KiB of the FPGA flash into a file" \
    "$board" --board HOLM --fpga-flash-in "$work/fpga-flash.bin" -- \
    "$updater" --usb-save-fpga "$work/fpga-saved.bin" --size 64K
cmp -n 65536 "$work/fpga-saved.bin" "$work/fpga-flash.bin" &&
    echo "    (the file holds the flash's first $(stat -c %s "$work/fpga-saved.bin") bytes)"

fails "The board is unplugged while saving: no file is left, not even a part" \
    "$board" --board HOLM --fpga-flash-in "$work/fpga-flash.bin" --gone-after 5 -- \
    "$updater" --usb-save-fpga "$work/fpga-lost.bin" --size 64K
left=$(find "$work" -name '*fpga-lost*' | wc -l)
echo "    files named *fpga-lost*: $left"
[ "$left" -eq 0 ]

run "Write the serial number on a board that keeps it in its EEPROM (system 0x30, revision B)" \
    "$board" --board GALEN --system-id 0x30 --eeprom-address 0x5e --eeprom-out "$work/eeprom.bin" -- \
    "$updater" --usb-write-serial 0x4d2
run "Read it back" \
    "$board" --board GALEN --system-id 0x30 --eeprom-address 0x5e --eeprom-in "$work/eeprom.bin" -- \
    "$updater" --usb-read-serial

run "Write the serial number on a board that keeps it in a flash record (system 0x23)" \
    "$board" --board ORVANE --system-id 0x23 --fpga-flash-in "$work/fpga-flash.bin" \
    --fpga-flash-out "$work/fpga-flash-serial.bin" -- \
    "$updater" --usb-write-serial 0xc0ffee
run "Read it back" \
    "$board" --board ORVANE --system-id 0x23 --fpga-flash-in "$work/fpga-flash-serial.bin" -- \
    "$updater" --usb-read-serial

run "Load a boot image into the RAM of a controller in its boot loader (USB 2 port)" \
    "$board" --board CYBOOT --speed 480 --ram-out "$work/ram.txt" -- \
    "$updater" --usb-recov "$work/boot.img"
echo "    RAM as the board saw it:"
head -n 3 "$work/ram.txt" | sed 's/^/    /'

# The recovery of the README's tour, as one script at one port: the board in
# its boot loader takes the RAM load on the port's USB 2 side (1-1), leaves the
# bus and comes back 1.2 s later on its SuperSpeed side (2-1) as the flash
# programmer, which then takes the controller firmware.
cat >"$work/recover.sh" <<'SCRIPT'
updater=$1 boot=$2 firmware=$3
"$updater" --usb-recov "$boot" --wait 10 --port 1-1 &&
    "$updater" --usb-fw "$firmware" --wait 10 --port 1-1
SCRIPT
run "Recover a board stuck in its boot loader at port 1-1, in one script" \
    "$board" --port 1-1 --board CYBOOT --speed 480 --leave-after-start \
    --port 1-1 --board CYFLASH --back-after 1200 --fw-flash-out "$work/fw-flash-recovered.bin" -- \
    sh "$work/recover.sh" "$updater" "$work/boot.img" "$work/firmware.img"
same_prefix "$work/firmware.img" "$work/fw-flash-recovered.bin"
echo "    recover.sh:"
sed 's/^/        /' "$work/recover.sh"

# The loop of the manual page's SEVERAL BOARDS: list the boards, program each
# listed one at once (one updater per port), report each board's status.
cat >"$work/program-every-board.sh" <<'SCRIPT'
updater=$1 bitstream=$2 logs=$3
"$updater" --list
running=""
for port in $("$updater" --list | awk 'NF == 3 { print $1 }'); do
    "$updater" --port "$port" --usb-fpga "$bitstream" 2>"$logs/fpga-$port.log" &
    running="$running $!:$port"
done
status=0
for job in $running; do
    port=${job#*:}
    if wait "${job%%:*}"; then echo "$port done"; else echo "$port FAILED"; status=1; fi
done
exit $status
SCRIPT
hub=()
for board_at in 1-1.1:HOLM 1-1.2:HOLM 1-1.3:GALEN; do
    port=${board_at%%:*}
    hub+=(--port "$port" --board "${board_at#*:}" --busy 2 --fpga-flash-out "$work/fpga-flash-$port.bin")
done
run "Three boards on one hub: list them, then program all three at once" \
    "$board" "${hub[@]}" -- sh "$work/program-every-board.sh" "$updater" "$work/fpga.bit" "$work"
for port in 1-1.1 1-1.2 1-1.3; do
    printf '    %s' "$port"
    same_prefix "$work/fpga.bit" "$work/fpga-flash-$port.bin"
done
echo "    program-every-board.sh, the loop of the manual page's SEVERAL BOARDS:"
sed 's/^/        /' "$work/program-every-board.sh"

# four_boards [BOARD_OPTION...]: the four boards of the --all scenes, each with
# the options given; the board at 1-1.3 reads back every FPGA sector with one
# bit flipped.
four_boards() {
    hub=()
    for board_at in 1-1.1:HOLM 1-1.2:HOLM 1-1.3:GALEN 1-1.4:ORVANE; do
        port=${board_at%%:*}
        hub+=(--port "$port" --board "${board_at#*:}" --busy 2 --fpga-flash-out "$work/fpga-flash-all-$port.bin" "$@")
        if [ "$port" = 1-1.3 ]; then hub+=(--fault request=0xc6,kind=corrupt,every); fi
    done
}
four_boards
fails "Four boards on one hub in one run with --all, one of them failing: each line carries its board's port, one summary, one status" \
    "$board" "${hub[@]}" -- "$updater" --usb-fpga "$work/fpga.bit" --all
for port in 1-1.1 1-1.2 1-1.4; do
    printf '    %s' "$port"
    same_prefix "$work/fpga.bit" "$work/fpga-flash-all-$port.bin"
done

# The same on a terminal, on the flash chip's typical times: one live line per
# board, redrawn together below the other lines, then the summary.
four_boards --flash-timing typical
in_terminal=$(printf '%q ' "$board" "${hub[@]}" -- "$updater" --usb-fpga "$work/fpga.bit" --all)
in_terminal=${in_terminal% }
step "The same four boards on a terminal: one live line per board, then the summary" \
    script -qec "'$in_terminal'" /dev/null
status=0
script -qec "$in_terminal" /dev/null || status=$?
echo "    exit status $status"

fails "A board on a USB 2 port is refused" \
    "$board" --board HOLM --speed 480 -- "$updater" --usb-fw "$work/firmware.img"

printf '\nDemo finished: every operation ran against the emulated boards.\n'
