# Shared by the shell tests, after tools/common.sh: a scratch folder $work removed at exit with
# every process in $pids, counted checks, and the program started the way a user starts it.

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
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
standin_settings() {
  printf '[service]\nbase_url = http://127.0.0.1:%s\napi_key = %s\n' "$standin_port" \
    00000000000000000000000000005a3c >"$1"
  [ -z "${2:-}" ] || printf 'timeout_s = %s\n' "$2" >>"$1"
  chmod 600 "$1" # or the program says that others can read the key
}

# launch NAME DIR PROGRAM [PLATFORM]: starts PROGRAM in DIR (offscreen unless PLATFORM says) and
# waits for its first screen, for it to end, or 30 s (a busy machine, the sanitizers). Its pid is
# in $app and its stderr in $work/NAME.err; launch_status NAME stops it and gives its status.
launch() {
  local name=$1 dir=$2 program=$3 platform=${4:-offscreen} err="$work/$1.err"
  (cd "$dir" && exec env QT_QPA_PLATFORM="$platform" QT_LOGGING_RULES=pogoda.startup.debug=true \
    "$program" 2>"$err") &
  app=$!
  pids+=("$app")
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

# start_display_on_own_bus: Xvfb, for a script run under a session bus of its own. What the bus
# starts (the accessibility bus) keeps its sockets in this run's own folder, not in ~/.cache,
# where another run's would take its place.
start_display_on_own_bus() {
  dbus-update-activation-environment XDG_RUNTIME_DIR
  start_xvfb || { echo "cannot start Xvfb"; exit 1; }
  pids+=("$xvfb_pid")
}
