#!/usr/bin/env bash
# The program on a Wayland desktop (weston, headless): it starts natively, paints its first
# screen with the weather and stays up, with nothing on stderr.
# usage: wayland.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
export XDG_RUNTIME_DIR="$work/runtime"; mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY
start_weston || exit 1
pids+=("$weston_pid")
start_standin "$build/pogoda-standin" "$work/requests.log" || exit 1
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
printf '[service]\nbase_url = http://127.0.0.1:%s\napi_key = 00000000000000000000000000005a3c\n' \
  "$standin_port" >"$work/run/pogoda.ini"
(cd "$work/run" && exec env QT_QPA_PLATFORM=wayland QT_LOGGING_RULES=pogoda.startup.debug=true \
  "$build/pogoda" 2>"$work/stderr") &
app=$!
pids+=("$app")
for _ in $(seq 300); do
  grep -q 'first screen painted' "$work/stderr" && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
sleep 1
fail=0
grep -q 'first screen painted' "$work/stderr" || { echo "not ok - paints its first screen"; fail=1; }
kill -0 "$app" 2>/dev/null || { echo "not ok - stays up"; fail=1; }
[ "$(grep -c 'q=Konin&' "$work/requests.log")" -eq 2 ] || { echo "not ok - looks up Konin"; fail=1; }
if grep -v '^pogoda.startup:' "$work/stderr" | grep -q .; then
  echo "not ok - stderr is quiet:"; cat "$work/stderr"; fail=1
fi
[ $fail -eq 0 ] && echo "wayland: passed" || echo "wayland: failed"
exit $fail
