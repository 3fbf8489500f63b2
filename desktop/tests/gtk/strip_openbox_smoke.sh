#!/usr/bin/env bash
# The strip and panels on a 1920x1080 Xvfb under openbox with a 40-pixel bottom margin (a work area of
# 1920x1040), driven through `vory --drive` as a page would: the strip's first place, the regions
# answer, the cards window's height and its place beside the strip and in the work area's corner
# around panel_show and panel_hide, the window flags, hover and click-through, the strip menu, a close
# from the window manager refused, a move by the window system saved as the strip's place and found
# again after a restart, a saved place off every display, and scale 2.
#   strip_openbox_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, openbox or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_screen=1920x1080x24
smoke_start openbox xwininfo xprop xdotool wmctrl sqlite3 -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
ident=com.vorytechnologies.vory-meeting
db="$XDG_DATA_HOME/$ident/vory.db"

cat >"$home/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>
</openbox_config>
XML
openbox --config-file "$home/rc.xml" >"$out/openbox.out" 2>&1 &
wm=$!
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  kill "$wm" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$out/vory.err" 2>/dev/null; exit 1; }

# Starts the program with its input on a fresh pipe; each run writes its own vory.out.
run=0
launch() {
  [ -f "$out/vory.out" ] && mv "$out/vory.out" "$out/vory.$run.out"
  run=$((run + 1))
  rm -f "$home/in"
  mkfifo "$home/in"
  # As at sign-in, so the welcome view does not open the panel at some later moment.
  "$exe" --drive --autostart <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
  pid=$!
  exec 3>"$home/in"
}
# Ends the input and waits for the program to leave.
finish() {
  exec 3>&-
  wait "$pid" || fail "run $run: the program exited with $?"
  pid=""
}
launch

find_window() {
  local w=""
  for _ in $(seq 1 100); do
    w=$(smoke_window_with_role "$ident" "$1")
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || fail "no $1 window"
  echo "$w"
}
# Waits until the window stands at x,y (upper-left of the window itself: the program's windows have
# no frame), is w×h when those are given, and is shown; prints what it saw last.
expect_at() {
  local win=$1 x=$2 y=$3 w=${4:-} h=${5:-} info=""
  for _ in $(seq 1 100); do
    info=$(xwininfo -id "$win")
    if echo "$info" | grep -q "Absolute upper-left X:  $x\$" && echo "$info" | grep -q "Absolute upper-left Y:  $y\$" &&
      { [ -z "$w" ] || echo "$info" | grep -q "Width: $w\$"; } &&
      { [ -z "$h" ] || echo "$info" | grep -q "Height: $h\$"; } && echo "$info" | grep -q "IsViewable"; then
      return 0
    fi
    sleep 0.1
  done
  echo "$info" | grep "Absolute\|Width\|Height\|Map State"
  return 1
}

strip=$(find_window strip)
expect_at "$strip" 630 870 || fail "the strip did not start at 630,870"

# Waits for an event line of this run.
expect_event() {  # pattern, what failed
  for _ in $(seq 1 100); do
    grep -q "$1" "$out/vory.out" && return 0
    sleep 0.05
  done
  fail "$2"
}
# True when the window under the pointer is the window given or the window manager's frame around it
# (not the root, which holds every window).
pointer_on() {
  local under
  under=$(xdotool getmouselocation | sed -n 's/.*window:\([0-9]*\).*/\1/p')
  [ -n "$under" ] || return 1
  [ "$((under))" = "$(($1))" ] && return 0
  local root
  root=$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')
  [ "$((under))" = "$((root))" ] && return 1
  # Read whole first: with pipefail, grep -q leaving early would fail the pipe.
  local tree
  tree=$(xwininfo -id "$under" -tree 2>/dev/null)
  grep -q "^ *$1 " <<<"$tree"
}

answer=$(smoke_ask '{"cmd":"set_strip_regions","args":{"regions":[],"buttons":[]}}')
[ "$answer" = '{"id":1,"ok":{"native_drag":false,"layout":{"side":"right","vside":"up"}}}' ] ||
  fail "set_strip_regions answered $answer"

# The cards window shrinks to its least height, 40 (the empty page asks for that too), and its 400x8
# card goes above the strip button square: 8 pixels above it, less the 16-pixel inset.
cards=$(find_window cards)
smoke_ask '{"cmd":"cards_height","args":{"height":20}}' >/dev/null
smoke_ask '{"cmd":"cards_visible","args":{"visible":true}}' >/dev/null
expect_at "$cards" 930 924 432 40 || fail "the cards window is not 432x40 at 930,924 beside the strip"

# With the panel open the cards window goes to the bottom-right corner of the work area, 4 pixels past it.
answer=$(smoke_ask '{"cmd":"panel_show","args":{"view":"ask"}}')
case "$answer" in *'"ok"'*) ;; *) fail "panel_show answered $answer" ;; esac
panel=$(find_window panel)
expect_at "$panel" 922 344 488 628 || fail "the panel is not 488x628 at 922,344"
grep -q '"event":"panel:layout".*"payload":{"mode":"compact","card":\[440.0,580.0\],"gutter":24.0,"side":"above"}' \
  "$out/vory.out" || fail "no panel:layout for the compact panel above the strip"
expect_at "$cards" 1492 1004 432 40 || fail "with the panel open the cards window is not at 1492,1004"
smoke_ask '{"cmd":"panel_hide"}' >/dev/null
expect_at "$cards" 930 924 432 40 || fail "after panel_hide the cards window is not back at 930,924"

