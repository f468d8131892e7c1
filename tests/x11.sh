#!/usr/bin/env bash
# The real program among the other parts of an X11 desktop, under Xvfb: a close asked for while
# a search waits, a launcher's start-up notification, and window managers (openbox, xfwm4)
# asked to make the fixed window fullscreen or maximised.
# usage: x11.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
export LC_ALL=C.UTF-8
# xfwm4 keeps its settings on a session bus
[ -n "${POGODA_OWN_BUS:-}" ] || exec env POGODA_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
build=$1 top=$2
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

start_display_on_own_bus
log="$work/requests.log"; : >"$log"
start_standin "$build/pogoda-standin" "$log" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini" 2

x11() { /usr/bin/python3 "$top/tests/x11.py" "$@"; }
# show NAME DIR [VAR=VALUE...]: the program in DIR with those variables; $app, and its
# window in $win
show() { launch "$1" "$2" QT_QPA_PLATFORM=xcb "${@:3}"; }
ended() { ! kill -0 "$app" 2>/dev/null; }
stop() { ended || end_process "$app" 10 || check "the program ends on TERM, without a KILL" false; }
# watch NAME: a watcher of windows mapping and start-up messages, its lines in $watched
watch() {
  watched="$work/$1.watch"
  : >"$watched"
  /usr/bin/python3 "$top/tests/x11.py" watch 30 >"$watched" &
  watcher=$!
  pids+=("$watcher")
  wait_for 5 grep -q '^watching' "$watched"
}
unwatch() { sed 's/^/# /' "$watched"; kill "$watcher"; wait "$watcher" 2>/dev/null; }
line_of() { grep -n -m1 "$1" "$watched" | cut -d: -f1; }

