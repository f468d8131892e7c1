#!/usr/bin/env bash
# Where the program reads its files: the working directory when it holds icon.ico, otherwise
# share/pogoda beside its bin/; and every file from that one folder.
# usage: files.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
passed=0 failed=0
check() { # name command...
  local name=$1; shift
  if "$@"; then echo "ok - $name"; passed=$((passed + 1))
  else echo "not ok - $name"; failed=$((failed + 1)); fi
}

start_standin "$build/pogoda-standin" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME/pogoda" && mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '[service]\nbase_url = http://127.0.0.1:%s\napi_key = 00000000000000000000000000005a3c\n' \
  "$standin_port" >"$XDG_CONFIG_HOME/pogoda/pogoda.ini"
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "cannot install"; exit 1; }

# launch NAME DIR PROGRAM: runs PROGRAM in DIR until its first screen is painted (or it ends,
# or 20 s pass); its stderr is in $work/NAME.err and its exit status in $work/NAME.rc
launch() {
  local name=$1 dir=$2 program=$3 err="$work/$1.err"
  (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES=pogoda.startup.debug=true \
    "$program" 2>"$err") &
  local pid=$!
  for _ in $(seq 200); do
    grep -q 'first screen painted' "$err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null
  wait "$pid"
  echo $? >"$work/$name.rc"
}
painted() { grep -q 'first screen painted' "$work/$1.err"; }
online() { painted "$1" && ! grep -q 'offline' "$work/$1.err"; }
says() { grep -qF "$2" "$work/$1.err"; }
ended_with() { [ "$(cat "$work/$1.rc")" = "$2" ]; }

mkdir -p "$work/elsewhere" "$work/only-icon"
cp "$top/assets/icon.ico" "$work/only-icon/"

launch installed "$work/elsewhere" "$work/prefix/bin/pogoda"
check "installed, started elsewhere: finds its files and shows the weather" online installed
check "installed, started elsewhere: stderr is quiet" bash -c "! grep -v '^pogoda.startup:' '$work/installed.err' | grep -q ."

make_rundir "$top" "$work/rundir"
launch rundir "$work/rundir" "$build/pogoda"
check "built, started in a folder with its files: shows the weather" online rundir

launch built "$work/elsewhere" "$build/pogoda"
check "built, started elsewhere: ends with status 1" ended_with built 1
check "built, started elsewhere: names the missing icon" says built "pogoda: cannot load icon.ico"
check "built, started elsewhere: opens no window" bash -c "! grep -q 'first screen painted' '$work/built.err'"

# icon.ico in the working directory makes it the folder for every file, not just the icon
launch split "$work/only-icon" "$work/prefix/bin/pogoda"
check "a working directory with only icon.ico: offline" says split "pogoda: offline: cannot load search.png"

echo "files: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
