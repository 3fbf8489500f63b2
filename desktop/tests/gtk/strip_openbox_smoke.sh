#!/usr/bin/env bash
# The strip and panels on a 1920x1080 Xvfb under openbox with a 40-pixel bottom margin (a work area of
# 1920x1040), driven through `vory --drive` as a page would: the strip's first place, the regions
# answer, the cards window's height and its place beside the strip and in the work area's corner
# around panel_show and panel_hide, the window flags, and a move by the window system saved as the
# strip's place.
#   strip_openbox_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, openbox or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_screen=1920x1080x24
smoke_start openbox xwininfo xprop xdotool sqlite3 -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9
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

mkfifo "$home/in"
"$exe" --drive <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
pid=$!
exec 3>"$home/in"

# Sends one command and prints its answer line.
ask() {
  local id=$1 line=$2
  printf '%s\n' "$line" >&3
  for _ in $(seq 1 300); do
    if grep -q "^{\"id\":$id[,}]" "$out/vory.out"; then grep "^{\"id\":$id[,}]" "$out/vory.out"; return; fi
    kill -0 "$pid" 2>/dev/null || fail "vory ended early"
    sleep 0.05
  done
  fail "no answer to command $id"
}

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

answer=$(ask 1 '{"id":1,"cmd":"set_strip_regions","args":{"regions":[],"hot_regions":[]}}')
[ "$answer" = '{"id":1,"ok":{"native_drag":false,"layout":{"side":"right","vside":"up"}}}' ] ||
  fail "set_strip_regions answered $answer"

# The cards window shrinks to its least height, 40 (the empty page asks for that too), and its 400x8
# card goes above the strip button square: 8 pixels above it, less the 16-pixel inset.
cards=$(find_window cards)
ask 2 '{"id":2,"cmd":"cards_height","args":{"height":20}}' >/dev/null
ask 3 '{"id":3,"cmd":"cards_visible","args":{"visible":true}}' >/dev/null
expect_at "$cards" 930 924 432 40 || fail "the cards window is not 432x40 at 930,924 beside the strip"

# With the panel open the cards window goes to the bottom-right corner of the work area, 4 pixels past it.
answer=$(ask 4 '{"id":4,"cmd":"panel_show","args":{"view":"ask"}}')
case "$answer" in *'"ok"'*) ;; *) fail "panel_show answered $answer" ;; esac
panel=$(find_window panel)
expect_at "$panel" 922 344 488 628 || fail "the panel is not 488x628 at 922,344"
grep -q '"event":"panel:layout".*"payload":{"mode":"compact","card":\[440.0,580.0\],"gutter":24.0,"side":"above"}' \
  "$out/vory.out" || fail "no panel:layout for the compact panel above the strip"
expect_at "$cards" 1492 1004 432 40 || fail "with the panel open the cards window is not at 1492,1004"
ask 5 '{"id":5,"cmd":"panel_hide"}' >/dev/null
expect_at "$cards" 930 924 432 40 || fail "after panel_hide the cards window is not back at 930,924"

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

exec 3>&-
wait "$pid" || fail "the program exited with $?"
pid=""
echo "strip at 630,870 under openbox, cards 432x40 beside it and in the corner, panel placed, flags and saved place: ok"
exit 0
