#!/usr/bin/env bash
# Builds the QUIC stack of the wolfSSL TLS backend from Debian's sources:
# wolfSSL (autotools, static, QUIC + TLS 1.3 + tickets + early data + certgen)
# and ngtcp2 with its wolfSSL crypto glue (CMake, static), installed into
# PREFIX. Native Linux (to test the backend) or mingw-w64 (the Windows build).
#   tools/build-quic-deps.sh --target linux|mingw PREFIX
# Skips the build when PREFIX already holds both libraries, built with the same
# options from the same Debian source versions (the newest apt offers, security
# updates included); PREFIX/share/velorift/debian-sources.txt names them.
set -euo pipefail

usage() { echo "usage: $0 --target linux|mingw PREFIX" >&2; exit 2; }
target=""
prefix=""
while [ $# -gt 0 ]; do
  case "$1" in
    --target) [ $# -ge 2 ] || usage; target="$2"; shift 2 ;;
    --target=*) target="${1#--target=}"; shift ;;
    -h|--help) usage ;;
    *) [ -z "$prefix" ] || usage; prefix="$1"; shift ;;
  esac
done
case "$target" in linux|mingw) ;; *) usage ;; esac
[ -n "$prefix" ] || usage
mkdir -p "$prefix"
prefix="$(cd "$prefix" && pwd)"

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

# certext and altnames: key usage, extended key usage and explicit validity
# dates in the generated certificate.
wolf_features=(
  --enable-static --disable-shared
  --enable-quic --enable-tls13 --enable-session-ticket --enable-earlydata --enable-psk
  --enable-aesctr --enable-aesgcm --enable-chacha --enable-hkdf --enable-alpn --enable-sni
  --enable-ecc --enable-certgen --enable-keygen --enable-certext --enable-altnames --enable-opensslextra
  --disable-examples --disable-crypttests --disable-benchmark
)
# Build tools, installed only when missing (dpkg-dev unpacks the sources).
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
need=()
for p in autoconf automake libtool pkg-config dpkg-dev cmake ninja-build python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ "$target" = mingw ]; then
  # The -posix compilers (std::thread in GCC 12); the toolchain file names them.
  for p in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "build-quic-deps: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=600 "${need[@]}" >/dev/null
fi

# The newest Debian sources across bookworm's suites, security updates
# included; a source folder per exact version.
work="$prefix/.src"
mkdir -p "$work"
wolf_src="$("$root/tools/windows/deb-src.sh" wolfssl "$work")"
ngtcp2_src="$("$root/tools/windows/deb-src.sh" ngtcp2 "$work")"
wolf_version="$(cat "$(dirname "$wolf_src")/.complete")"
ngtcp2_version="$(cat "$(dirname "$ngtcp2_src")/.complete")"

# The exact Debian versions are part of the recipe: a newer source rebuilds.
recipe="target=$target wolfssl=$wolf_version ngtcp2=$ngtcp2_version ${wolf_features[*]}"
stamp="$prefix/.velorift-quic-deps"
# What the programs were built from, for --version and the zip's read-me.
sources_file="$prefix/share/velorift/debian-sources.txt"
if [ -f "$stamp" ] && [ "$(head -n1 "$stamp")" = "$recipe" ] && [ -f "$prefix/lib/libwolfssl.a" ] &&
   [ -f "$prefix/lib/libngtcp2.a" ] && [ -f "$prefix/lib/libngtcp2_crypto_wolfssl.a" ] && [ -f "$sources_file" ]; then
  echo "build-quic-deps: $prefix is ready ($(tail -n1 "$stamp"))"
  exit 0
fi
# Not ready until the build below has finished.
rm -f "$stamp" "$sources_file"
jobs="$(nproc 2>/dev/null || echo 2)"

start=$(date +%s)

# wolfSSL. The library is compiled with HAVE___UINT128_T=1 but options.h does
# not carry it: every consumer must define it too (tls/wolfssl/ does).
wolf_build="$work/build-wolfssl-$target"
rm -rf "$wolf_build"
cp -a "$wolf_src" "$wolf_build"
wolf_flags=(--prefix="$prefix" "${wolf_features[@]}")
cflags="-O2 -fPIC"
if [ "$target" = mingw ]; then
  wolf_flags+=(--host=x86_64-w64-mingw32)
  # wolfSSL includes <Wincrypt.h>; mingw ships it lower-case.
  shim="$work/mingw-shim"
  mkdir -p "$shim"
  echo '#include <wincrypt.h>' >"$shim/Wincrypt.h"
  cflags="-O2 -I$shim"
  export CC=x86_64-w64-mingw32-gcc-posix
fi
(
  cd "$wolf_build"
  [ -x ./configure ] || ./autogen.sh >/dev/null
  CFLAGS="$cflags" ./configure "${wolf_flags[@]}" >configure.log 2>&1 ||
    { tail -n 40 configure.log >&2; exit 1; }
  make -j"$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
  make install >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
)
unset CC

# ngtcp2 with its wolfSSL crypto glue only.
ngtcp2_build="$work/build-ngtcp2-$target"
rm -rf "$ngtcp2_build"
cmake_flags=(
  -S "$ngtcp2_src" -B "$ngtcp2_build" -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DENABLE_WOLFSSL=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF
  -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_LIB_ONLY=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_Libev=ON -DCMAKE_DISABLE_FIND_PACKAGE_Libnghttp3=ON
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Jemalloc=ON
  -DWOLFSSL_INCLUDE_DIR="$prefix/include"
  -DWOLFSSL_LIBRARY="$prefix/lib/libwolfssl.a"
  -DCMAKE_PREFIX_PATH="$prefix"
  -DCMAKE_C_FLAGS="-DHAVE___UINT128_T=1"
)
if [ "$target" = mingw ]; then
  cmake_flags+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
                -DCMAKE_FIND_ROOT_PATH="$prefix")
fi
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
cmake "${cmake_flags[@]}" >"$work/ngtcp2-configure-$target.log" 2>&1 ||
  { tail -n 40 "$work/ngtcp2-configure-$target.log" >&2; exit 1; }
cmake --build "$ngtcp2_build" -j"$jobs" >"$work/ngtcp2-build-$target.log" 2>&1 ||
  { tail -n 40 "$work/ngtcp2-build-$target.log" >&2; exit 1; }
cmake --install "$ngtcp2_build" >/dev/null

# ngtcp2 names its static archives *_static on some versions; give them the
# plain names too so consumers link one way.
for lib in ngtcp2 ngtcp2_crypto_wolfssl; do
  if [ ! -f "$prefix/lib/lib$lib.a" ] && [ -f "$prefix/lib/lib${lib}_static.a" ]; then
    cp "$prefix/lib/lib${lib}_static.a" "$prefix/lib/lib$lib.a"
  fi
done
for lib in wolfssl ngtcp2 ngtcp2_crypto_wolfssl; do
  [ -f "$prefix/lib/lib$lib.a" ] || { echo "build-quic-deps: lib$lib.a missing in $prefix/lib" >&2; exit 1; }
done

elapsed=$(( $(date +%s) - start ))
mkdir -p "$(dirname "$sources_file")"
printf 'wolfssl %s\nngtcp2 %s\n' "$wolf_version" "$ngtcp2_version" >"$sources_file"
printf '%s\n' "$recipe" \
  "target=$target wolfssl $wolf_version, ngtcp2 $ngtcp2_version (Debian sources) built in ${elapsed}s" >"$stamp"
echo "build-quic-deps: $(tail -n1 "$stamp") into $prefix"
