# The start the Xvfb smoke tests share; sourced by them. `smoke_start <tool>... -- "$@"` runs the
# calling script again inside Xvfb (exit 77, skipped, when a tool is missing), then gives it an empty
# home in $home (removed at exit) with its data, config and runtime folders, and creates $out. The
# screen is 1280x800 unless the caller sets $smoke_screen first. xvfb-run picks a free display number
# racily, so the smokes that let it pick share ctest's display lock; a smoke that sets $smoke_display to a
# number of its own (below 99, where the picking starts) can run beside them.
smoke_start() {
  local tools=()
  while [ "$1" != "--" ]; do tools+=("$1"); shift; done
  shift
  if [ -z "${VORY_SMOKE_IN_XVFB:-}" ]; then
    for tool in xvfb-run "${tools[@]}"; do
      if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (scripts/setup installs it)"
        exit 77
      fi
    done
    export VORY_SMOKE_IN_XVFB=1
    local display=(-a)
    [ -n "${smoke_display:-}" ] && display=(-n "$smoke_display")
    exec xvfb-run "${display[@]}" -s "-screen 0 ${smoke_screen:-1280x800x24}" "$0" "$@"
  fi
  mkdir -p "$out"
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -p "$home/data" "$home/config" "$home/run"
  chmod 700 "$home/run"
  export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1
}

# `xdotool mousemove` warps the pointer, which no mouse does, and XInput reports no raw motion for a
# warp: the program watches raw motion to know when to look at the pointer. So each warp is followed by
# the small motion of a real device (there and back), as a person's hand would make.
xdotool() {
  command xdotool "$@" || return
  if [ "${1:-}" = mousemove ]; then
    command xdotool mousemove_relative -- -1 0
    command xdotool mousemove_relative 1 0
  fi
}

# The X id of the program's window with that role (its window label), found by the WM_CLASS `ident`;
# empty when there is none yet.
smoke_window_with_role() {  # ident role
  for w in $(xwininfo -root -tree 2>/dev/null | awk '/\("'"$1"'"/ {print $1}'); do
    if xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$2\""; then echo "$w"; return; fi
  done
}

# Starts `exe --autostart` (as at sign-in, so no welcome view opens the panel) with no backend but a
# closed local port, sets $ident, $log and $pid, defines fail, and waits for the end of the setup step.
smoke_launch() {
  export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
  ident=com.vorytechnologies.vory-meeting
  log="$XDG_DATA_HOME/$ident/logs/Vory.log"
  fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; exit 1; }
  "$exe" --autostart >"$out/vory.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 150); do
    grep -q "set up; data folder" "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || fail "vory ended early: $(tail -5 "$out/vory.out")"
    sleep 0.2
  done
  grep -q "set up; data folder" "$log" || fail "the setup step did not finish: $(tail -5 "$log")"
}

# The next command id for the line driver. Ids are counted in a file, as callers take answers through a
# subshell.
smoke_next_id() {
  local id
  [ -f "$home/next_id" ] || echo 1 >"$home/next_id"
  id=$(cat "$home/next_id")
  echo $((id + 1)) >"$home/next_id"
  echo "$id"
}
# For scripts that drive `vory --drive` on fd 3 with its output in $out/vory.out, its pid in $pid and a
# `fail` of their own: sends one command (its JSON without an id) and prints its answer line, awaited
# for 30 s.
smoke_ask() {
  local id line
  id=$(smoke_next_id)
  line=$(printf '%s' "$1" | sed "s/^{/{\"id\":$id,/")
  printf '%s\n' "$line" >&3
  for _ in $(seq 1 600); do
    if grep -q "^{\"id\":$id[,}]" "$out/vory.out"; then grep "^{\"id\":$id[,}]" "$out/vory.out"; return; fi
    kill -0 "$pid" 2>/dev/null || fail "vory ended early"
    sleep 0.05
  done
  fail "no answer to $1"
}
# The Python expression $2 over the JSON text $1, bound to `a`.
smoke_field() { python3 -c "import json,sys; a=json.loads(sys.argv[1]); print($2)" "$1"; }
