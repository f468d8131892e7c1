# Shared by ./run, bench/run and the shell tests: the stand-in service, its settings and a
# virtual display.

# The key the stand-in takes (tools/standin/standin.h): it is no real one.
sample_key=00000000000000000000000000005a3c

# write_settings FILE BASE_URL [TIMEOUT_S [API_KEY]]: a pogoda.ini, readable by its owner alone
# (or the program says that others can read the key); the sample key unless another is given
write_settings() {
  local file=$1 url=$2 timeout=${3:-} key=${4:-$sample_key}
  (umask 077 && printf '[service]\nbase_url = %s\napi_key = %s\n' "$url" "$key" >"$file")
  [ -z "$timeout" ] || printf 'timeout_s = %s\n' "$timeout" >>"$file"
  chmod 600 "$file"
}

# start_standin BIN [LOGFILE [OPTION...]] -> sets standin_pid and standin_port
start_standin() {
  local bin=$1 out
  out=$(mktemp)
  "$bin" --port 0 ${2:+--log "$2"} "${@:3}" >"$out" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do
    standin_port=$(sed -n 's|.*listening on https\{0,1\}://127.0.0.1:\([0-9]*\).*|\1|p' "$out")
    [ -n "$standin_port" ] && { rm -f "$out"; return 0; }
    sleep 0.05
  done
  cat "$out" >&2; rm -f "$out"
  return 1
}

# start_xvfb -> sets xvfb_pid and DISPLAY
start_xvfb() {
  local fd_file
  fd_file=$(mktemp)
  # -noreset: a program started just as the last client leaves must not find the server resetting
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fd_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$fd_file" ] && break
    sleep 0.05
  done
  [ -s "$fd_file" ] || { rm -f "$fd_file"; return 1; }
  export DISPLAY=":$(head -n1 "$fd_file")"
  rm -f "$fd_file"
}

# start_weston [OPTION...] -> sets weston_pid and WAYLAND_DISPLAY: a headless Wayland compositor
# that draws on the CPU, never blanks, and takes OPTIONs (--debug lets weston-screenshooter work).
# Needs XDG_RUNTIME_DIR, where its socket goes.
start_weston() {
  local name="pogoda-weston-$$"
  [ -d "${XDG_RUNTIME_DIR:-}" ] || { echo "start_weston: XDG_RUNTIME_DIR is not a folder" >&2; return 1; }
  weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 --no-config \
    --idle-time=0 --socket="$name" "$@" >/dev/null 2>&1 &
  weston_pid=$!
  for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$name" ] && { export WAYLAND_DISPLAY=$name; return 0; }
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "start_weston: weston did not start" >&2
  return 1
}

# rundir DIR: a working directory holding the program's files
make_rundir() {
  local top=$1 dir=$2
  mkdir -p "$dir"
  for f in "$top"/assets/*.png "$top"/assets/*.ico "$top"/assets/fonts; do
    ln -sfn "$f" "$dir/$(basename "$f")"
  done
}
