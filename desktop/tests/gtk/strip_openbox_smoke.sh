#!/usr/bin/env bash
# The strip and panels on a 1920x1080 Xvfb under openbox with a 40-pixel bottom margin (a work area of
# 1920x1040), driven through `vory --drive` as a page would: the strip's first place, the regions
# answer, the panel and cards placement around panel_show and panel_hide, the window flags, and a move
# by the window system saved as the strip's place.
#   strip_openbox_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, openbox or a tool is missing.
set -uo pipefail
exe=$1
out=$2

if [ -z "${VORY_SMOKE_IN_XVFB:-}" ]; then
  for tool in xvfb-run openbox xwininfo xprop xdotool sqlite3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  export VORY_SMOKE_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi
mkdir -p "$out"
home=$(mktemp -d)
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
export XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9
ident=com.vorytechnologies.vory-meeting
db="$XDG_DATA_HOME/$ident/vory.db"

cat >"$home/rc.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>
</openbox_config>
EOF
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

# The program's window with this role (the window label), shown or not.
window_with_role() {
  for w in $(xwininfo -root -tree 2>/dev/null | awk '/\("'"$ident"'"/ {print $1}'); do
    if xprop -id "$w" WM_WINDOW_ROLE 2>/dev/null | grep -q "= \"$1\""; then echo "$w"; return; fi
  done
}
find_window() {
  local w=""
  for _ in $(seq 1 100); do
    w=$(window_with_role "$1")
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || fail "no $1 window"
  echo "$w"
}
# Waits until the window stands at x,y (upper-left of the window itself: the program's windows have
# no frame) and is shown; prints what it saw last.
expect_at() {
  local w=$1 x=$2 y=$3 info=""
  for _ in $(seq 1 50); do
    info=$(xwininfo -id "$w")
    if echo "$info" | grep -q "Absolute upper-left X:  $x\$" && echo "$info" | grep -q "Absolute upper-left Y:  $y\$" &&
      echo "$info" | grep -q "IsViewable"; then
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

answer=$(ask 2 '{"id":2,"cmd":"panel_show","args":{"view":"ask"}}')
case "$answer" in *'"ok"'*) ;; *) fail "panel_show answered $answer" ;; esac
panel=$(find_window panel)
cards=$(find_window cards)
expect_at "$panel" 922 344 || fail "the panel is not at 922,344"
xwininfo -id "$panel" | grep -q "Width: 488$" || fail "the panel is not 488 wide"
xwininfo -id "$panel" | grep -q "Height: 628$" || fail "the panel is not 628 high"
grep -q '"event":"panel:layout".*"payload":{"mode":"compact","card":\[440.0,580.0\],"gutter":24.0,"side":"above"}' \
  "$out/vory.out" || fail "no panel:layout for the compact panel above the strip"

answer=$(ask 3 '{"id":3,"cmd":"cards_visible","args":{"visible":true}}')
expect_at "$cards" 1492 884 || fail "with the panel open the cards window is not at 1492,884"
answer=$(ask 4 '{"id":4,"cmd":"panel_hide"}')
expect_at "$cards" 930 804 || fail "after panel_hide the cards window is not at 930,804"

props=$(xprop -id "$strip")
echo "$props" | grep -q "_NET_WM_STATE_ABOVE" || fail "the strip is not kept above"
echo "$props" | grep -q "_NET_WM_STATE_SKIP_TASKBAR" && fail "the strip is off the taskbar"
props=$(xprop -id "$cards")
echo "$props" | grep -q "_NET_WM_STATE_ABOVE" || fail "the cards window is not kept above"
echo "$props" | grep -q "_NET_WM_STATE_SKIP_TASKBAR" || fail "the cards window is on the taskbar"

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
echo "strip at 630,870 under openbox, panel and cards placed, flags and saved place: ok"
exit 0
