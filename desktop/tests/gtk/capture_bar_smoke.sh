#!/usr/bin/env bash
# Runs the real program under Xvfb and takes a screenshot the way a user does: Ctrl+Shift+S shows the
# capture bar centred at 22 % of the monitor's height and a second press hides it; Enter on
# "Screenshot area" opens the selection window over the monitor, a 200×150 drag saves
# captures/cap-<hex>-<hex>.png of that size, and the clipboard offers it as image/png.
#   capture_bar_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when there is no Xvfb or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_start xdotool xwininfo xprop xclip pngcheck identify -- "$@"
smoke_launch
captures="$XDG_DATA_HOME/$ident/captures"

bar=""
for _ in $(seq 1 50); do
  bar=$(smoke_window_with_role "$ident" capture)
  [ -n "$bar" ] && break
  sleep 0.2
done
[ -n "$bar" ] || fail "no capture window"

map_state() { xwininfo -id "$1" 2>/dev/null | awk -F': ' '/Map State/ {print $2}'; }
wait_state() {  # window state
  for _ in $(seq 1 50); do
    [ "$(map_state "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

xdotool key ctrl+shift+s
wait_state "$bar" IsViewable || fail "Ctrl+Shift+S did not show the capture bar"
info=$(xwininfo -id "$bar")
echo "$info" >"$out/capture.xwininfo"
# 1280×800 at scale 1: x = (1280 − 400) × 0.5 − 24, y = 800 × 0.22 − 24.
echo "$info" | grep -q "Absolute upper-left X:  416$" || fail "the bar is not at x 416: $(echo "$info" | grep Absolute)"
echo "$info" | grep -q "Absolute upper-left Y:  152$" || fail "the bar is not at y 152: $(echo "$info" | grep Absolute)"
xdotool key ctrl+shift+s
wait_state "$bar" IsUnMapped || fail "a second Ctrl+Shift+S did not hide the capture bar"

xdotool key ctrl+shift+s
wait_state "$bar" IsViewable || fail "a third Ctrl+Shift+S did not show the capture bar"
# The page asks for its choices each time it is shown, and Enter does nothing until they are in: Enter
# is pressed again while the bar stays up, and the bar going away shows that one was taken.
select=""
for i in $(seq 1 100); do
  if [ $((i % 5)) = 1 ] && [ "$(map_state "$bar")" = IsViewable ]; then
    xdotool windowfocus --sync "$bar" 2>/dev/null || true
    xdotool key Return
  fi
  for w in $(xdotool search --name "^Vory screenshot$" 2>/dev/null); do
    [ "$(map_state "$w")" = IsViewable ] && select=$w
  done
  [ -n "$select" ] && break
  sleep 0.1
done
[ -n "$select" ] || fail "Enter on \"Screenshot area\" opened no \"Vory screenshot\" window"
sinfo=$(xwininfo -id "$select")
echo "$sinfo" >"$out/select.xwininfo"
echo "$sinfo" | grep -q "Width: 1280$" || fail "the selection window does not cover the monitor"
sleep 1  # the frozen picture loads
xdotool mousemove --sync 100 100 mousedown 1 mousemove --sync 180 160 mousemove --sync 300 250 mouseup 1

png=""
for _ in $(seq 1 100); do
  png=$(ls "$captures"/cap-*.png 2>/dev/null | head -1)
  [ -n "$png" ] && break
  sleep 0.1
done
[ -n "$png" ] || fail "no captures/cap-*.png after the drag"
basename "$png" | grep -Eq '^cap-[0-9a-f]+-[0-9a-f]+\.png$' || fail "unexpected name $(basename "$png")"
pngcheck -q "$png" >/dev/null || fail "pngcheck refuses $png"
size=$(identify -format "%wx%h" "$png")
[ "$size" = "200x150" ] || fail "the capture is $size, not 200x150"
targets=""
for _ in $(seq 1 50); do
  targets=$(xclip -selection clipboard -t TARGETS -o 2>/dev/null)
  echo "$targets" | grep -qx "image/png" && break
  sleep 0.1
done
echo "$targets" | grep -qx "image/png" || fail "the clipboard offers no image/png: $targets"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "vory did not end after SIGTERM"
echo "capture bar at (416, 152), shown and hidden by Ctrl+Shift+S; a 200x150 drag saved $(basename "$png") and put image/png on the clipboard"
echo "1 passed, 0 failed"
exit 0
