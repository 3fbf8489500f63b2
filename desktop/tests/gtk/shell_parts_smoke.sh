#!/usr/bin/env bash
# Runs the real program under Xvfb and checks what its setup step leaves on the desktop besides the
# strip: the hidden cards, panel and capture windows with their sizes, a start-up that got as far as
# the tray, and an orderly end on SIGTERM that keeps the window state.
#   shell_parts_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when there is no Xvfb to run it in.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_start xwininfo xprop -- "$@"
smoke_launch

check_window() {  # label width height
  local w=""
  # The windows are made on the interface thread, which may lag the setup's log line on a loaded machine.
  for _ in $(seq 1 50); do
    w=$(smoke_window_with_role "$ident" "$1")
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || fail "no $1 window"
  local info props
  info=$(xwininfo -id "$w")
  props=$(xprop -id "$w")
  echo "$info" >"$out/$1.xwininfo"
  echo "$info" | grep -q "Map State: IsUnMapped" || fail "$1 is shown at start"
  echo "$info" | grep -q "Width: $2\$" || fail "$1 is not $2 wide"
  echo "$info" | grep -q "Height: $3\$" || fail "$1 is not $3 high"
  echo "$props" | grep -q "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0" || fail "$1 has a frame"
}
check_window cards 432 160
check_window panel 488 628
check_window capture 448 198

# SIGTERM ends the loop like a quit: the exit handler runs, the window state is written, code 0.
kill -TERM "$pid"
code=""
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; code=$?; break; fi
  sleep 0.2
done
[ -n "$code" ] || fail "vory did not end after SIGTERM"
[ "$code" = 0 ] || fail "vory ended with $code after SIGTERM"
grep -q "exiting with code 0" "$log" || fail "no orderly end in the log"
[ -f "$XDG_CONFIG_HOME/$ident/window-state.json" ] || fail "no window state kept"

echo "cards 432x160, panel 488x628, capture 448x198 hidden; orderly end on SIGTERM with the window state kept"
echo "1 passed, 0 failed"
exit 0
