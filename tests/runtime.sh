#!/usr/bin/env bash
# What building and running need is enough: with only the running set of tools/deps present,
# the packager's trimmed build configures, builds and packs, and its program starts and shows
# the weather of the stand-in that ./run built. CI runs it in the fresh Debian 13 root after
# ./run and before the testing set is installed (.ci/leg); by hand, anywhere.
# usage: runtime.sh SOURCE_DIR STANDIN   (STANDIN: a built pogoda-standin, as ./run leaves it)
set -uo pipefail
top=$(cd "$1" && pwd)
standin=$2
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

build="$work/build"
trimmed=(-DBUILD_TESTING=OFF -DPOGODA_BENCH=OFF -DPOGODA_STANDIN=OFF)
check "configures with ${trimmed[*]}" cmake -S "$top" -B "$build" "${trimmed[@]}" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { tail -n 20 "$work/configure.log"; finish runtime; }
check "builds the program" cmake --build "$build" -j2 >"$work/build.log" 2>&1 ||
  { tail -n 20 "$work/build.log"; finish runtime; }
check "builds the program alone: no test, stand-in or benchmark" \
  bash -c "[ -x '$build/pogoda' ] && [ ! -e '$build/pogoda-standin' ] && [ ! -e '$build/tests' ] && [ ! -e '$build/bench' ]"
packed() { (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 && ls "$work/out"/pogoda_*.deb >/dev/null 2>&1 || { tail -n 20 "$work/cpack.log"; return 1; }; }
check "cpack -G DEB packs it" packed

# The stand-in's weather, as ./run shows it: the trimmed program keeps running on it.
log="$work/requests.log"
: >"$log"
start_standin "$standin" "$log" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")
make_rundir "$top" "$work/run"
standin_settings "$work/run/pogoda.ini"
launch started "$work/run" "$build/pogoda"
sleep 1
runs() { kill -0 "$app" 2>/dev/null && painted started && quiet started; }
check "the program starts, paints its first screen and keeps running" runs
check "and asks for Konin's weather" grep -q 'q=Konin&' "$log"
finish runtime
