#!/bin/sh
# Installs the Debian packages of scripts/debian-packages.txt that are missing.
# Silent when everything is already there.
set -eu
here=$(dirname "$0")
list=${1:-"$here/debian-packages.txt"}

missing=""
for pkg in $(grep -v '^#' "$list"); do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "installed" ] || missing="$missing $pkg"
done
[ -n "$missing" ] || exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# shellcheck disable=SC2086
$sudo apt-get install -y -qq --no-install-recommends $missing