# A close asked for while a search waits ends the program once the search is over, whether
# it failed or found nothing: no box, no second close. Also with every core busy (four busy
# loops each, from the close on, as the search ends), where a wait for what is pending is
# outlasted; and on a display whose events come a second late from the request on (a busy
# machine, a remote display: no shared memory, and the proxy passes no descriptors), where the
# close reaches the program half a second after the search has ended, later than any short
# wait for what is pending would look.
busy=()
busy_start() {
  for _ in $(seq $(( $(nproc) * 4 ))); do (while :; do :; done) & busy+=($!); pids+=($!); done
}
busy_stop() { [ ${#busy[@]} -eq 0 ] || { kill "${busy[@]}"; wait "${busy[@]}" 2>/dev/null; }; busy=(); }
late_out="$work/late.out"
/usr/bin/python3 "$top/tests/x11_late.py" 1 >"$late_out" &
late=$!
pids+=("$late")
wait_for 10 grep -q '^display :' "$late_out"
late_display=(DISPLAY="$(sed -n 's/^display //p' "$late_out")" QT_XCB_NO_MITSHM=1)
# Busy, the search hangs for a limit of 6 s: the test's own tools, slow to start then, give the
# close before the search ends (the slow answer comes after a fixed 1.5 s). Late, the close
# is sent 1 s after the request and seen at 2 s.
for run in "idle test-hang 2" "idle test-slow-unknown 2" "busy test-hang 6" "late test-slow-unknown 4"; do
  read -r load city limit <<<"$run"
  standin_settings "$work/run/pogoda.ini" "$limit"
  name="close-$city-$load"
  display=()
  [ "$load" = late ] && display=("${late_display[@]}")
  check "$city, $load: the window shows" show "$name" "$work/run" "${display[@]}"
  # watching first: on a busy machine the watcher's start could outlast the slow answer
  watch "$name"
  : >"$log"
  xdotool mousemove 680 25 click 1 sleep 0.3 type --delay 20 "$city"
  xdotool mousemove 765 25 click 1
  wait_for 10 grep -q "q=$city&" "$log"
  [ "$load" = late ] && { kill -USR1 "$late"; sleep 1; }
  x11 close "$win"
  # the close is in the X server's hands now; the search ends on busy cores
  [ "$load" = busy ] && busy_start
  wait_for 30 ended
  check "$city, $load: a close during the search ends the program" ended
  busy_stop
  status=none
  ended && { wait "$app"; status=$?; }
  check "$city, $load: with status 0" [ "$status" = 0 ]
  sleep 0.2
  unwatch
  check "$city, $load: and no box came, not even for a moment" bash -c "! grep -q '^map ' '$watched'"
  check "$city, $load: the terminal still has its line" says "$name" "pogoda: "
  stop
done
kill "$late"
standin_settings "$work/run/pogoda.ini" 2

# The first request goes out before the window is built. A TERM while it waits on a silent
# service ends the program at once, with nothing on the terminal; a close once the window
# shows ends it with Konin's two requests made, in order, and nothing on the terminal either.
silent_log="$work/silent.log"; : >"$silent_log"
port=$standin_port pid=$standin_pid
start_standin "$build/pogoda-standin" "$silent_log" --go-silent-on Konin || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/silent"
write_settings "$work/silent/pogoda.ini" "http://127.0.0.1:$standin_port" 10
standin_port=$port standin_pid=$pid
(cd "$work/silent" && exec env QT_QPA_PLATFORM=xcb "$build/pogoda" 2>"$work/term.err") &
app=$!
pids+=("$app")
check "a TERM at start-up: the early request reached the service" wait_for 10 grep -q 'q=Konin&' "$silent_log"
kill -TERM "$app"
wait_for 10 ended
status=none
ended && { wait "$app"; status=$?; }
check "a TERM at start-up: the program ends by it" [ "$status" = 143 ]
check "a TERM at start-up: one request" [ "$(grep -c . "$silent_log")" = 1 ]
check "a TERM at start-up: nothing on the terminal" quiet term
before=$(grep -c . "$log")
check "a close at start-up: the window shows" show close-start "$work/run"
x11 close "$win"
wait_for 15 ended
status=none
ended && { wait "$app"; status=$?; }
check "a close at start-up: the program ends, with status 0" [ "$status" = 0 ]
check "a close at start-up: Konin asked twice, nothing else" \
  [ "$(tail -n +$((before + 1)) "$log" | grep -c "^GET /data/2.5/weather?q=Konin&appid=$sample_key&lang=pl$")" = 2 ] \
  && [ "$(tail -n +$((before + 1)) "$log" | grep -c .)" = 2 ]
check "a close at start-up: nothing on the terminal" quiet close-start

# A launcher's start-up notification ends when the window maps: Qt sends "remove" for the
# DESKTOP_STARTUP_ID it was started with.
check "the desktop entry asks for start-up notification" \
  grep -qx 'StartupNotify=true' "$top/tools/desktop/invalid.pogoda.Pogoda.desktop"
watch startup
check "started by a launcher, the window shows" \
  show startup "$work/run" DESKTOP_STARTUP_ID=pogoda-test-1_TIME0
wait_for 5 grep -q '^startup ' "$watched"
unwatch
check "the start-up notification ends with remove for its ID" \
  grep -qx 'startup remove: ID=pogoda-test-1_TIME0' "$watched"
mapped=$(line_of "^map $win 800x400$") removed=$(line_of '^startup remove')
check "and only once the window has mapped" [ -n "$mapped" ] && [ -n "$removed" ] && [ "$mapped" -lt "$removed" ]
stop

# -qwindowtitle, as the manual tells it: Qt adds the program's name to the title in
# _NET_WM_NAME, which window managers show; the older WM_NAME holds the title alone.
(cd "$work/run" && exec env QT_QPA_PLATFORM=xcb "$build/pogoda" -qwindowtitle Hello 2>"$work/title.err") &
app=$!
pids+=("$app")
win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Hello' | head -n1)
property() { xprop -id "${win:-0}" "$1" | sed 's/^[^=]*= //'; }
check "-qwindowtitle Hello: _NET_WM_NAME is \"Hello — Pogoda\"" [ "$(property _NET_WM_NAME)" = '"Hello — Pogoda"' ]
check "-qwindowtitle Hello: WM_NAME is \"Hello\"" [ "$(property WM_NAME)" = '"Hello"' ]
check "the manual says so" grep -q '^.RI \\(lq title " \\(em Pogoda\\(rq"$' "$top/docs/pogoda.1"
stop

# A refused key at start-up: the not-found box stands over the shown window.
make_rundir "$top" "$work/refused"
write_settings "$work/refused/pogoda.ini" "http://127.0.0.1:$standin_port" "" \
  ffffffffffffffffffffffffffffffff
watch refused
show refused "$work/refused"
wait_for 10 bash -c "[ \$(grep -c '^map ' '$watched') -ge 2 ]"
unwatch
check "a refused key: the not-found box comes" [ "$(grep -c '^map ' "$watched")" -ge 2 ]
check "a refused key: the window maps first, the box after it" \
  [ "$(grep -m1 '^map ' "$watched" | cut -d' ' -f3)" = 800x400 ]
box=$(grep '^map ' "$watched" | grep -v ' 800x400$' | head -n1 | cut -d' ' -f2)
over() {
  local wx wy bx by bw bh
  eval "$(xdotool getwindowgeometry --shell "$win" | sed 's/^/w/')"
  wx=$wX wy=$wY
  eval "$(xdotool getwindowgeometry --shell "$1" | sed 's/^/b/')"
  bx=$((bX + bWIDTH / 2)) by=$((bY + bHEIGHT / 2))
  [ "$bx" -ge "$wx" ] && [ "$bx" -lt $((wx + 800)) ] && [ "$by" -ge "$wy" ] && [ "$by" -lt $((wy + 400)) ]
}
check "a refused key: the box stands over the window" over "${box:-0}"
check "a refused key: the terminal says why" says refused 'HTTP 401'
stop

# Fixed means fixed: a window manager's fullscreen or maximised state is taken back at once.
# Asked for as a window menu does: xfwm4 then resizes the window to the screen, openbox only
# sets the state. Neither maximises a fixed window when asked, so openbox is also shown one
# granted, as a manager that ignores the size would (xfwm4 would not take such a one back).
for wm in "openbox --sm-disable" "xfwm4 --compositor=off --sm-client-disable"; do
  name=${wm%% *}
  cases=("state add fullscreen")
  [ "$name" = openbox ] && cases+=("granted maximized")
  $wm >"$work/$name.log" 2>&1 &
  wm_pid=$!
  pids+=("$wm_pid")
  check "$name runs" wait_for 10 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
  check "$name: the window shows" show "$name" "$work/run"
  sleep 1
  for how in "${cases[@]}"; do
    check "$name, $how: sent" x11 ${how%% *} "$win" ${how#* }
    sleep 1
    x11 states "$win" | sed "s/^/# $name, $how: /"
    check "$name, $how: taken back" \
      bash -c "! /usr/bin/python3 '$top/tests/x11.py' states $win | grep -q -e FULLSCREEN -e MAXIMIZED"
    check "$name, $how: the window stays 800x400" \
      bash -c "xdotool getwindowgeometry $win | grep -q 'Geometry: 800x400$'"
  done
  stop
  # xfwm4 quits its main loop from its TERM handler, which can deadlock: not ours to test
  end_process "$wm_pid" || echo "# $name did not end within 5 s of TERM; killed"
  timeout 10 xprop -root -remove _NET_SUPPORTING_WM_CHECK
done

finish x11
