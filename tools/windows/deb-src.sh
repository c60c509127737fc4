#!/usr/bin/env bash
# Unpacks the Debian source of a package into DEST (once), adding bookworm's
# deb-src entry to apt when the machine has none.
#   tools/windows/deb-src.sh PACKAGE DEST
set -euo pipefail
pkg="$1"
dest="$2"
if compgen -G "$dest/$pkg-*/" >/dev/null; then exit 0; fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "windows/build: adding bookworm deb-src to apt"
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
    "Suites: bookworm bookworm-updates" "Components: main" \
    "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
    $SUDO tee /etc/apt/sources.list.d/velorift-deb-src.sources >/dev/null
  $SUDO apt-get update -qq
fi
mkdir -p "$dest"
(cd "$dest" && apt-get source -qq "$pkg" >/dev/null)
