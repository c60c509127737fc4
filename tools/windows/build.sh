#!/usr/bin/env bash
# Cross-builds Velorift for Windows with mingw-w64 on Debian 12: the program
# velorift-server.exe (GUI, no console), the console programs
# velorift-client.exe and velorift-tunnel.exe, all static on the wolfSSL TLS
# backend, and the test executables that tools/windows/test.sh runs under
# wine. The QUIC stack (wolfSSL + ngtcp2) and GoogleTest are built once into
# BUILD_DIR/deps and reused. Pack the programs with tools/windows/package.sh.
#
#   tools/windows/build.sh [BUILD_DIR]     (default /tmp/build-win)
#   executables in BUILD_DIR/bin
set -euo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-/tmp/build-win}"
build="$(mkdir -p "$build" && cd "$build" && pwd)"
toolchain="$here/cmake/toolchains/mingw-w64-x86_64.cmake"
jobs="${VELORIFT_JOBS:-2}"

# The cross compilers, wine to run the tests, GoogleTest sources to build for
# mingw, the header-only libraries shared with the Linux build, and what the
# QUIC stack's build needs.
APT_PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 googletest
  cmake ninja-build dpkg-dev autoconf automake libtool pkg-config
  nlohmann-json3-dev libasio-dev libcpp-httplib-dev
)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "windows/build: installing ${missing[*]}"
  $SUDO apt-get update -qq -o DPkg::Lock::Timeout=600
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
fi

# wolfSSL and ngtcp2 for mingw (skipped when the prefix is ready).
quic_prefix="$build/deps/quic-mingw"
"$here/tools/build-quic-deps.sh" --target mingw "$quic_prefix"

# GoogleTest for mingw, from Debian's sources; built once per build folder.
gtest_src=/usr/src/googletest
gtest_prefix="$build/deps/googletest"
if [ ! -f "$gtest_prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "windows/build: building GoogleTest for mingw"
  cmake -S "$gtest_src" -B "$build/deps/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON \
    -Dgtest_force_shared_crt=OFF >/dev/null
  cmake --build "$build/deps/googletest-build" -j"$jobs" >/dev/null
  cmake --install "$build/deps/googletest-build" >/dev/null
fi

# Debian's httplib.h is split (its code is in a Linux library); the source
# package has the single-file header the Windows build compiles in.
httplib_header="$("$here/tools/windows/deb-src.sh" cpp-httplib "$build/deps/src")/httplib.h"

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELORIFT_BUILD_BENCH=OFF -DVELORIFT_QUIC_DEPS="$quic_prefix" \
  -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" -DVELORIFT_HTTPLIB_HEADER="$httplib_header"
cmake --build "$build" -j"$jobs"
echo "windows/build: executables in $build/bin"
