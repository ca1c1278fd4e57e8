#!/usr/bin/env bash
# A factory line on the device-time model (--flash-timing typical): the virtual board's
# scripted operator plugs blank boards into 4, then 8 ports of a hub, 5 boards a port, each
# action of the operator (plug in, plug in again, take out) coming 5 s after what calls for
# it. Each board goes from its boot loader to the RAM load, both flashes (a 1 MiB FPGA image,
# a 256 KiB controller firmware that is a boot image), a power cycle, a serial number and
# out. Two lines serve the same boards, one after the other:
#   station  one --station run with a ledger: every port on its own;
#   rounds   a script of --all runs, every port's board through each step together
#            (the RAM load, the FPGA flash, the firmware flash with --all, the serial
#            numbers one updater a port at once), the operator in rounds (--operator-rounds):
#            it acts on every board together a handling time after the slowest is done.
# Both wait for boards as the station does, looking at the bus every 100 ms, and the
# operator takes the same handling time per action in both: one port's action never waits
# for another's. What differs is who waits for whom.
#
# Each row, from the operator's files (--operator-dir):
#   board s     one board's board time: the mean of the boards' board-time TOTAL (each
#               board's PORT-N.txt, over its whole life: RAM load, flashes, serial number);
#               the board's own account, which does not depend on how fast the emulation runs
#   handling s  one board's handling: the operator's actions in events.txt (every plug-in,
#               replug and take-out, but the first plug-in at each port, which comes at the
#               start) times the handling time, over the boards
#   ideal b/h   every port busy all the time: ports x 3600 / (board s + handling s)
#   b/h         boards done (each taken out as the camera with both images, byte for byte,
#               and a serial number no other board has) x 3600 / the last take-out's time
#   idle s      per board, the port's time that is neither board time nor handling: the
#               operator's settle time (twice a board: after the flashes, after the serial
#               number), the restart after the RAM load, and the rest (the host: finding
#               the board, starting programs, its time above the board's account)
# The station should reach 95% of its ideal.
#
# Usage: scripts/bench_station.sh [--quick] [BUILD_DIR]
#   --quick: 0.5 s handling, 2 boards a port, to check that the bench runs.
set -euo pipefail

handling=5000 boards=5
if [ "${1:-}" = --quick ]; then
    handling=500 boards=2
    shift
fi
build=${1:-build}
board="$build/lumora-virtual-board"
updater="$build/lumora_cx3_updater"
work="$build/bench/station"
# A journal of kept bytes that a run leaves stays with the run's files, not the machine's.
export LUMORA_STATE_DIR="$work/state"
settle=300 restart=500
rm -rf "$work"
mkdir -p "$work"
"$build/testing/demo/make_demo_inputs" "$work"
boot="$work/boot.img" fpga="$work/fpga-1m.bit" firmware="$work/firmware-256k.img"

# The rounds: each step on every port's board at once, then the next when all are there.
cat >"$work/rounds.sh" <<'SCRIPT'
updater=$1 boot=$2 fpga=$3 firmware=$4 serial=$5
shift 5
count=$#
# await NAME: until every port has a NAME board, looking every 100 ms.
await() {
    until [ "$("$updater" --list 2>/dev/null | awk -v name="$1" '$2 == name' | wc -l)" -eq "$count" ]; do
        sleep 0.1
    done
}
while :; do
    await CYBOOT
    "$updater" --all --expect "$count" --usb-recov "$boot" -q
    await CYFLASH
    "$updater" --all --expect "$count" --usb-fpga "$fpga" --skip-unchanged -q
    "$updater" --all --expect "$count" --usb-fw "$firmware" --skip-unchanged -q
    await HOLM
    pids=""
    for port in "$@"; do
        "$updater" --port "$port" --usb-write-serial "$(printf '0x%x' "$serial")" -q &
        pids="$pids $!"
        serial=$((serial + 1))
    done
    for pid in $pids; do wait "$pid"; done
done
SCRIPT

