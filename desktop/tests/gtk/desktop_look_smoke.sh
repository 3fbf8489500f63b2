#!/usr/bin/env bash
# What a person sees of the strip and its windows on a 1920x1080 Xvfb under openbox, once on a desktop
# without a compositor and once with picom, driven through `vory --drive`: the screen is photographed
# with the strip alone, after its capsule grew and shrank back under the pointer, with the welcome
# panel, with the strip menu over a card, and with the panel over the strip on every view, and again at
# scale 2. It fails on black where the windows' transparent margins are (a desktop without a compositor
# paints them black unless the windows are cut to what they show), on what an earlier frame left
# behind, on the panel hiding the strip's button, on the menu opening under the cards window, coming up
# black or not showing over the card, or opening again where it stood before, and on the cards window
# beside the strip while the first-run panel is open. The screenshots stay in the output
# folder as the run's artefacts.
#   desktop_look_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, openbox, picom or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_screen=1920x1080x24
smoke_start openbox picom import xwininfo xprop xdotool xsetroot -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_CHAT_API_URL=http://127.0.0.1:9 VORY_AUTH_URL=http://127.0.0.1:9
ident=com.vorytechnologies.vory-meeting
pixels="/usr/bin/python3 $(dirname "$0")/look_pixels.py"
W=1920
H=1080
rm -f "$out"/*.png "$out"/*.out "$out"/*.rgb

openbox >"$out/openbox.out" 2>&1 &
wm=$!
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
# A plain colour behind everything, so black on the screen can only be a window's.
xsetroot -solid '#3a6ea5'

pid=""
cm=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$cm" ] && kill "$cm" 2>/dev/null
  kill "$wm" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL ($kind): $*"; tail -20 "$out/vory.err" 2>/dev/null; exit 1; }
# A fault in the picture. VORY_LOOK_ALL=1 goes on to list every one, and fails at the end.
faults=0
fault() {
  [ -n "${VORY_LOOK_ALL:-}" ] || fail "$@"
  echo "FAULT ($kind): $*"
  faults=$((faults + 1))
}
kind="no compositor"

launch() {  # extra arguments for vory
  [ -f "$out/vory.out" ] && mv "$out/vory.out" "$out/vory.$(date +%s%N).out"
  rm -f "$home/in"
  mkfifo "$home/in"
  "$exe" --drive "$@" <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
  pid=$!
  exec 3>"$home/in"
}
finish() {
  exec 3>&-
  wait "$pid" || fail "the program exited with $?"
  pid=""
}
ask() { smoke_ask "$1"; }

find_window() {
  local w=""
  for _ in $(seq 1 150); do
    w=$(smoke_window_with_role "$ident" "$1")
    [ -n "$w" ] && break
    sleep 0.2
  done
  [ -n "$w" ] || fail "no $1 window"
  echo "$w"
}
wait_line() {  # pattern in this run's output, what failed
  for _ in $(seq 1 100); do grep -q "$1" "$out/vory.out" && return 0; sleep 0.1; done
  fail "$2"
}
viewable() { xwininfo -id "$1" 2>/dev/null | grep -q IsViewable; }
wait_viewable() {  # window, what failed
  for _ in $(seq 1 150); do viewable "$1" && return 0; sleep 0.1; done
  fail "$2"
}
# x y w h of a window on the screen.
geometry() {
  xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}'
}
# The geometry once the window manager has done with it: the same twice in a row.
steady_geometry() {  # window
  local was="" now
  for _ in $(seq 1 30); do
    now=$(geometry "$1")
    [ "$now" = "$was" ] && break
    was=$now
    sleep 0.2
  done
  echo "$now"
}
# The raw screen in $out/<name>.rgb and as <name>.png beside it.
shot() {
  import -window root -depth 8 "rgb:$out/$1.rgb" || fail "no screenshot"
  $pixels png "$out/$1.rgb" $W $H "$out/$kind_tag-$1.png"
}
# Waits until two screenshots in a row agree on the rectangle (animations have settled), then keeps it.
settled_shot() {  # name x y w h
  local name=$1
  shift
  import -window root -depth 8 "rgb:$out/$name.rgb"
  for _ in $(seq 1 40); do
    sleep 0.15
    import -window root -depth 8 "rgb:$out/$name.next.rgb"
    [ "$($pixels differ "$out/$name.rgb" "$out/$name.next.rgb" $W $H "$@")" = 0 ] && break
    mv "$out/$name.next.rgb" "$out/$name.rgb"
  done
  rm -f "$out/$name.next.rgb"
  $pixels png "$out/$name.rgb" $W $H "$out/$kind_tag-$name.png"
}
# Waits until the rectangle shows something other than the desktop behind it (the page has painted).
wait_painted() {  # x y w h, what failed
  for _ in $(seq 1 100); do
    import -window root -depth 8 "rgb:$out/painted.rgb"
    [ "$($pixels unlike "$out/painted.rgb" $W $H "$1" "$2" "$3" "$4" "$bg")" -gt $(($3 * $4 / 4)) ] && return 0
    sleep 0.1
  done
  fail "$5"
}
# Waits until the rectangle differs from an earlier screenshot in more than an eighth of its pixels: a
# window has come up over what was there (a page drawn over the same colours would fool wait_painted;
# the white menu over the white card changes about a fifth). The first screenshot that shows it is kept
# as <name>.
wait_changed() {  # earlier name x y w h, what failed
  local earlier=$1 name=$2 i
  shift 2
  for i in $(seq 1 60); do
    import -window root -depth 8 "rgb:$out/$name.rgb"
    if [ "$($pixels differ "$out/$earlier.rgb" "$out/$name.rgb" $W $H "$1" "$2" "$3" "$4")" -gt $(($3 * $4 / 8)) ]; then
      $pixels png "$out/$name.rgb" $W $H "$out/$kind_tag-$name.png"
      echo "note ($kind): $name on screen in screenshot $i"
      return 0
    fi
    sleep 0.1
  done
  $pixels png "$out/$name.rgb" $W $H "$out/$kind_tag-$name.png"
  fault "$5"
}
# The strip's capsule once settled and drawn. On a loaded machine a compositor may show a window a
# moment late; the picture is taken again then, and the late frame is noted.
strip_shot() {  # name
  for _ in 1 2 3 4 5; do
    settled_shot "$1" $cap
    [ "$($pixels unlike "$out/$1.rgb" $W $H $button "$bg")" -gt 196 ] && return 0
    echo "note ($kind): the strip's button was not on screen for $1; taken again"
    wait_painted $button "the strip's button was not drawn"
  done
  fail "the strip's button did not stay on screen"
}
black_in() {  # name x y w h
  $pixels black "$out/$1.rgb" $W $H "$2" "$3" "$4" "$5"
}
# The window's own rectangle less its transparent margin: what it shows.
inset() {  # window margin
  read -r x y w h <<<"$(geometry "$1")"
  echo $((x + $2)) $((y + $2)) $((w - 2 * $2)) $((h - 2 * $2))
}
# Windows of ours, bottom first, as the window manager stacks them.
stacking() { xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/, / /g'; }
above() {  # upper lower: true when upper is stacked above lower
  local order i=0 up=-1 low=-1
  order=$(stacking)
  for w in $order; do
    [ "$((w))" = "$(($1))" ] && up=$i
    [ "$((w))" = "$(($2))" ] && low=$i
    i=$((i + 1))
  done
  [ "$up" -gt "$low" ]
}
# An answer-ready card on the cards window. A hidden window is sent no status records, so the window is
# shown as its page would show it; it then gets the record that holds the card.
show_card() {
  viewable "$cards" && return 0
  ask '{"cmd":"ask_ready","args":{"threadId":"t1","question":"What did I miss in the standup?"}}' >/dev/null
  ask '{"cmd":"cards_visible","args":{"visible":true}}' >/dev/null
  wait_viewable "$cards" "the cards window did not show"
  # The card is drawn once the page has its height: the window leaves its first 160 pixels (and the
  # 40 of an empty page)
  # and has been placed for it: the same place twice in a row.
  local was="" now
  for _ in $(seq 1 100); do
    now=$(geometry "$cards")
    read -r _ _ _ ch <<<"$now"
    [ "$ch" != 160 ] && [ "$ch" -gt 60 ] && [ "$now" = "$was" ] && return 0
    was=$now
    sleep 0.1
  done
  fail "no card came up"
}
overlap() {  # x y w h x y w h
  [ "$1" -lt $(($5 + $7)) ] && [ "$5" -lt $(($1 + $3)) ] && [ "$2" -lt $(($6 + $8)) ] && [ "$6" -lt $(($2 + $4)) ]
}

# One desktop kind: the strip, its capsule after a hover, the welcome panel with the cards window, the
# menu over a card, and the panel over the strip on every view.
look() {
  # What the desktop shows behind the windows (a compositor paints its own).
  import -window root -depth 8 "rgb:$out/desktop.rgb"
  bg=$($pixels colour "$out/desktop.rgb" $W $H $((W - 4)) 4)
  rm -rf "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  echo 1 >"$home/next_id"
  launch
  strip=$(find_window strip)
  wait_viewable "$strip" "the strip is not shown"
  read -r sx sy _ _ <<<"$(geometry "$strip")"
  # The capsule: the button square and the row beside it, with its shadow.
  cap="$((sx + 300)) $((sy + 76)) 160 48"
  button="$((sx + 316)) $((sy + 86)) 28 28"
  # The first-run panel opens by itself; a card shown meanwhile goes to the work area's corner.
  panel=$(find_window panel)
  wait_viewable "$panel" "the welcome panel did not open"
  cards=$(find_window cards)
  show_card
  read -r px py pw ph <<<"$(inset "$panel" 24)"
  settled_shot welcome $((px - 24)) $((py - 24)) $((pw + 48)) $((ph + 48))
  read -r cx cy cw chh <<<"$(geometry "$cards")"
  [ $((cx + cw)) -ge $((W - 8)) ] && [ $((cy + chh)) -ge $((H - 8)) ] ||
    fail "with the welcome panel open the cards window stands at $cx,$cy, not in the corner"
  read -r gx gy gw gh <<<"$(geometry "$panel")"
  n=$(black_in welcome "$gx" "$gy" "$gw" "$gh")
  [ "$n" -lt 200 ] || fault "$n black pixels in and around the welcome panel"
  [ "$(black_in welcome $button)" = 0 ] || fault "the panel hides the strip's button"
  # A card that went beside the strip with the panel closed and was hidden there comes up in the
  # corner when it shows again with the panel open.
  ask '{"cmd":"panel_hide"}' >/dev/null
  for _ in $(seq 1 50); do
    read -r cx _ _ _ <<<"$(geometry "$cards")"
    [ "$cx" -lt $((W - 500)) ] && break
    sleep 0.1
  done
  ask '{"cmd":"cards_visible","args":{"visible":false}}' >/dev/null
  for _ in $(seq 1 50); do viewable "$cards" || break; sleep 0.1; done
  ask '{"cmd":"panel_show","args":{"view":"welcome"}}' >/dev/null
  wait_viewable "$panel" "the welcome panel did not open again"
  ask '{"cmd":"cards_visible","args":{"visible":true}}' >/dev/null
  wait_viewable "$cards" "the cards window did not show again"
  read -r cx cy cw chh <<<"$(steady_geometry "$cards")"
  shot welcome-card-again
  [ $((cx + cw)) -ge $((W - 8)) ] && [ $((cy + chh)) -ge $((H - 8)) ] ||
    fault "shown again with the welcome panel open, the cards window stands at $cx,$cy, not in the corner"
  ask '{"cmd":"kv_set","args":{"key":"ui.onboarded","value":"1"}}' >/dev/null
  # This version's what's-new screens count as seen: the next start opens nothing by itself.
  version=$(grep -o '"event":"snapshot","window":"strip","payload":{"version":"[^"]*"' "$out/vory.out" | head -1 | sed 's/.*"version":"//; s/"$//')
  [ -n "$version" ] || fail "no status record named the version"
  ask "{\"cmd\":\"kv_set\",\"args\":{\"key\":\"ui.whats_new_seen\",\"value\":\"$version\"}}" >/dev/null
  finish

  # Onboarded, as after the first run: the panel opens only when asked.
  echo 1 >"$home/next_id"
  launch --autostart
  strip=$(find_window strip)
  wait_viewable "$strip" "the strip is not shown"
  wait_painted $button "the strip's button was not drawn"
  panel=$(find_window panel)
  cards=$(find_window cards)

  # The strip alone, then after the capsule grew under the pointer and shrank back.
  xdotool mousemove 100 100
  strip_shot strip
  read -r gx gy gw gh <<<"$(geometry "$strip")"
  n=$(black_in strip "$gx" "$gy" "$gw" "$gh")
  [ "$n" -lt 50 ] || fault "$n black pixels around the strip's capsule"
  xdotool mousemove $((sx + 330)) $((sy + 100))
  wait_line '"event":"hover","window":"strip","payload":true' "no hover over the strip's button"
  xdotool mousemove 100 100
  wait_line '"event":"hover","window":"strip","payload":false' "no end of the hover over the strip's button"
  strip_shot strip-after-hover
  n=$($pixels differ "$out/strip.rgb" "$out/strip-after-hover.rgb" $W $H $cap)
  [ "$n" -lt 20 ] || fault "$n pixels around the strip differ after its capsule grew and shrank back"

  # The menu opened over the card stands above it and every other window of ours.
  # Its first picture on the screen is its page, not black and not the card still showing through.
  show_card
  read -r cx cy cw chh <<<"$(inset "$cards" 16)"
  xdotool mousemove $((cx + 40)) $((cy + 10))
  settled_shot before-menu "$cx" "$cy" "$cw" "$chh"
  ask '{"cmd":"strip_menu","args":{}}' >/dev/null
  menu=$(find_window strip-menu)
  wait_viewable "$menu" "the strip menu did not open"
  read -r mx my mw mh <<<"$(inset "$menu" 16)"
  wait_changed before-menu menu-first "$mx" "$my" "$mw" "$mh" "the strip menu did not show over the card"
  n=$(black_in menu-first "$mx" "$my" "$mw" "$mh")
  [ "$n" -lt 50 ] || fault "the strip menu came up black ($n black pixels) before its page drew"
  settled_shot menu "$mx" "$my" "$mw" "$mh"
  n=$($pixels differ "$out/before-menu.rgb" "$out/menu.rgb" $W $H "$mx" "$my" "$mw" "$mh")
  [ "$n" -gt $((mw * mh / 8)) ] || fault "the strip menu is not on screen over the card ($n pixels changed)"
  overlap "$mx" "$my" "$mw" "$mh" "$cx" "$cy" "$cw" "$chh" || fault "the menu did not open over the card"
  above "$menu" "$cards" || fault "the strip menu opened beneath the cards window"
  above "$menu" "$strip" || fault "the strip menu opened beneath the strip"
  read -r gx gy gw gh <<<"$(geometry "$menu")"
  # Its card fills the cut exactly: no black edge where the card stops short of it.
  n=$(black_in menu "$gx" "$gy" "$gw" "$gh")
  [ "$n" -lt 50 ] || fault "$n black pixels around the strip menu"
  ask '{"cmd":"strip_menu_close","args":{}}' >/dev/null
  for _ in $(seq 1 50); do viewable "$menu" || break; sleep 0.1; done
  # Opened again with the pointer elsewhere, it comes up there, not where it stood before.
  read -r gx gy _ _ <<<"$(geometry "$menu")"
  xdotool mousemove $((cx + 140)) $((cy + 30))
  ask '{"cmd":"strip_menu","args":{}}' >/dev/null
  wait_viewable "$menu" "the strip menu did not open again"
  read -r x2 y2 _ _ <<<"$(steady_geometry "$menu")"
  [ "$x2" = $((gx + 100)) ] && [ "$y2" = $((gy + 20)) ] ||
    fault "opened again 100,20 pixels further, the strip menu stands at $x2,$y2 (it stood at $gx,$gy)"
  ask '{"cmd":"strip_menu_close","args":{}}' >/dev/null
  for _ in $(seq 1 50); do viewable "$menu" || break; sleep 0.1; done
  ask '{"cmd":"cards_visible","args":{"visible":false}}' >/dev/null

  # The panel over the strip on every view, compact and expanded.
  # Every view at the compact size; at the expanded one (the same page, wider) two of them.
  for size in compact expanded; do
    ask "{\"cmd\":\"panel_set_size\",\"args\":{\"mode\":\"$size\"}}" >/dev/null
    views="ask mail calendar tasks notes activity search settings"
    [ "$size" = expanded ] && views="ask notes"
    for view in $views; do
      ask "{\"cmd\":\"panel_show\",\"args\":{\"view\":\"$view\"}}" >/dev/null
      wait_viewable "$panel" "the panel did not open on $view"
      read -r gx gy gw gh <<<"$(geometry "$panel")"
      settled_shot "panel-$size-$view" "$gx" "$gy" "$gw" "$gh"
      n=$(black_in "panel-$size-$view" "$gx" "$gy" "$gw" "$gh")
      [ "$n" -lt 200 ] || fault "$n black pixels in and around the $size panel on $view"
      n=$($pixels differ "$out/strip.rgb" "$out/panel-$size-$view.rgb" $W $H $button)
      [ "$n" -lt 20 ] || fault "the $size panel on $view hides the strip's button ($n pixels changed)"
    done
  done
  ask '{"cmd":"panel_set_size","args":{"mode":"compact"}}' >/dev/null
  ask '{"cmd":"panel_hide"}' >/dev/null
  finish
}

# At scale 2 the compact panel does not fit above the strip; it still leaves the button in sight.
look_scale_2() {
  export GDK_SCALE=2
  launch --autostart
  strip=$(find_window strip)
  wait_viewable "$strip" "the strip is not shown at scale 2"
  read -r sx sy _ _ <<<"$(geometry "$strip")"
  button="$((sx + 632)) $((sy + 172)) 56 56"
  wait_painted $button "the strip's button was not drawn at scale 2"
  xdotool mousemove 100 100
  settled_shot strip-scale-2 $button
  ask '{"cmd":"panel_show","args":{"view":"notes"}}' >/dev/null
  panel=$(find_window panel)
  wait_viewable "$panel" "the panel did not open at scale 2"
  read -r gx gy gw gh <<<"$(geometry "$panel")"
  settled_shot panel-scale-2 "$gx" "$gy" "$gw" "$gh"
  n=$($pixels differ "$out/strip-scale-2.rgb" "$out/panel-scale-2.rgb" $W $H $button)
  [ "$n" -lt 40 ] || fault "at scale 2 the panel hides the strip's button ($n pixels changed)"
  n=$(black_in panel-scale-2 "$gx" "$gy" "$gw" "$gh")
  [ "$n" -lt 400 ] || fault "$n black pixels in and around the panel at scale 2"
  ask '{"cmd":"panel_hide"}' >/dev/null
  finish
  unset GDK_SCALE
}

kind_tag=plain
look
look_scale_2

kind="compositor"
kind_tag=composited
# Its own settings only: the packaged configuration fades windows in and adds shadows.
picom --config /dev/null --backend xrender >"$out/picom.out" 2>&1 &
cm=$!
# picom's own window stands for the compositor's selection it holds.
for _ in $(seq 1 100); do
  xwininfo -root -children | grep -q '"picom": ("picom"' && break
  sleep 0.1
done
xwininfo -root -children | grep -q '"picom": ("picom"' || fail "picom did not start: $(tail -3 "$out/picom.out")"
# Its window comes before its first frame: until picom paints the screen over the root's colour, a
# window that is not drawn yet would pass for drawn against that colour.
for _ in $(seq 1 100); do
  import -window root -depth 8 "rgb:$out/desktop.rgb"
  [ "$($pixels colour "$out/desktop.rgb" $W $H $((W - 4)) 4)" != 3a6ea5 ] && break
  sleep 0.1
done
look
look_scale_2

# The compositor leaves while the program runs: the windows are cut then, with no black margins.
kind="compositor gone"
kind_tag=compositor-gone
launch --autostart
strip=$(find_window strip)
wait_viewable "$strip" "the strip is not shown"
read -r sx sy _ _ <<<"$(geometry "$strip")"
button="$((sx + 316)) $((sy + 86)) 28 28"
wait_painted $button "the strip's button was not drawn"
kill "$cm"
cm=""
for _ in $(seq 1 100); do
  xwininfo -root -children | grep -q '"picom": ("picom"' || break
  sleep 0.1
done
bg=$(import -window root -depth 8 "rgb:$out/desktop.rgb" && $pixels colour "$out/desktop.rgb" $W $H $((W - 4)) 4)
read -r gx gy gw gh <<<"$(geometry "$strip")"
for _ in $(seq 1 50); do
  settled_shot strip "$gx" "$gy" "$gw" "$gh"
  n=$(black_in strip "$gx" "$gy" "$gw" "$gh")
  [ "$n" -lt 50 ] && break
  sleep 0.1
done
[ "$n" -lt 50 ] || fault "$n black pixels around the strip's capsule after the compositor left"
finish
rm -f "$out"/*.rgb
[ "$faults" = 0 ] || { echo "FAIL: $faults faults"; exit 1; }

echo "strip, menu over a card, welcome and every view of the panel, without a compositor and with one, and at scale 2: ok"
exit 0
