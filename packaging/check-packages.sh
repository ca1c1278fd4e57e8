#!/bin/sh
# Checks the Debian packages of `make package` the way they are used: installs
# them with apt-get, then runs the updater's help, reads its manual page, looks
# at the udev rule, dry-runs a flash under the virtual board and builds a
# program against the development libraries. The packages are removed at the end,
# whatever happened (also when they were installed before the check).
#
# Usage: packaging/check-packages.sh [PACKAGE_DIR]   (default build-package)
set -eu
dir=$(cd "${1:-build-package}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
packages="lumora-cx3-updater lumora-virtual-board liblumora-flash-dev"
rule=/usr/lib/udev/rules.d/60-lumora-cx3-updater.rules

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d)

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}
cleanup() {
    # shellcheck disable=SC2086
    $sudo apt-get remove -y -qq --purge $packages >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

debs=""
for package in $packages; do
    found=$(find "$dir" -maxdepth 1 -name "${package}_*.deb")
    [ -n "$found" ] || fail "no $package package in $dir (make package builds them)"
    [ "$(echo "$found" | wc -l)" -eq 1 ] || fail "more than one $package package in $dir"
    debs="$debs $found"
done

echo "== apt-get install$debs"
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $debs > "$work/apt" 2>&1 || {
    cat "$work/apt"
    fail "apt-get install"
}
# shellcheck disable=SC2086
dpkg-query -W -f='${Package} ${Version}: Depends: ${Depends}\n' $packages

echo "== lumora_cx3_updater --help"
[ "$(command -v lumora_cx3_updater)" = /usr/bin/lumora_cx3_updater ] || fail "lumora_cx3_updater is not /usr/bin/lumora_cx3_updater"
status=0
lumora_cx3_updater --help > "$work/help" 2>&1 || status=$?
cat "$work/help"
[ "$status" -eq 0 ] || fail "lumora_cx3_updater --help exited with status $status"
grep -q -- '--usb-fw' "$work/help" || fail "the help does not list --usb-fw"

echo "== man lumora_cx3_updater"
MANPAGER=cat MANWIDTH=80 man lumora_cx3_updater > "$work/man" 2>&1 || fail "man lumora_cx3_updater: $(cat "$work/man")"
grep -q '^EXIT STATUS' "$work/man" || fail "the manual page has no EXIT STATUS section"
sed -n '1,6p' "$work/man"
# What lintian runs on a manual page: any output is a formatting warning.
page=/usr/share/man/man1/lumora_cx3_updater.1.gz
LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" > /dev/null 2> "$work/man-warnings" || true
[ ! -s "$work/man-warnings" ] || fail "groff warnings on the manual page: $(cat "$work/man-warnings")"

echo "== udev rule $rule"
[ -f "$rule" ] || fail "no udev rule at $rule"
dpkg -S "$rule" | grep -q '^lumora-cx3-updater:' || fail "$rule does not belong to lumora-cx3-updater"
grep -v '^#' "$rule" | grep -c 'TAG+="uaccess"' | sed 's/$/ devices tagged uaccess/'
grep -v '^#' "$rule" | grep -c 'GROUP="plugdev"' | sed 's/$/ devices given to group plugdev/'
! grep -v '^#' "$rule" | grep -o 'MODE="[^"]*"' | grep -vqx 'MODE="0660"' || fail "the rule sets a MODE other than 0660"
if udevadm verify --help > /dev/null 2>&1; then
    udevadm verify "$rule" || fail "udevadm verify"
fi

echo "== dry run: lumora-virtual-board -- lumora_cx3_updater --usb-fw"
head -c 70000 /dev/urandom > "$work/firmware.img"
status=0
lumora-virtual-board --board HOLM --fw-flash-out "$work/flash.bin" -- \
    lumora_cx3_updater --usb-fw "$work/firmware.img" > "$work/dry-run" 2>&1 || status=$?
[ "$status" -eq 0 ] || {
    cat "$work/dry-run"
    fail "the dry run exited with status $status"
}
tail -n 2 "$work/dry-run"
cmp -n 70000 "$work/firmware.img" "$work/flash.bin" || fail "the emulated flash does not hold the firmware"

echo "== a program built against liblumora-flash-dev"
if ! { cmake -S "$here/consumer" -B "$work/consumer" && cmake --build "$work/consumer"; } > "$work/consumer.log" 2>&1; then
    cat "$work/consumer.log"
    fail "building against the installed libraries"
fi
"$work/consumer/library_consumer" || fail "the program built against the installed libraries"

echo "package-check: all checks passed"
