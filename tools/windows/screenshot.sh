#!/usr/bin/env bash
# A screenshot of velorift-server.exe's tray icon and its silent-start
# balloon, under Xvfb in a wine virtual desktop with a Chinese-capable font,
# and (second file) its tray menu after a right click on the icon.
#
#   tools/windows/screenshot.sh [BUILD_DIR [OUT_PNG]]
#   (default /tmp/build-win and BUILD_DIR/screenshots/tray-balloon.png;
#    the menu goes to tray-menu.png beside it)
set -euo pipefail

build="$(cd "${1:-/tmp/build-win}" && pwd)"
out="${2:-$build/screenshots/tray-balloon.png}"
mkdir -p "$(dirname "$out")"
out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
menu_out="$(dirname "$out")/tray-menu.png"

need=()
for p in xvfb imagemagick x11-utils xdotool fonts-wqy-microhei; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${need[@]}" >/dev/null
fi

WINE="$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
# A prefix of its own: this one has a display, the test prefix has none.
export WINEPREFIX="$build/wine-desktop" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

display=""
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "windows/screenshot: no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x700x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
work="$(mktemp -d)"
cleanup() {
  timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY="$display"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

if [ ! -f "$WINEPREFIX/.velorift-desktop" ]; then
  timeout 180 "$WINE" wineboot --init >/dev/null 2>&1
  reg() { timeout 60 "$WINE" reg add "$@" /f >/dev/null 2>&1; }
  # One virtual desktop window: FindWindow, the tray and balloons work in it.
  reg 'HKCU\Software\Wine\Explorer' /v Desktop /d Default
  reg 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x700
  for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2" "Segoe UI" "Microsoft YaHei" SimSun; do
    reg 'HKCU\Software\Wine\Fonts\Replacements' /v "$font" /d "WenQuanYi Micro Hei"
  done
  timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true
  touch "$WINEPREFIX/.velorift-desktop"
fi

cp "$build/bin/velorift-server.exe" "$work/"
printf '{"auth_key":"screenshot","tunnel_port":%d}' $((20000 + RANDOM % 20000)) >"$work/server_config.json"
(cd "$work" && VELORIFT_ECHO_URLS=http://127.0.0.1:1/ timeout 120 "$WINE" velorift-server.exe -autostart \
   >/dev/null 2>&1) &
server=$!
driver() { timeout 30 "$WINE" "$build/bin/windows-tests/tray_driver.exe" "$@"; }
driver wait VeloriftRDPTrayWindowClass - 60 || { echo "windows/screenshot: no tray window" >&2; exit 1; }
# The balloon follows the tunnel start; give it time to be drawn.
for _ in $(seq 100); do grep -q "加速服务已就绪\|监听加速端口" "$work/server.log" 2>/dev/null && break; sleep 0.1; done
sleep 3
import -window root "$out"
echo "windows/screenshot: $out"

# The menu: a right click on the icon, at the right end of the virtual
# desktop's taskbar (the only icon there).
sleep 8  # the balloon fades
read -r w h < <(xdpyinfo | awk '/dimensions:/ {split($2, d, "x"); print d[1], d[2]}')
xdotool mousemove $((w - 12)) $((h - 12)) mousedown 3 sleep 0.2 mouseup 3 || true
sleep 1
import -window root "${menu_out%.png}-click.png"
# The same notification as the shell sends it, should the click miss.
driver post VeloriftRDPTrayWindowClass - 1124 0 0x205 || true
sleep 2
import -window root "$menu_out"
echo "windows/screenshot: $menu_out"
xdotool key Escape || true
driver post VeloriftRDPTrayWindowClass - 16 0 0 || true
wait "$server" || true
