#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Velorift.
# Safe to run repeatedly; does nothing when everything is already present.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev gnutls-bin
  libasio-dev libcpp-httplib-dev nlohmann-json3-dev libcurl4-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang llvm libclang-rt-14-dev
  iproute2 procps curl python3
  # A second QUIC stack for the interop test (built offline from Debian's Go tree).
  golang-go golang-github-lucas-clemente-quic-go-dev golang-golang-x-crypto-dev
  # The real Remote Desktop test (tests/rdp) and benchmark (bench/rdp): the
  # test starts its own xrdp, Xvnc, Xvfb and xfreerdp; no system service is used.
  xrdp freerdp2-x11 xvfb tigervnc-standalone-server tigervnc-tools openssl xterm libxtst6
)
# Browser tests need chromium; they are skipped (not failed) only when asked.
# The control page is Chinese and shows status symbols (🟢, ⏹): without a CJK
# and an emoji font chromium draws them as empty boxes.
if [ "${VELORIFT_NO_BROWSER:-0}" != "1" ]; then
  APT_PACKAGES+=(chromium fonts-wqy-microhei fonts-noto-color-emoji)
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # Debian enables and starts xrdp's services on install where systemd runs;
  # the tests start their own xrdp, so do not leave an RDP server listening.
  if [[ " ${missing[*]} " == *" xrdp "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now xrdp xrdp-sesman >/dev/null 2>&1 || true
  fi
fi

# Page tests: playwright-core drives Debian's chromium (no browser download).
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ -f "$here/tests/page/package.json" ] && [ ! -d "$here/tests/page/node_modules/playwright-core" ]; then
  (cd "$here/tests/page" && npm install --no-audit --no-fund --silent)
fi
echo "install-deps: ok"
