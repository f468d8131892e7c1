#!/usr/bin/env bash
# tools/deps asks for the running set alone unless the tests are asked for, and tells a user who
# is not root the one apt-get line to run as root, with sudo only where sudo is installed.
# Acted out with a dpkg-query that reports chosen packages missing and an id that says who.
# usage: deps.sh SOURCE_DIR
set -uo pipefail
top=$(cd "$1" && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

# A PATH holding only what tools/deps runs, so that a sudo on this machine stays out of it.
bin="$work/bin"
mkdir -p "$bin"
for tool in bash grep awk; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
# the last argument is the package; those named in $MISSING are not installed
[[ " $MISSING " == *" ${!#} "* ]] || printf 'install ok installed'
EOF
printf '#!/bin/bash\necho "$UID_IS"\n' >"$bin/id"
chmod +x "$bin/dpkg-query" "$bin/id"
mkdir -p "$work/sudo"
printf '#!/bin/bash\nexit 1\n' >"$work/sudo/sudo"
chmod +x "$work/sudo/sudo"

# deps WHO MISSING [PATH_EXTRA] [OPTION...]: tools/deps as uid WHO with MISSING not installed;
# its status in $rc, its stderr in $said
deps() {
  local who=$1 missing=$2 extra=$3
  shift 3
  said=$(env -i PATH="$extra$bin" UID_IS="$who" MISSING="$missing" bash "$top/tools/deps" "$@" 2>&1)
  rc=$?
}
line="apt-get install -y --no-install-recommends"
# clang-format off
cases=(
  # name|uid|missing|PATH before ours|options|status|the line it must print ("" for none)
  "nothing missing|1000|||--tests|0|"
  "no sudo: su -c, and only the running set's missing one|1000|cmake orca|||1|  su -c '$line cmake'"
  "no sudo, the tests asked for: both|1000|cmake orca||--tests|1|  su -c '$line cmake orca'"
  "sudo installed: sudo|1000|qt6-base-dev|$work/sudo:||1|  sudo $line qt6-base-dev"
  "without a display: the virtual display's too|1000|cmake xvfb||--virtual-display|1|  su -c '$line cmake xvfb'"
)
# clang-format on
for c in "${cases[@]}"; do
  IFS='|' read -r name who missing extra options status want <<<"$c"
  # shellcheck disable=SC2086
  deps "$who" "$missing" "$extra" $options
  check "$name: status $status" [ "$rc" = "$status" ]
  if [ -n "$want" ]; then
    check "$name: the line to run as root" grep -qxF -- "$want" <<<"$said"
    check "$name: and says to run it as root" grep -q 'as root' <<<"$said"
  else
    check "$name: says nothing" [ -z "$said" ]
  fi
done

# The running set holds nothing that only the tests use.
names() { bash "$top/tools/deps" --names "$@"; }
only_tests() {
  local p bad=0
  for p in xvfb xdotool imagemagick weston openbox xfwm4 lintian appstream clang-format-19 orca \
    speech-dispatcher python3-pyatspi iptables nghttp2-proxy; do
    grep -qx "$p" <<<"$(names)" && { echo "  $p in the running set"; bad=1; }
    grep -qx "$p" <<<"$(names --tests)" || { echo "  $p not in the testing set"; bad=1; }
  done
  return $bad
}
check "the running set holds none of the tests' packages; the testing set holds them" only_tests
check "the testing set holds the running set" \
  bash -c '[ -z "$(comm -23 <(sort <<<"$1") <(sort <<<"$2"))" ]' - "$(names)" "$(names --tests)"
finish deps
