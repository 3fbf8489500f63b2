#!/usr/bin/env bash
# A display that shrinks under the strip brings it back onto the screen within about 2 s. Xvfb's RandR
# offers one fixed mode, so the program runs on a nested Xephyr server, whose screen `xrandr -s`
# resizes as a real display change would.
#   strip_display_change_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, Xephyr or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_start Xephyr xrandr xwininfo xprop xdotool -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
ident=com.vorytechnologies.vory-meeting

pid="" nested=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$nested" ] && kill "$nested" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$out/vory.err" 2>/dev/null; exit 1; }

# Xephyr picks a free display number and writes it to the descriptor it is given.
Xephyr -displayfd 4 -screen 1920x1080 -resizeable -ac -br -noreset 4>"$home/display" >"$out/xephyr.out" 2>&1 &
nested=$!
for _ in $(seq 1 100); do
  [ -s "$home/display" ] && break
  sleep 0.1
done
[ -s "$home/display" ] || fail "Xephyr did not start"
export DISPLAY=":$(head -1 "$home/display")"

mkfifo "$home/in"
"$exe" --drive --autostart <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
pid=$!
exec 3>"$home/in"

strip=""
for _ in $(seq 1 100); do
  strip=$(smoke_window_with_role "$ident" strip)
  [ -n "$strip" ] && break
  sleep 0.2
done
[ -n "$strip" ] || fail "no strip window"
place() { xwininfo -id "$strip" | sed -n 's/.*Absolute upper-left [XY]: *//p' | tr '\n' ' '; }
wait_place() {  # "x y " expected
  for _ in $(seq 1 "${2:-100}"); do
    [ "$(place)" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_place "630 870 " || fail "the strip did not start at 630,870 but at $(place)"

# Into the lower right, where a 1280x960 screen ends before the strip's button does. The side is
# announced once.
xdotool windowmove "$strip" 1200 800
wait_place "1200 800 " || fail "the strip did not move to 1200,800"
for _ in $(seq 1 50); do
  grep -q '"event":"strip:layout"' "$out/vory.out" && break
  sleep 0.1
done
[ "$(grep -c '"event":"strip:layout"' "$out/vory.out")" = 1 ] || fail "the move did not announce the side once"

# The screen shrinks: the button comes back inside it, on the same side, so nothing more is announced.
xrandr -s 1280x960 >"$out/xrandr.out" 2>&1 || fail "xrandr could not resize the nested screen"
wait_place "936 800 " 30 || fail "within 3 s of the change the strip is at $(place), not back at 936,800"
sleep 0.5
[ "$(grep -c '"event":"strip:layout"' "$out/vory.out")" = 1 ] || fail "the change announced a side that did not change"

exec 3>&-
wait "$pid" || fail "the program exited with $?"
pid=""
echo "the strip came back onto a shrunk screen: ok"
exit 0
