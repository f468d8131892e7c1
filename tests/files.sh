#!/usr/bin/env bash
# Where the program reads its files: the working directory when it holds every file it reads,
# otherwise share/pogoda beside its bin/ when that holds them, otherwise the working directory
# all the same; and every file from that one folder.
# usage: files.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

start_standin "$build/pogoda-standin" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME/pogoda"
standin_settings "$XDG_CONFIG_HOME/pogoda/pogoda.ini"
cmake --install "$build" --prefix "$work/prefix" >/dev/null || { echo "cannot install"; exit 1; }

# the exit status of the last program launched, stopped now if it still runs
status() { kill "$app" 2>/dev/null; wait "$app"; }
online() { painted "$1" && ! says "$1" offline; }

mkdir -p "$work/elsewhere" "$work/only-icon"
cp "$top/assets/icon.ico" "$work/only-icon/"

launch installed "$work/elsewhere" "$work/prefix/bin/pogoda"
check "installed, started elsewhere: finds its files and shows the weather" online installed
check "installed, started elsewhere: stderr is quiet" quiet installed

make_rundir "$top" "$work/rundir"
launch rundir "$work/rundir" "$build/pogoda"
check "built, started in a folder with its files: shows the weather" online rundir

launch built "$work/elsewhere" "$build/pogoda"
status; built_status=$?
check "built, started elsewhere: ends with status 1" [ "$built_status" -eq 1 ]
check "built, started elsewhere: names the missing icon" says built "pogoda: cannot load icon.ico"
check "built, started elsewhere: opens no window" bash -c "! grep -q 'first screen painted' '$work/built.err'"

# A stray icon.ico does not make a data folder of the working directory.
launch stray "$work/only-icon" "$work/prefix/bin/pogoda"
check "installed, started in a folder with only an icon.ico: shows the weather" online stray
check "installed, started in a folder with only an icon.ico: stderr is quiet" quiet stray

# Nor does every file but one; nothing is taken from it, not even the files it has.
make_rundir "$top" "$work/all-but-one"
rm "$work/all-but-one/cold.png" "$work/all-but-one/search.png"
echo "not a picture" >"$work/all-but-one/search.png"
launch partial "$work/all-but-one" "$work/prefix/bin/pogoda"
check "installed, started in a folder without cold.png: every file from the installed folder" \
  online partial

# With no installed folder beside it, a folder short of one picture is still the one read: the
# offline screen comes, and the line names the picture. The weather picture is Konin's.
for missing in search.png cloudy1.png; do
  make_rundir "$top" "$work/no-$missing"
  rm "$work/no-$missing/$missing"
  launch "no-$missing" "$work/no-$missing" "$build/pogoda"
  check "built, started in a folder without $missing: the offline screen" \
    painted "no-$missing"
  check "built, started in a folder without $missing: keeps running" kill -0 "$app"
  check "built, started in a folder without $missing: names it" \
    says "no-$missing" "pogoda: offline: cannot load $missing: "
  status
done

# Nor is there one for a stray icon.ico: the window comes, and then no offline picture either.
launch stray-built "$work/only-icon" "$build/pogoda"
status; stray_status=$?
check "built, started in a folder with only an icon.ico: ends with status 1" \
  [ "$stray_status" -eq 1 ]
check "built, started in a folder with only an icon.ico: names nointernet.png" \
  says stray-built "pogoda: cannot load nointernet.png: "
check "built, started in a folder with only an icon.ico: shows no window" \
  bash -c "! grep -q 'first screen painted' '$work/stray-built.err'"

finish files
