#!/usr/bin/env bash
# Runs the Windows test executables built by tools/windows/build.sh under wine,
# in a private prefix inside the build folder, headless. Exits non-zero when
# any test fails.
#
#   tools/windows/test.sh [BUILD_DIR [GTEST_ARGS...]]     (default /tmp/build-win)
set -uo pipefail

build="${1:-/tmp/build-win}"
[ $# -gt 0 ] && shift  # the rest goes to every test executable (--gtest_filter=...)
build="$(cd "$build" && pwd)" || exit 2
WINE="$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

cleanup() { timeout 30 "$WINESERVER" -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows/test: creating the wine prefix $WINEPREFIX"
  timeout 120 "$WINE" wineboot --init >/dev/null 2>&1 || { echo "windows/test: wineboot failed"; exit 2; }
  # Without a display, windows and message loops need the null graphics
  # driver; registry settings take effect in a new wineserver.
  timeout 60 "$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
  timeout 30 "$WINESERVER" -k >/dev/null 2>&1
fi

tests=(
  "$build/bin/settings-tests/settings_tests.exe"
  "$build/bin/activity-log-tests/activity_log_tests.exe"
  "$build/bin/platform-tests/platform_udp_tests.exe"
)
failed=0
for exe in "${tests[@]}"; do
  if [ ! -f "$exe" ]; then
    echo "windows/test: missing $exe (run tools/windows/build.sh first)"
    failed=1
    continue
  fi
  echo "windows/test: $(basename "$exe")"
  # Beside the executable, as the program's files are.
  (cd "$(dirname "$exe")" && timeout 300 "$WINE" "$exe" --gtest_color=no "$@")
  rc=$?
  if [ $rc -ne 0 ]; then
    echo "windows/test: $(basename "$exe") failed (exit $rc)"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "windows/test: all passed"
exit $failed
