#!/usr/bin/env bash
# What a screen-reader user hears: the real program in a real X window (Xvfb, openbox) with the
# Orca screen reader itself, speaking through speech-dispatcher and espeak-ng to ALSA's null
# device, on a session bus of its own. What Orca says is read from its debug file.
# usage: orca.sh BUILD_DIR SOURCE_DIR  (ORCA_DEBUG_COPY=DIR keeps each Orca's whole
# debug file there)
set -uo pipefail
export LC_ALL=C.UTF-8
[ -n "${POGODA_OWN_BUS:-}" ] || exec env POGODA_OWN_BUS=1 dbus-run-session -- bash "$0" "$@"
build=$1 top=$2
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

orca_pid=
# Orca 43 takes no notice of SIGTERM while idle: a moment for it, then SIGKILL. The speech
# server it started goes with it.
stop_orca() {
  [ -n "$orca_pid" ] || return 0
  [ -z "${ORCA_DEBUG_COPY:-}" ] || cp "$speech" "$ORCA_DEBUG_COPY/"
  end_process "$orca_pid" 3 || true
  local speechd
  speechd=$(cat "$XDG_RUNTIME_DIR/speech-dispatcher/pid/speech-dispatcher.pid" 2>/dev/null)
  [ -z "$speechd" ] || kill "$speechd" 2>/dev/null
  orca_pid=
}
trap 'stop_orca; cleanup' EXIT

start_display_on_own_bus
openbox >/dev/null 2>&1 &
pids+=($!)
xmodmap -e 'keycode 97 = nacute Nacute' # for Gdańsk

# The accessibility bus and its registry, up and answering, before Orca looks for them.
bus=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress | tr -d ' ')
registry_answers() {
  dbus-send --bus="$bus" --print-reply --dest=org.a11y.atspi.Registry \
    /org/a11y/atspi/accessible/root org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1
}
[ -n "$bus" ] && wait_for 10 registry_answers || { echo "no accessibility registry"; exit 1; }

# Orca, its settings and the speech server's kept in this run's folder.
home="$work/home"
mkdir -p "$home/.config/speech-dispatcher"
cat >"$home/.config/speech-dispatcher/speechd.conf" <<'CONF'
AudioOutputMethod "alsa"
AudioALSADevice "null"
AddModule "espeak-ng" "sd_espeak-ng" "espeak-ng.conf"
DefaultModule espeak-ng
CONF
# start_orca NAME [SETTING...]: Orca with its settings in their own folder, SETTINGs (JSON
# "key": value pairs) over Orca's defaults, its debug file $work/NAME.debug
start_orca() {
  local prefs="$home/$1" settings
  speech="$work/$1.debug"
  shift
  if [ $# -gt 0 ]; then
    mkdir -p "$prefs"
    # Orca 43 and 48 alike: the general settings, and the default profile's over them
    settings=$(IFS=,; echo "$*")
    cat >"$prefs/user-settings.conf" <<JSON
{"general": {$settings},
 "profiles": {"default": {"profile": ["Default", "default"], $settings}},
 "pronunciations": {}, "keybindings": {}}
JSON
  fi
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" /usr/bin/python3 "$top/tests/orca_main.py" \
    --user-prefs "$prefs" --debug-file "$speech" >"$work/orca.out" 2>&1 &
  orca_pid=$!
  wait_for 30 orca_on || { echo "Orca did not start"; sed 's/^/  orca: /' "$work/orca.out"; exit 1; }
}
orca_on() { grep -qs "SPEECH OUTPUT: 'Screen reader on.'" "$speech"; }
start_orca orca

export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
log="$work/requests.log"; : >"$log"
start_standin "$build/pogoda-standin" "$log" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"

# hear NAME: starts the program in $work/run, then follows what Orca says as a user goes on
hear() {
  local from
  from=$(stat -c %s "$speech")
  launch "$1" "$work/run" QT_QPA_PLATFORM=xcb &&
    /usr/bin/python3 "$top/tests/orca_says.py" "$1" "$speech" "$from" "$win" "$orca_pid"
}
# Qt's own accessibility lines, and Qt 6.4's for a key whose fate Orca did not tell in time
no_qt_accessibility_lines() {
  ! grep -E 'qt\.accessibility|QSpiApplication' "$work/$1.err" | sed 's/^/  stderr: /' | grep .
}

standin_settings "$work/run/pogoda.ini"
check "the weather screen, as Orca says it" hear weather
check "nothing of Qt's accessibility on stderr" no_qt_accessibility_lines weather
kill "$app"; wait "$app" 2>/dev/null
check "the weather asked for again, as Orca says it" hear asked
check "nothing of Qt's accessibility on stderr, asked again" no_qt_accessibility_lines asked
kill "$app"; wait "$app" 2>/dev/null

# Orca again, with mouse review on: what is under the pointer, as it moves
stop_orca
start_orca pointing '"enableMouseReview": true'
check "the weather screen under the pointer, as Orca says it" hear pointed
check "nothing of Qt's accessibility on stderr, under the pointer" no_qt_accessibility_lines pointed
kill "$app"; wait "$app" 2>/dev/null
stop_orca
start_orca again

kill "$standin_pid"; wait "$standin_pid" 2>/dev/null
check "the offline screen, as Orca says it" hear offline
check "the offline screen was the one shown" says offline "pogoda: offline: "
check "nothing of Qt's accessibility on stderr, offline" no_qt_accessibility_lines offline
kill "$app"; wait "$app" 2>/dev/null

finish orca
