#!/usr/bin/env bash
# Runs the Windows build's tests under wine, headless, in a private prefix
# inside the build folder: the test .exe (tunnel on the wolfSSL backend,
# settings, log, command line, control wire form), the console programs, and,
# given the Linux build, velorift-server.exe driven from Linux (the control
# API black-box tests and tests/service/windows_program_test.cpp), and the zip
# tools/windows/package.sh makes with its source archive. Every wine
# call is bounded; the prefix's wineserver is ended on the way out. Exits
# non-zero when any test fails.
#
#   tools/windows/test.sh [BUILD_DIR] [--linux-build DIR] [GTEST_ARGS...]
#   (default BUILD_DIR /tmp/build-win; GTEST_ARGS go to every gtest program)
set -uo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
build=/tmp/build-win
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build="$1"; shift; fi
linux_build=""
if [ $# -gt 1 ] && [ "$1" = "--linux-build" ]; then linux_build="$(cd "$2" && pwd)" || exit 2; shift 2; fi
build="$(cd "$build" && pwd)" || exit 2
WINE="$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)"
WINESERVER="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINESERVER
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
# One wineserver for the whole run keeps every later wine start warm.
timeout 30 "$WINESERVER" -p >/dev/null 2>&1

failed=0
fail() {
  echo "windows/test: FAILED: $*"
  failed=1
}

tests=(
  tunnel-tests/tunnel_unit_tests.exe
  tunnel-tests/tunnel_tls_tests.exe
  tunnel-tests/tunnel_integration_tests.exe
  settings-tests/settings_tests.exe
  activity-log-tests/activity_log_tests.exe
  service-tests/service_unit_tests.exe
  control-tests/control_unit_tests.exe
  windows-tests/desktop_tests.exe
)
for t in "${tests[@]}"; do
  exe="$build/bin/$t"
  if [ ! -f "$exe" ]; then
    fail "missing $exe (run tools/windows/build.sh first)"
    continue
  fi
  echo "windows/test: $(basename "$exe")"
  # Beside the executable, as the program's files are.
  (cd "$(dirname "$exe")" && timeout 600 "$WINE" "$exe" --gtest_color=no "$@") || fail "$(basename "$exe") (exit $?)"
done

echo "windows/test: console programs"
timeout 300 python3 "$here/tools/windows/console_test.py" "$build" "$WINE" $linux_build || fail "console programs"

echo "windows/test: the zip and its source archive"
timeout 600 python3 "$here/tools/windows/package_test.py" "$build" || fail "package"

if [ -n "$linux_build" ]; then
  export VELORIFT_TEST_SERVER="$build/bin/velorift-server.exe" VELORIFT_TEST_LAUNCHER="$WINE"
  export VELORIFT_TEST_WINDOWS_HELPERS="$build/bin/windows-tests"
  for t in control_black_box_tests windows_program_tests; do
    echo "windows/test: $t with velorift-server.exe"
    timeout 900 "$linux_build/bin/$t" --gtest_color=no "$@" || fail "$t (exit $?)"
  done
else
  echo "windows/test: no --linux-build: velorift-server.exe not driven from Linux"
fi

[ $failed -eq 0 ] && echo "windows/test: all passed"
exit $failed
