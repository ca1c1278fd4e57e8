#!/bin/sh
# Checks the Debian packages of `make package` the way they are used: runs
# lintian on them, installs them with apt-get, then runs the updater's help,
# reads the manual pages, looks at the udev rule, dry-runs a flash under the
# virtual board and builds a program against the development libraries twice
# (as the README shows it, and into a shared library), each run under the
# virtual board. At the end, whatever happened, it removes what the check
# installed and nothing else: packages installed before stay.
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
# A journal of kept bytes that a run leaves stays with the check's files, not the machine's.
export LUMORA_STATE_DIR="$work/state"

fail() {
    echo "package-check: FAILED: $*" >&2
    exit 1
}
# The packages installed now, one "name version" a line.
installed() {
    dpkg-query -W -f='${db:Status-Status} ${binary:Package} ${Version}\n' | awk '$1 == "installed" { print $2, $3 }' | sort
}
cleanup() {
    if [ -f "$work/before" ]; then
        installed | cut -d' ' -f1 > "$work/after"
        cut -d' ' -f1 "$work/before" > "$work/before-names"
        added=$(comm -13 "$work/before-names" "$work/after" | tr '\n' ' ')
        if [ -n "$added" ]; then
            echo "== apt-get purge $added"
            # shellcheck disable=SC2086
            $sudo apt-get purge -y -qq $added >/dev/null 2>&1 || echo "package-check: could not remove $added" >&2
        fi
    fi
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

echo "== lintian --pedantic"
# shellcheck disable=SC2086
lintian --pedantic --display-info --fail-on error,warning $debs || fail "lintian"

# A package installed before at another version could not be put back as it
# was: the check leaves the machine alone instead.
installed > "$work/before"
for deb in $debs; do
    package=$(dpkg-deb -f "$deb" Package)
    version=$(dpkg-deb -f "$deb" Version)
    before=$(awk -v p="$package" '$1 == p || index($1, p ":") == 1 { print $2 }' "$work/before")
    [ -z "$before" ] || [ "$before" = "$version" ] ||
        fail "$package $before is installed; the check would replace it with $version (remove it first)"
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

# lintian has already run groff over the pages: here, man finds them.
for page in lumora_cx3_updater lumora-virtual-board; do
    echo "== man $page"
    MANPAGER=cat MANWIDTH=80 man "$page" > "$work/man" 2>&1 || fail "man $page: $(cat "$work/man")"
    grep -q '^EXIT STATUS' "$work/man" || fail "the manual page of $page has no EXIT STATUS section"
    sed -n '1,6p' "$work/man"
done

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

schema=/usr/share/lumora-cx3-updater/lumora-cx3-updater-result.schema.json
echo "== the result of a dry run with --json against $schema"
[ -f "$schema" ] || fail "no result schema at $schema"
dpkg -S "$schema" | grep -q '^lumora-cx3-updater:' || fail "$schema does not belong to lumora-cx3-updater"
lumora-virtual-board --board HOLM -- lumora_cx3_updater --usb-fw "$work/firmware.img" --json 2>/dev/null |
    grep '"type":"result"' > "$work/result.jsonl" || fail "the dry run with --json gave no result"
/usr/bin/python3 "$here/../firmware_updater/check_result_objects.py" "$schema" "$work/result.jsonl" ||
    fail "the result does not follow the installed schema"
sed -n 's/.*"readback_sha256":"\([0-9a-f]*\)".*/read back: \1/p' "$work/result.jsonl"

# As the README shows it (the project sets no C++ standard), then into a
# shared library; each program runs under the virtual board.
for variant in static shared; do
    echo "== a program built against liblumora-flash-dev ($variant)"
    shared=OFF
    [ "$variant" = static ] || shared=ON
    build="$work/consumer-$variant"
    if ! { cmake -S "$here/consumer" -B "$build" -DCONSUMER_SHARED=$shared &&
        cmake --build "$build"; } > "$build.log" 2>&1; then
        cat "$build.log"
        fail "building against the installed libraries ($variant)"
    fi
    lumora-virtual-board --board HOLM -- "$build/library_consumer" ||
        fail "the program built against the installed libraries ($variant)"
done

echo "package-check: all checks passed"
