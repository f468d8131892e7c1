#!/usr/bin/env bash
# The program on a Wayland desktop (weston, headless): it starts natively, paints its first
# screen with the weather and stays up, with nothing on stderr; a close asked for while a
# search waits ends it once the search is over; a compositor that stops answering does not
# hold it.
# usage: wayland.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
export LC_ALL=C.UTF-8
# the search is asked for over the accessibility bus, which lives on a session bus
[ -n "${POGODA_OWN_BUS:-}" ] || exec env POGODA_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"
unset DISPLAY
# under the sanitizers: what Qt's Wayland plugin leaves at the end is known, found by its whole
# stack (libwayland has no frame pointers)
export LSAN_OPTIONS="suppressions=$top/tests/qt-wayland.supp:fast_unwind_on_malloc=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
dbus-update-activation-environment XDG_RUNTIME_DIR
start_weston || exit 1
pids+=("$weston_pid")
log="$work/requests.log"
start_standin "$build/pogoda-standin" "$log" || exit 1
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini"
launch wayland "$work/run" QT_QPA_PLATFORM=wayland
sleep 1
check "paints its first screen" painted wayland
check "stays up" kill -0 "$app"
check "looks up Konin" [ "$(grep -c 'q=Konin&' "$log")" -eq 2 ]
check "stderr is quiet" quiet wayland
end_process "$app"

# A close asked for while a search waits ends the program once the search is over, whether it
# failed or found nothing: no box, not even for a moment. weston's headless backend has no
# input, so the search is asked for over the accessibility bus, and the close comes from a
# proxy of the connection, as the compositor sends it. Late, what the compositor sends comes
# 3 s late from the request on (a busy machine): the close, given at once, reaches the program
# over a second after the search has ended (1.5 s for the slow answer, 2 s for the time limit),
# later than any short wait for what is pending would look; also on a connection handed over
# in WAYLAND_SOCKET.
ended() { ! kill -0 "$app" 2>/dev/null; }
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null || check "the accessibility bus is up" false
for run in "idle test-hang 2 -" "idle test-slow-unknown 2 -" "late test-slow-unknown 4 -" \
  "late test-hang 2 handed"; do
  read -r load city limit how <<<"$run"
  name="close-$city-$load" what="$city, $load"
  [ "$how" = handed ] && name+=-handed what+=", handed a socket"
  standin_settings "$work/run/pogoda.ini" "$limit"
  out="$work/$name.proxy"
  /usr/bin/python3 "$top/tests/wayland_late.py" 3 >"$out" &
  proxy=$!
  pids+=("$proxy")
  wait_for 10 grep -q '^display ' "$out"
  via=(WAYLAND_DISPLAY="$(sed -n 's/^display //p' "$out")")
  command=()
  [ "$how" = handed ] && command=(/usr/bin/python3 "$top/tests/wayland_late.py" hand "${via[0]#*=}" "$build/pogoda")
  launch "$name" "$work/run" QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "${via[@]}" "${command[@]}"
  check "$what: the window shows" painted "$name"
  : >"$log"
  /usr/bin/python3 "$top/tests/a11y.py" search "$city" >"$work/$name.search" 2>&1 &
  pids+=($!)
  check "$what: the search starts" wait_for 10 grep -q "q=$city&" "$log"
  [ "$load" = late ] && kill -USR1 "$proxy"
  kill -USR2 "$proxy"
  wait_for 30 ended
  check "$what: a close during the search ends the program" ended
  status=none
  ended && { wait "$app"; status=$?; }
  check "$what: with status 0" [ "$status" = 0 ]
  sed "s/^/# /" "$out" "$work/$name.search" "$work/$name.err"
  window=$(grep -m1 '^toplevel ' "$out" | cut -d' ' -f2)
  check "$what: the close went to the window" grep -qx "close ${window:-none}" "$out"
  check "$what: and no box came, not even for a moment" [ "$(grep -c '^toplevel ' "$out")" = 1 ]
  check "$what: the terminal still has its line" says "$name" "pogoda: "
  ended || end_process "$app"
  end_process "$proxy"
done

# A compositor that stops answering holds the program for a while only: with no close, the box
# still comes, the search's end not waiting on the compositor's answer for good.
standin_settings "$work/run/pogoda.ini" 2
out="$work/silent.proxy"
/usr/bin/python3 "$top/tests/wayland_late.py" 3600 >"$out" &
proxy=$!
pids+=("$proxy")
wait_for 10 grep -q '^display ' "$out"
launch silent "$work/run" QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  WAYLAND_DISPLAY="$(sed -n 's/^display //p' "$out")"
check "a silent compositor: the window shows" painted silent
: >"$log"
/usr/bin/python3 "$top/tests/a11y.py" search test-hang >"$work/silent.search" 2>&1 &
pids+=($!)
check "a silent compositor: the search starts" wait_for 10 grep -q "q=test-hang&" "$log"
kill -USR1 "$proxy"
check "a silent compositor: the box comes all the same" \
  wait_for 30 bash -c "[ \$(grep -c '^toplevel ' '$out') -ge 2 ]"
sed 's/^/# /' "$out"
end_process "$app"
end_process "$proxy"
finish wayland
