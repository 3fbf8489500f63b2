#!/usr/bin/env bash
# Runs the real program under Xvfb and checks the strip window as the window system sees it, then keeps a
# screenshot of the screen beside the test's output.
#   desktop_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when there is no Xvfb to run it in.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_start xwininfo xprop import convert -- "$@"

fail() { echo "FAIL: $*"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }

"$exe" >"$out/vory.out" 2>&1 &
pid=$!

# The strip: the window whose class is the application identifier and whose title is "Vory".
win=""
for _ in $(seq 1 100); do
  # The hidden cards window has the same title and class; the strip is the one shown.
  win=""
  for w in $(xwininfo -root -tree 2>/dev/null | awk '/"Vory": \("com\.[^"]*\.vory-meeting"/ {print $1}'); do
    xwininfo -id "$w" | grep -q "IsViewable" && { win=$w; break; }
  done
  [ -n "$win" ] && break
  kill -0 "$pid" 2>/dev/null || fail "vory ended early: $(tail -5 "$out/vory.out")"
  sleep 0.2
done
[ -n "$win" ] || fail "no strip window appeared"
# The window manager sets the window's state a moment after it is mapped; a loaded machine makes that
# moment long, so wait for it instead of reading once.
for _ in $(seq 1 50); do
  info=$(xwininfo -id "$win")
  props=$(xprop -id "$win")
  echo "$props" | grep -q "_NET_WM_STATE_STICKY" && echo "$props" | grep -q "_NET_WM_STATE_ABOVE" &&
    ! echo "$props" | grep -q "_NET_WM_STATE_SKIP_TASKBAR" && break
  sleep 0.2
done
echo "$info" >"$out/strip.xwininfo"
echo "$props" >"$out/strip.xprop"

echo "$info" | grep -q "Width: 660" || fail "strip is not 660 wide"
echo "$info" | grep -q "Height: 200" || fail "strip is not 200 high"
echo "$info" | grep -q "Map State: IsViewable" || fail "strip is not shown"
echo "$props" | grep -q "_NET_WM_STATE_ABOVE" || fail "strip is not kept above"
echo "$props" | grep -q "_NET_WM_STATE_STICKY" || fail "strip is not on every workspace"
echo "$props" | grep -q "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0" || fail "strip has a frame"
echo "$props" | grep -q "program specified minimum size: 660 by 200" || fail "strip can be resized"
echo "$props" | grep -q "program specified maximum size: 660 by 200" || fail "strip can be resized"
echo "$props" | grep -q "_NET_WM_STATE_SKIP_TASKBAR" && fail "the shown strip is still hidden from the taskbar"

x=$(echo "$info" | awk '/Absolute upper-left X/ {print $4}')
y=$(echo "$info" | awk '/Absolute upper-left Y/ {print $4}')
shoot() {
  import -window root "$out/screen.png" || fail "no screenshot"
  convert "$out/screen.png" -crop "660x200+$x+$y" +repage "$out/strip.png"
}
log="$XDG_DATA_HOME/com.vorytechnologies.vory-meeting/logs/Vory.log"
for _ in $(seq 1 50); do [ -f "$log" ] && break; sleep 0.2; done
[ -f "$log" ] || fail "no log file at $log"
if ! grep -q "carries no front end" "$log"; then
  # A drawn page is not one flat colour. The page draws when the web view is ready, which takes longer on
  # a loaded machine: look again for up to 20 s.
  drawn=""
  for _ in $(seq 1 20); do
    sleep 1
    shoot
    spread=$(convert "$out/strip.png" -format "%[fx:standard_deviation]" info:)
    awk -v s="$spread" 'BEGIN { exit !(s > 0.001) }' && { drawn=1; break; }
  done
  [ -n "$drawn" ] || fail "the strip shows nothing (flat screenshot)"
else
  shoot
  echo "note: this build carries no front end, so the strip is empty"
fi

grep -q "\[vory_desktop_lib\]\[INFO\] Vory 5.3.2 starting" "$log" || fail "the log file lacks the start line"

# A second start hands its link to the running program and ends; the token never reaches the log.
timeout 30 "$exe" "deredodadoz://record?token=SMOKESECRET#part" >"$out/second.out" 2>&1 || fail "the second start did not end by itself with 0"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
for _ in $(seq 1 50); do
  grep -q "deep link arrived: deredodadoz://record$" "$log" && break
  sleep 0.1
done
grep -q "deep link arrived: deredodadoz://record$" "$log" || fail "the running instance did not get the link"
grep -q "SMOKESECRET" "$log" && fail "the link's token was logged"

# A headless start on the data folder the desktop holds ends at once, says why, and takes nothing over.
control="$XDG_DATA_HOME/com.vorytechnologies.vory-meeting/control.json"
cp "$control" "$out/control.before"
timeout 30 "$exe" --headless </dev/null >"$out/headless.out" 2>"$out/headless.err"
code=$?
{ [ "$code" != 0 ] && [ "$code" != 124 ]; } || fail "a headless start beside the desktop ran (exit $code)"
grep -q "Vory is already running with this data folder" "$out/headless.err" ||
  fail "the refused headless start did not say why: $(cat "$out/headless.err")"
[ -s "$out/headless.out" ] && fail "the refused headless start answered: $(head -c 200 "$out/headless.out")"
cmp -s "$control" "$out/control.before" || fail "the refused headless start rewrote control.json"
kill -0 "$pid" 2>/dev/null || fail "the desktop ended beside the refused headless start"

kill "$pid"
wait "$pid" 2>/dev/null

# The other way round: a desktop start beside a headless instance ends the same way.
cp "$control" "$out/control.before"
mkfifo "$home/in"
"$exe" --headless <"$home/in" >"$out/headless2.out" 2>&1 &
hpid=$!
exec 3>"$home/in"
for _ in $(seq 1 150); do
  cmp -s "$control" "$out/control.before" || break
  sleep 0.2
done
cmp -s "$control" "$out/control.before" && fail "the headless instance did not start"
cp "$control" "$out/control.before"
timeout 30 "$exe" >"$out/third.out" 2>&1
code=$?
{ [ "$code" != 0 ] && [ "$code" != 124 ]; } || fail "a desktop start beside a headless instance ran (exit $code)"
grep -q "Vory is already running with this data folder" "$out/third.out" ||
  fail "the refused desktop start did not say why: $(tail -3 "$out/third.out")"
cmp -s "$control" "$out/control.before" || fail "the refused desktop start rewrote control.json"
exec 3>&-
wait "$hpid" || fail "the headless instance did not end well"
echo "strip $win: 660x200, above, sticky, frameless; screenshot in $out/strip.png"
echo "1 passed, 0 failed"
exit 0
