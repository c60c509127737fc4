#!/usr/bin/env bash
# Packs the Windows programs built by tools/windows/build.sh with a short
# Windows read-me and the third-party licence texts:
#   tools/windows/package.sh [BUILD_DIR [OUT_ZIP]]
#   (default /tmp/build-win and BUILD_DIR/velorift-windows-x64.zip)
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-/tmp/build-win}" && pwd)"
out="${2:-$build/velorift-windows-x64.zip}"
command -v zip >/dev/null || {
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 zip >/dev/null
}

stage="$build/package/velorift-windows-x64"
rm -rf "$build/package"
mkdir -p "$stage/licenses"
for exe in velorift-server.exe velorift-client.exe velorift-tunnel.exe; do
  [ -f "$build/bin/$exe" ] || { echo "windows/package: $build/bin/$exe missing (run tools/windows/build.sh)" >&2; exit 1; }
  # Without debug info: the static executables shrink to a fraction.
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$build/bin/$exe"
done
# Windows line ends for Notepad.
sed 's/$/\r/' "$here/packaging/windows/README.txt" >"$stage/README.txt"

lic() { sed 's/$/\r/' "$1" >"$stage/licenses/$2.txt"; }
src="$build/deps/quic-mingw/.src"
lic "$(compgen -G "$src/wolfssl-*/COPYING" | head -n1)" wolfSSL-GPL-2.0
lic "$(compgen -G "$src/ngtcp2-*/COPYING" | head -n1)" ngtcp2-MIT
lic /usr/share/doc/libasio-dev/copyright Asio-BSL-1.0
lic /usr/share/doc/nlohmann-json3-dev/copyright nlohmann-json-MIT
lic /usr/share/doc/libcpp-httplib-dev/copyright cpp-httplib-MIT
lic /usr/share/doc/mingw-w64-x86-64-dev/copyright mingw-w64-runtime
lic /usr/share/doc/gcc-mingw-w64-base/copyright gcc-runtime-libraries

rm -f "$out"
(cd "$build/package" && zip -qr -X "$out" velorift-windows-x64)
echo "windows/package: $out ($(du -h "$out" | cut -f1))"