# With the panel hidden (open, it covers part of the button), the button is hot: the strip takes the
# pointer and says so. Its transparent corner lets the pointer through to the window below.
xdotool mousemove 960 970
expect_event '"event":"hover","window":"strip","payload":true' "no hover event over the strip button"
for _ in $(seq 1 20); do pointer_on "$strip" && break; sleep 0.1; done
pointer_on "$strip" || fail "the pointer over the button is not on the strip"
xdotool mousemove 632 872
expect_event '"event":"hover","window":"strip","payload":false' "no end of hover at the strip's corner"
for _ in $(seq 1 20); do pointer_on "$strip" || break; sleep 0.1; done
pointer_on "$strip" && fail "the strip's corner does not let the pointer through"

# The window manager settles a window's state a moment after it maps, later on a loaded machine: the
# flags are waited for, not read once.
flags_hold() {  # window, then words that must and "!word"s that must not be in its properties
  local win=$1 props
  shift
  for _ in $(seq 1 50); do
    props=$(xprop -id "$win")
    local ok=1 want
    for want in "$@"; do
      case "$want" in
        !*) echo "$props" | grep -q "${want#!}" && ok="" ;;
        *) echo "$props" | grep -q "$want" || ok="" ;;
      esac
    done
    [ -n "$ok" ] && return 0
    sleep 0.2
  done
  echo "$props" | grep "_NET_WM_STATE\|size:"
  return 1
}
flags_hold "$strip" _NET_WM_STATE_ABOVE '!_NET_WM_STATE_SKIP_TASKBAR' ||
  fail "the strip is not kept above, or is off the taskbar"
flags_hold "$cards" _NET_WM_STATE_ABOVE _NET_WM_STATE_SKIP_TASKBAR "program specified maximum size: 432 by 40" ||
  fail "the cards window is not kept above, is on the taskbar or can be resized"

# A move by the window system: the strip's place is saved about 600 ms later, as its bottom-left
# corner in logical pixels.
xdotool windowmove "$strip" 100 200
saved=""
for _ in $(seq 1 50); do
  saved=$(sqlite3 "$db" "SELECT v FROM kv WHERE k='strip.pos'" 2>/dev/null)
  [ "$saved" = '{"bottom":314.0,"x":416.0}' ] && break
  sleep 0.1
done
[ "$saved" = '{"bottom":314.0,"x":416.0}' ] || fail "strip.pos is '$saved' after the move"

# The strip menu opens beside the pointer and hands the chosen action to the strip.
xdotool mousemove 1820 500
smoke_ask '{"cmd":"strip_menu","args":{"recording":"stopped"}}' >/dev/null
menu=$(find_window strip-menu)
expect_at "$menu" 1596 484 || fail "the strip menu is not at 1596,484"
smoke_ask '{"cmd":"strip_menu_close","args":{"action":"pause_recording"}}' >/dev/null
expect_event '"event":"strip:menu","window":"strip","payload":"pause_recording"' "the strip did not get the menu's action"
for _ in $(seq 1 50); do xwininfo -id "$menu" | grep -q IsViewable || break; sleep 0.1; done
xwininfo -id "$menu" | grep -q IsViewable && fail "the strip menu stayed open"

# Closing the strip from the window manager leaves it open.
wmctrl -i -c "$strip"
sleep 1
xwininfo -id "$strip" | grep -q IsViewable || fail "the strip closed at the window manager's request"
finish

# A restart puts the strip back at its saved place; a saved place off every display is clamped into
# the work area.
launch
strip=$(find_window strip)
expect_at "$strip" 100 200 || fail "after a restart the strip is not back at 100,200"
finish
sqlite3 "$db" "UPDATE kv SET v='{\"bottom\":500,\"x\":5000}' WHERE k='strip.pos'" || fail "strip.pos not written"
launch
strip=$(find_window strip)
expect_at "$strip" 1576 386 || fail "a saved place of x 5000 did not start the strip at 1576,386"
finish

# At scale 2 the default place and the cards hover inset are in physical pixels.
sqlite3 "$db" "DELETE FROM kv WHERE k='strip.pos'" || fail "strip.pos not removed"
export GDK_SCALE=2
launch
strip=$(find_window strip)
expect_at "$strip" 300 660 || fail "at scale 2 the strip is not at physical 300,660"
cards=$(find_window cards)
smoke_ask '{"cmd":"cards_height","args":{"height":20}}' >/dev/null
smoke_ask '{"cmd":"cards_visible","args":{"visible":true}}' >/dev/null
# The place is read once the window is shown at its least height (40, so 80 physical pixels), which
# the empty page asks for too once it has loaded: it keeps its bottom edge, so it moves then.
place=""
for _ in $(seq 1 100); do
  info=$(xwininfo -id "$cards")
  now=$(sed -n 's/.*Absolute upper-left [XY]: *//p' <<<"$info" | tr '\n' ' ')
  grep -q IsViewable <<<"$info" && grep -q "Height: 80$" <<<"$info" && [ "$now" = "$place" ] && break
  place=$now
  sleep 0.2
done
read -r cx cy <<<"$place"
xdotool mousemove $((cx + 20)) $((cy + 20))
sleep 1
grep -q '"event":"hover","window":"cards","payload":true' "$out/vory.out" &&
  fail "at scale 2 the cards take the pointer 20 physical pixels in"
xdotool mousemove $((cx + 32)) $((cy + 32))
expect_event '"event":"hover","window":"cards","payload":true' "at scale 2 the cards do not take the pointer 32 pixels in"
finish
unset GDK_SCALE

echo "strip at 630,870 under openbox, hover and click-through, cards beside it and in the corner, panel placed, menu,"
echo "flags, saved place across restarts and scale 2: ok"
exit 0
