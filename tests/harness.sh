# Shared by the shell tests, after tools/common.sh: a scratch folder $work removed at exit with
# every process in $pids, counted checks, and the program started the way a user starts it.

work=$(mktemp -d)
pids=()
# end_process PID [SECONDS]: TERM, then KILL if it has not ended within SECONDS (5); false if it
# took the KILL. Another program's TERM handler can deadlock (xfwm4's): no test waits forever.
end_process() {
  local pid=$1 until=$((SECONDS + ${2:-5}))
  kill "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $until ] || { kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; return 1; }
    sleep 0.1
  done
  wait "$pid" 2>/dev/null
  return 0
}
cleanup() {
  local p until=$((SECONDS + 5))
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && [ $SECONDS -lt $until ]; do sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

passed=0 failed=0
check() { # name command...
  local name=$1; shift
  if "$@"; then echo "ok - $name"; passed=$((passed + 1))
  else echo "not ok - $name"; failed=$((failed + 1)); fi
}
# finish NAME: the tally, and the exit status
finish() { echo "$1: $passed passed, $failed failed"; [ "$failed" -eq 0 ]; exit; }

# im TOOL ARG...: ImageMagick's convert, identify, compare or import. ImageMagick 7 (Debian 13)
# is one program, magick, whose own convert reads some options otherwise; 6 has no magick.
if command -v magick >/dev/null; then
  im() { [ "$1" != convert ] || shift; magick "$@"; }
else
  im() { "$@"; }
fi

# wait_for SECONDS command...: true once the command succeeds
wait_for() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $end ] && return 1; sleep 0.1; done
}

# standin_settings FILE [TIMEOUT]: a pogoda.ini for the stand-in started with start_standin
standin_settings() { write_settings "$1" "http://127.0.0.1:$standin_port" "${2:-}"; }

# launch NAME DIR [VAR=VALUE...] [COMMAND...]: starts COMMAND in DIR with those variables, its
# pid in $app; COMMAND is the built program unless given (a wrapper such as stderr_as.py takes
# the program as its last word). Its stderr goes to $work/NAME.err; NAME "-" leaves it as the
# caller's redirections do. On X (QT_QPA_PLATFORM=xcb among the variables) it waits for the
# window, its id in $win, and fails without one; elsewhere (offscreen unless a variable says)
# it waits for the first screen, for the program to end, or 30 s (a busy machine, the
# sanitizers).
launch() {
  local name=$1 dir=$2 platform=offscreen vars=() err="$work/$1.err"
  shift 2
  while [[ ${1:-} =~ ^[A-Za-z_][A-Za-z0-9_]*= ]]; do
    [[ $1 == QT_QPA_PLATFORM=* ]] && platform=${1#*=}
    vars+=("$1")
    shift
  done
  [ $# -gt 0 ] || set -- "$build/pogoda"
  [ "$platform" = xcb ] || vars=(QT_LOGGING_RULES=pogoda.startup.debug=true "${vars[@]}")
  if [ "$name" = - ]; then
    (cd "$dir" && exec env QT_QPA_PLATFORM="$platform" "${vars[@]}" "$@") &
  else
    (cd "$dir" && exec env QT_QPA_PLATFORM="$platform" "${vars[@]}" "$@" 2>"$err") &
  fi
  app=$!
  pids+=("$app")
  if [ "$platform" = xcb ]; then
    win=$(timeout 30 xdotool search --sync --onlyvisible --name '^Pogoda$' | head -n1)
    [ -n "$win" ]
    return
  fi
  for _ in $(seq 300); do
    grep -q 'first screen painted' "$err" 2>/dev/null && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
}
painted() { grep -q 'first screen painted' "$work/$1.err"; }
# says NAME TEXT: its stderr holds TEXT
says() { grep -qF "$2" "$work/$1.err"; }
# quiet NAME: its stderr holds nothing of its own but the first-paint report
quiet() {
  ! grep -v '^pogoda.startup:' "$work/$1.err" | grep -q . || {
    sed 's/^/  stderr: /' "$work/$1.err"; return 1; }
}

# appstream_valid COMMAND ARG...: appstreamcli's COMMAND (validate, validate-tree) without the
# network finds no error or warning; info and pedantic findings are shown. The project has no
# home page yet: that one missing field (appstream 1.0's url-homepage-missing, a warning) is let
# through as info, where appstreamcli knows the tag (0.16 does not, and does not ask for one).
appstream_valid() {
  local out rc
  out=$(appstreamcli "$@" --no-net --override=url-homepage-missing=info 2>&1); rc=$?
  if grep -q "'url-homepage-missing' is not recognized" <<<"$out"; then
    out=$(appstreamcli "$@" --no-net 2>&1); rc=$?
  fi
  echo "$out" | grep -E '^ *[IP]:' | sed 's/^ */  appstreamcli: /'
  [ $rc -eq 0 ] && ! grep -Eq '^ *[EW]:' <<<"$out" || { echo "$out"; return 1; }
}

# check_runs_elsewhere WHAT PROGRAM: PROGRAM, started from an empty folder holding only settings
# for a stand-in, finds its files, shows the stand-in's weather and keeps running.
check_runs_elsewhere() {
  local what=$1 program=$2 requests="$work/elsewhere.log"
  : >"$requests"
  start_standin "$build/pogoda-standin" "$requests" || { echo "cannot start the stand-in"; return 1; }
  pids+=("$standin_pid")
  mkdir -p "$work/elsewhere"
  standin_settings "$work/elsewhere/pogoda.ini"
  launch elsewhere "$work/elsewhere" "$program"
  sleep 2
  runs() { kill -0 "$app" 2>/dev/null && painted elsewhere && quiet elsewhere; }
  check "$what, it paints its first screen and keeps running" runs
  check "$what, it asks for Konin's weather" grep -q 'q=Konin&' "$requests"
}

# The program's window $win on the X display, as launch found it: screenshots, pixels, its
# message box, and a search typed and clicked as a person does it.
shot() { [ -n "${win:-}" ] && im import -window "$win" "$work/shot.png"; }
pixel() { im convert "$work/shot.png" -format "%[hex:p{$1,$2}]" info:; }
pixel_is() { shot && [ "$(pixel "$1" "$2")" = "$3" ]; }
# the other visible window of the program: a message box
box() { xdotool search --onlyvisible --class pogoda 2>/dev/null | grep -vx "$win" | head -n1; }
box_open() { [ -n "$(box)" ]; }
box_closed() { [ -z "$(box)" ]; }
click() { xdotool mousemove "$1" "$2" click 1; }
search() { click 680 25; xdotool key ctrl+a BackSpace; xdotool type --delay 20 "$1"; click 765 25; }

# start_display_on_own_bus: Xvfb, for a script run under a session bus of its own. What the bus
# starts (the accessibility bus) keeps its sockets in this run's own folder, not in ~/.cache,
# where another run's would take its place.
start_display_on_own_bus() {
  start_xvfb || { echo "cannot start Xvfb"; exit 1; }
  pids+=("$xvfb_pid")
  # as a desktop's session has it: the accessibility registry, started by the bus, knows the
  # display, and so tells a screen reader of the pointer and the mouse buttons
  dbus-update-activation-environment XDG_RUNTIME_DIR DISPLAY
}
