#!/usr/bin/env bash
# The program on a Wayland desktop (weston, headless): it starts natively, paints its first
# screen with the weather and stays up, with nothing on stderr.
# usage: wayland.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"
unset DISPLAY
start_weston || exit 1
pids+=("$weston_pid")
start_standin "$build/pogoda-standin" "$work/requests.log" || exit 1
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini"
launch wayland "$work/run" QT_QPA_PLATFORM=wayland
sleep 1
check "paints its first screen" painted wayland
check "stays up" kill -0 "$app"
check "looks up Konin" [ "$(grep -c 'q=Konin&' "$work/requests.log")" -eq 2 ]
check "stderr is quiet" quiet wayland
finish wayland
