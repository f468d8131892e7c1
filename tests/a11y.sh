#!/usr/bin/env bash
# What a screen reader finds: the real program in a real X window (Xvfb), read over the
# accessibility bus (AT-SPI) as Orca reads it, on a session bus of its own.
# usage: a11y.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
export LC_ALL=C.UTF-8
[ -n "${POGODA_OWN_BUS:-}" ] || exec env POGODA_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
build=$1 top=$2
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

start_display_on_own_bus
xmodmap -e 'keycode 97 = nacute Nacute' # for Gdańsk
# the accessibility bus up before the program looks for it
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null || { echo "no accessibility bus"; exit 1; }
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1

log="$work/requests.log"; : >"$log"
start_standin "$build/pogoda-standin" "$log" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"

# show NAME: starts the program in $work/run and sets $win to its window
show() { launch "$1" "$work/run" QT_QPA_PLATFORM=xcb; }
a11y() { /usr/bin/python3 "$top/tests/a11y.py" "$@"; }

standin_settings "$work/run/pogoda.ini"
check "the weather screen shows" show weather
check "the weather screen, as a screen reader finds it" a11y weather "$win"
check "Tab, Gdańsk, Tab, Space asked for Gdańsk twice" \
  [ "$(grep -c '^GET /data/2.5/weather?q=Gda%C5%84sk&' "$log")" -eq 2 ]
kill "$app"; wait "$app" 2>/dev/null

# nothing listens on the stand-in's port once it is stopped
kill "$standin_pid"; wait "$standin_pid" 2>/dev/null
check "the offline screen shows" show offline
check "the offline screen, as a screen reader finds it" a11y offline "$win"
check "the offline screen was the one shown" says offline "pogoda: offline: "

finish a11y