# line NAME PORTS [OPERATOR OPTION...] -- COMMAND...: the operator at PORTS (comma-separated)
# with COMMAND as the line; it ends COMMAND with SIGTERM once every port's last board is out.
line() {
    local name=$1 ports=$2 status=0
    shift 2
    local options=()
    while [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    mkdir -p "$work/$name"
    "$board" --operator "$ports" --flash-timing typical --operator-boards "$boards" --handling "$handling" \
        --settle "$settle" --restart-after "$restart" "${options[@]}" --operator-dir "$work/$name" -- \
        "$@" >"$work/$name.log" 2>&1 || status=$?
    if [ "$status" -ne 143 ]; then
        echo "$name: the line ended with status $status, not by the operator's SIGTERM (see $work/$name.log)" >&2
        exit 1
    fi
}

# figures NAME PORTS: BOARDS DONE BOARD_MS HANDLING_MS IDEAL BPH PERCENT IDLE_MS SETTLE_MS RESTART_MS
figures() {
    local name=$1 ports=$2
    local fw_sha fpga_sha
    fw_sha=$(sha256sum <"$firmware" | cut -d' ' -f1)
    fpga_sha=$(sha256sum <"$fpga" | cut -d' ' -f1)
    awk -v ports="$ports" -v handling="$handling" -v settle="$settle" -v restart="$restart" \
        -v fw="$(wc -c <"$firmware") $fw_sha" -v fpga="$(wc -c <"$fpga") $fpga_sha" '
        FILENAME ~ /events.txt$/ {
            if ($4 == "plug-in" && !($2 in started)) { started[$2] = 1; next }
            if ($4 == "plug-in" || $4 == "replug" || $4 == "take-out") actions++
            if ($4 == "take-out" && $1 > span) span = $1
            next
        }
        FNR == 1 { boards++ }
        $1 == "identity" { camera[FILENAME] = $2 == "HOLM" }
        $1 == "fw-flash" { fw_ok[FILENAME] = $2 " " $3 == fw }
        $1 == "fpga-flash" { fpga_ok[FILENAME] = $2 " " $3 == fpga }
        $1 == "eeprom-serial" { serial[FILENAME] = $2; times[$2]++ }
        $1 == "board-time" { board_ms += $2 }
        END {
            for (file in camera) {
                if (camera[file] && fw_ok[file] && fpga_ok[file] && serial[file] != "ffffffffffffffff" &&
                    times[serial[file]] == 1) done++
            }
            board_ms /= boards
            handling_ms = actions * handling / boards
            ideal = ports * 3600000 / (board_ms + handling_ms)
            bph = done * 3600000 / span
            idle = span * ports / boards - board_ms - handling_ms
            printf "%d %d %.0f %.0f %.1f %.1f %.1f %.0f %.0f %.0f\n", boards, done, board_ms, handling_ms, ideal, bph,
                100 * bph / ideal, idle, 2 * settle, restart
        }' "$work/$name/events.txt" "$work/$name"/*-[0-9]*.txt
}

printf 'Station against --all in rounds: blank boards, boot loader to serial number, --flash-timing typical,\n'
printf '%d boards a port, %.1f s handling per operator action, settle %d ms, restart %d ms\n' \
    "$boards" "$(awk -v h="$handling" 'BEGIN { print h / 1000 }')" "$settle" "$restart"
printf '  %5s %-8s %6s %4s %7s %10s %9s %7s %8s %7s %14s\n' ports line boards done "board s" "handling s" \
    "ideal b/h" "b/h" "of ideal" "idle s" "settle/restart"
verdicts=()
for count in 4 8; do
    ports=$(seq -s, -f '2-1.%g' "$count")
    port_options=()
    for port in ${ports//,/ }; do port_options+=(--port "$port"); done
    printf 'range 0x1000 0x1fff\n' >"$work/ledger-$count.txt"
    line "station-$count" "$ports" -- "$updater" --station --usb-recov "$boot" --usb-fpga "$fpga" \
        --usb-fw "$firmware" --serial-from "$work/ledger-$count.txt" "${port_options[@]}"
    line "rounds-$count" "$ports" --operator-rounds -- \
        sh "$work/rounds.sh" "$updater" "$boot" "$fpga" "$firmware" 0x2000 ${ports//,/ }
    station_bph=""
    for kind in station rounds; do
        read -r total done board_ms handling_ms ideal bph percent idle settle_ms restart_ms \
            < <(figures "$kind-$count" "$count")
        printf '  %5d %-8s %6d %4d %7.2f %10.2f %9.1f %7.1f %7.1f%% %7.2f %7.2f/%.2f\n' "$count" "$kind" "$total" \
            "$done" "$(awk -v v="$board_ms" 'BEGIN { print v / 1000 }')" \
            "$(awk -v v="$handling_ms" 'BEGIN { print v / 1000 }')" "$ideal" "$bph" "$percent" \
            "$(awk -v v="$idle" 'BEGIN { print v / 1000 }')" \
            "$(awk -v v="$settle_ms" 'BEGIN { print v / 1000 }')" "$(awk -v v="$restart_ms" 'BEGIN { print v / 1000 }')"
        if [ "$done" -ne "$total" ]; then
            verdicts+=("$count ports, $kind: $((total - done)) of $total boards not done (see $work/$kind-$count)")
        fi
        if [ "$kind" = station ]; then
            station_bph=$bph
            verdicts+=("$(awk -v p="$percent" -v n="$count" \
                'BEGIN { printf "%d ports, station: %.1f%% of its ideal (at least 95%%): %s", n, p, (p >= 95 ? "ok" : "UNDER") }')")
        else
            verdicts+=("$(awk -v s="$station_bph" -v r="$bph" -v n="$count" \
                'BEGIN { printf "%d ports: the station makes %.3f times the boards an hour of --all in rounds", n, s / r }')")
        fi
    done
done
printf '%s\n' "${verdicts[@]}"
