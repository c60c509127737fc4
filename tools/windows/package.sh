#!/usr/bin/env bash
# Packs the Windows programs built by tools/windows/build.sh with a short
# Windows read-me (naming the Debian source versions of wolfSSL and ngtcp2
# they were built from), our licence and the third-party licence texts; and,
# beside the zip, the complete corresponding source the GPL asks a binary
# distribution to carry: our own source and Debian's source packages (.dsc,
# .orig, .debian) of the libraries built from source for the programs
# (wolfSSL, ngtcp2, cpp-httplib's single header), as built.
#   tools/windows/package.sh [BUILD_DIR [OUT_ZIP]]
#   (default /tmp/build-win and BUILD_DIR/velorift-windows-x64.zip; the
#   source archive is OUT_ZIP's name with -source before .zip)
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-/tmp/build-win}" && pwd)"
out="${2:-$build/velorift-windows-x64.zip}"
out="$(mkdir -p "$(dirname "$out")" && cd "$(dirname "$out")" && pwd)/$(basename "$out")"
src_out="${out%.zip}-source.zip"
command -v zip >/dev/null || {
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 zip >/dev/null
}

# What the build used: the QUIC prefix's record of its Debian sources and the
# httplib source the build took its header from.
quic="$build/deps/quic-mingw"
record="$quic/share/velorift/debian-sources.txt"
[ -f "$record" ] || { echo "windows/package: $record missing (run tools/windows/build.sh)" >&2; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "windows/package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
wolfssl_version="$(awk '$1 == "wolfssl" { print $2 }' "$record")"
ngtcp2_version="$(awk '$1 == "ngtcp2" { print $2 }' "$record")"
httplib_dir="$(compgen -G "$build/deps/src/cpp-httplib_*/" | head -n1)"
[ -n "$httplib_dir" ] && [ -f "$httplib_dir/.complete" ] ||
  { echo "windows/package: no cpp-httplib source in $build/deps/src (run tools/windows/build.sh)" >&2; exit 1; }
# "PACKAGE VERSION FOLDER" of each source package.
sources=(
  "wolfssl $wolfssl_version $quic/.src/wolfssl_${wolfssl_version#*:}"
  "ngtcp2 $ngtcp2_version $quic/.src/ngtcp2_${ngtcp2_version#*:}"
  "cpp-httplib $(cat "$httplib_dir/.complete") ${httplib_dir%/}"
)

stage="$build/package/velorift-windows-x64"
src_stage="$build/package/velorift-windows-x64-source"
rm -rf "$build/package"
mkdir -p "$stage/licenses" "$src_stage/debian"
for exe in velorift-server.exe velorift-client.exe velorift-tunnel.exe; do
  [ -f "$build/bin/$exe" ] || { echo "windows/package: $build/bin/$exe missing (run tools/windows/build.sh)" >&2; exit 1; }
  # Without debug info: the static executables shrink to a fraction.
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$build/bin/$exe"
done

# Debian's source packages as fetched: what dpkg-source -x unpacks again.
listed=()
for entry in "${sources[@]}"; do
  read -r name ver dir <<<"$entry"
  dsc="$dir/${name}_${ver#*:}.dsc"
  [ -f "$dsc" ] || { echo "windows/package: $dsc missing" >&2; exit 1; }
  cp "$dsc" "$src_stage/debian/"
  # The files the .dsc lists (orig and debian tarballs, signatures).
  for f in $(awk '/^Files:/ { on = 1; next } /^[^ ]/ { on = 0 } on { print $3 }' "$dsc"); do
    cp "$dir/$f" "$src_stage/debian/"
  done
  listed+=("$name $ver")
done
# Our source as committed, with the working tree's changes to tracked files.
if git -C "$here" rev-parse --git-dir >/dev/null 2>&1; then
  # A commit object of the tree as it is, touching neither it nor the stash.
  rev="$(GIT_AUTHOR_NAME=package GIT_AUTHOR_EMAIL=package@localhost GIT_COMMITTER_NAME=package \
         GIT_COMMITTER_EMAIL=package@localhost git -C "$here" stash create 2>/dev/null || true)"
  git -C "$here" archive --format=tar --prefix=velorift/ "${rev:-HEAD}" | tar -x -C "$src_stage"
else
  tar -C "$here" --exclude='./build*' --exclude=./.git -cf - . | tar -x -C "$src_stage" --one-top-level=velorift
fi
{
  echo "Complete corresponding source of velorift-windows-x64.zip (Velorift $version)"
  echo
  echo "velorift/  Velorift's own source (GPL-2.0-or-later, see velorift/LICENSE);"
  echo "           tools/windows/build.sh builds the programs on Debian 12."
  echo "debian/    Debian's source packages of the libraries built into the"
  echo "           programs, as built (unpack with: dpkg-source -x NAME.dsc):"
  for l in "${listed[@]}"; do echo "             $l"; done
} | sed 's/$/\r/' >"$src_stage/README.txt"

# The read-me names what this build was made from; Windows line ends for Notepad.
packages="$(printf '    %s\\n' "${listed[@]}")"
sed -e "s|@VERSION@|$version|" -e "s|@WOLFSSL_DEBIAN@|$wolfssl_version|" -e "s|@NGTCP2_DEBIAN@|$ngtcp2_version|" \
    -e "s|@SOURCE_ARCHIVE@|$(basename "$src_out")|" -e "s|^@SOURCE_PACKAGES@\$|${packages%\\n}|" \
    "$here/packaging/windows/README.txt" | sed 's/$/\r/' >"$stage/README.txt"
if grep -q '@[A-Z_]*@' "$stage/README.txt"; then
  echo "windows/package: unfilled placeholder in README.txt" >&2
  exit 1
fi

lic() { sed 's/$/\r/' "$1" >"$stage/licenses/$2.txt"; }
lic "$here/LICENSE" Velorift-GPL-2.0
lic "$(compgen -G "$quic/.src/wolfssl_${wolfssl_version#*:}/wolfssl-*/COPYING" | head -n1)" wolfSSL-GPL-2.0
lic "$(compgen -G "$quic/.src/ngtcp2_${ngtcp2_version#*:}/ngtcp2-*/COPYING" | head -n1)" ngtcp2-MIT
lic /usr/share/doc/libasio-dev/copyright Asio-BSL-1.0
lic /usr/share/doc/nlohmann-json3-dev/copyright nlohmann-json-MIT
lic /usr/share/doc/libcpp-httplib-dev/copyright cpp-httplib-MIT
lic "$here/third_party/uplot/LICENSE" uPlot-MIT  # the control page's chart
lic /usr/share/doc/mingw-w64-x86-64-dev/copyright mingw-w64-runtime
lic /usr/share/doc/gcc-mingw-w64-base/copyright gcc-runtime-libraries

rm -f "$out" "$src_out"
(cd "$build/package" && zip -qr -X "$out" velorift-windows-x64)
# The Debian tarballs are compressed already: stored, not deflated again.
(cd "$build/package" && zip -qr -X -n .gz:.xz:.bz2:.asc "$src_out" velorift-windows-x64-source)
echo "windows/package: $out ($(du -h "$out" | cut -f1))"
echo "windows/package: $src_out ($(du -h "$src_out" | cut -f1)): the corresponding source"
