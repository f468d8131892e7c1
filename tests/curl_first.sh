#!/usr/bin/env bash
# libcurl's first call is curl_global_init: the built program, started as a user starts it with
# good settings and with bad ones, and a test program, each run with libcurl_calls.so, which
# records every libcurl function called and says which came before curl_global_init.
# usage: curl_first.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd) top=$(cd "$2" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"
shim=$build/tests/libcurl_calls.so
# under AddressSanitizer, whose runtime would otherwise insist on being loaded first
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0

# Every libcurl function the program calls is one the shim records, so none slips past it.
imported=$(nm -D --undefined-only "$build/pogoda" | sed -n 's/^ *U \(curl_[a-z_]*\).*/\1/p' | sort -u)
recorded=$(nm -D --defined-only "$shim" | sed -n 's/.* T \(curl_[a-z_]*\)$/\1/p' | sort -u)
missing=$(comm -23 <(echo "$imported") <(echo "$recorded"))
echo "# the program calls: $(echo $imported)"
check "the shim records every libcurl function the program calls" [ -z "$missing" ]
[ -z "$missing" ] || echo "# not recorded: $missing"

start_standin "$build/pogoda-standin" || { echo "cannot start the stand-in"; exit 1; }
pids+=("$standin_pid")

# calls NAME: what the run NAME called, in order, each function once
calls() { cat "$work/$1.calls" 2>/dev/null; }
first_is_init() {
  [ "$(calls "$1" | head -n1)" = curl_global_init ] && ! calls "$1" | grep -q ' before ' || {
    calls "$1" | sed 's/^/  called: /' | head -n 5; return 1; }
}
called() { calls "$1" | grep -qx "$2"; }
# run NAME DIR [VAR=VALUE...]: the program in DIR until its first screen, recorded
run() {
  local name=$1 dir=$2; shift 2
  launch "$name" "$dir" LD_PRELOAD="$shim" POGODA_CURL_CALLS="$work/$name.calls" "$@"
  check "$name: the first screen is painted" painted "$name"
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
}

make_rundir "$top" "$work/good"
standin_settings "$work/good/pogoda.ini"
run good "$work/good"
check "good settings: libcurl's first call is curl_global_init" first_is_init good
check "good settings: the address was checked with libcurl's parser" called good curl_url
check "good settings: the city was encoded and the weather asked" \
  eval 'called good curl_easy_escape && called good curl_multi_perform'

make_rundir "$top" "$work/bad"
standin_settings "$work/bad/pogoda.ini"
echo 'timeut_s = 3' >>"$work/bad/pogoda.ini"
run bad "$work/bad"
check "bad settings: the offline screen says why" says bad "unknown setting timeut_s"
check "bad settings: libcurl's first call is curl_global_init" first_is_init bad
check "bad settings: the address was checked with libcurl's parser" called bad curl_url

# the tests start libcurl as the program does, before any of them calls it
(cd "$work" && LD_PRELOAD="$shim" POGODA_CURL_CALLS="$work/test.calls" \
  "$build/tests/test_settings" good >/dev/null 2>&1)
check "a test program: libcurl's first call is curl_global_init" first_is_init test
check "a test program: the address was checked with libcurl's parser" called test curl_url

finish curl_first
