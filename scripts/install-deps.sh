#!/bin/sh
# Installs the Debian packages of scripts/debian-packages.txt that are missing.
# Says so in one line; apt's own output is shown only when it fails.
set -eu
here=$(dirname "$0")
list=${1:-"$here/debian-packages.txt"}

missing=""
count=0
for pkg in $(grep -v '^#' "$list"); do
    count=$((count + 1))
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing="$missing $pkg"
done
if [ -z "$missing" ]; then
    echo "Packages: all $count listed in ${list#./} are installed"
    exit 0
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing packages:$missing"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# shellcheck disable=SC2086
if ! { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends $missing; } > "$log" 2>&1; then
    cat "$log" >&2
    echo "Installing packages failed" >&2
    exit 1
fi
