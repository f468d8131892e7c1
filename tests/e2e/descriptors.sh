#!/usr/bin/env bash
# The real program in a real X window, started with its stderr as launchers and scripts leave
# it: closed, a pipe whose reader has gone, a full pipe nobody reads. Every search here fails,
# so each writes a line to the terminal; the window must go on answering all the same.
# usage: descriptors.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
export LC_ALL=C.UTF-8
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

start_xvfb || { echo "cannot start Xvfb"; exit 1; }
pids+=("$xvfb_pid")
start_standin "$build/pogoda-standin" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini"
make_rundir "$top" "$work/unreachable"
# nothing listens on port 1 of the loopback: the connection is refused at once
write_settings "$work/unreachable/pogoda.ini" http://127.0.0.1:1

# start DIR COMMAND...: the program in DIR, its stderr as the call's redirections leave it, and
# its first-paint report there too; sets $app and $win
start() { launch - "$1" QT_QPA_PLATFORM=xcb QT_LOGGING_RULES=pogoda.startup.debug=true "${@:2}"; }
stop() { kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; }
pogoda=$build/pogoda

alive() { kill -0 "$app" 2>/dev/null; }
stderr_is_null() { [ "$(readlink "/proc/$app/fd/2")" = /dev/null ]; }
# answers: a search for Zakopane paints its white panel (ASCII: xdotool types it with the
# keys the keyboard has)
answers() { search "Zakopane"; wait_for 8 pixel_is 5 60 FFFFFF; }

# failed_searches N NAME: N searches that fail, each bringing its box, which Return closes
failed_searches() {
  local i
  for i in $(seq "$1"); do
    search test-html
    wait_for 8 box_open || { echo "# $2: no box for search $i"; return 1; }
    xdotool key Return
    wait_for 5 box_closed || { echo "# $2: box $i stays"; return 1; }
    alive || { echo "# $2: the program ended after search $i"; return 1; }
  done
}

# stderr closed, and the service unreachable at start: the offline screen
start "$work/unreachable" "$pogoda" 2>&-
check "stderr closed, unreachable at start: a window shows" [ -n "$win" ]
check "stderr closed: descriptor 2 is /dev/null, not Qt's X connection" stderr_is_null
# the offline screen: nointernet.png centred on white, and nothing else
offline_screen() {
  local pic="$work/run/nointernet.png" size
  size=$(im identify -format '%w %h' "$pic") || return 1
  set -- $size
  im convert -size 800x400 xc:white "$pic" -geometry "+$(((800 - $1) / 2))+$(((400 - $2) / 2))" \
    -composite "$work/offline.png" || return 1
  shot && [ "$(im compare -fuzz 2% -metric AE "$work/shot.png" "$work/offline.png" null: 2>&1)" = 0 ]
}
check "stderr closed, unreachable at start: the offline screen" wait_for 5 offline_screen
stop

# stderr closed, and a search that fails
start "$work/run" "$pogoda" 2>&-
check "stderr closed: the weather shows" wait_for 5 pixel_is 5 60 227093
check "stderr closed: a failed search brings its box" failed_searches 1 closed
check "stderr closed: the window still answers" answers
stop

# all three closed
start "$work/run" "$pogoda" <&- >&- 2>&-
check "stdin, stdout and stderr closed: the weather shows" wait_for 5 pixel_is 5 60 227093
fds() { echo "$(readlink "/proc/$app/fd/0") $(readlink "/proc/$app/fd/1") $(readlink "/proc/$app/fd/2")"; }
check "stdin, stdout and stderr closed: all three are /dev/null" \
  [ "$(fds)" = "/dev/null /dev/null /dev/null" ]
stop

# stderr a pipe whose reader has gone: each line is EPIPE, never SIGPIPE
start "$work/run" "$top/tests/e2e/stderr_as.py" no-reader "$pogoda"
check "stderr without a reader: the weather shows" wait_for 5 pixel_is 5 60 227093
check "stderr without a reader: lives through 20 failed searches" failed_searches 20 no-reader
check "stderr without a reader: the window still answers" answers
stop

# stderr a full 4 KiB pipe that nobody reads: Qt's first-paint message at start and every
# line after it find no room
start "$work/run" "$top/tests/e2e/stderr_as.py" full "$pogoda"
check "stderr a full pipe: the window shows at all" [ -n "$win" ]
check "stderr a full pipe: the weather shows" wait_for 5 pixel_is 5 60 227093
check "stderr a full pipe: 40 failed searches each bring their box" failed_searches 40 full
check "stderr a full pipe: the window still answers" answers
stop

finish descriptors
