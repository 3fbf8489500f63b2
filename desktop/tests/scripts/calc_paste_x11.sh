#!/usr/bin/env bash
# calc_paste through the headless driver on a real X server: a result lands in a focused zenity entry
# with its spaces, and a blank text is refused without touching the clipboard.
set -euo pipefail
vory=$1
if [ -z "${VORY_CALC_PASTE_IN_XVFB:-}" ]; then
  for tool in xvfb-run xdotool zenity xclip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  export VORY_CALC_PASTE_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$@"
fi
home=$(mktemp -d)
trap 'exec 3>&- || true; kill "$pid" "${zpid:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_AUTH_URL=http://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_CHAT_API_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9
mkfifo "$home/in"
"$vory" --headless <"$home/in" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$home/in"

fail() { echo "FAIL: $*"; tail -20 "$home/err"; tail -20 "$home"/data/*/logs/*.log 2>/dev/null; exit 1; }
ask() {
  local id=$1 line=$2
  printf '%s\n' "$line" >&3
  for _ in $(seq 1 200); do
    if grep -q "\"id\":$id[,}]" "$home/out"; then grep "\"id\":$id[,}]" "$home/out" | cut -c1-200; return; fi
    sleep 0.05
  done
  fail "no answer to command $id"
}

printf 'earlier text' | xclip -selection clipboard
zenity --entry --title=VoryCalcPaste --text=VoryCalcPaste >"$home/zenity.out" 2>/dev/null &
zpid=$!
window=$(xdotool search --sync --onlyvisible --name VoryCalcPaste | head -1)
xdotool windowfocus --sync "$window"
sleep 0.3

answer=$(ask 1 '{"id":1,"cmd":"calc_paste","args":{"text":" 42 "}}')
[ "$answer" = '{"id":1,"ok":null}' ] || fail "calc_paste answered $answer"
# The keystroke is sent; give the entry a moment to take the text before it is submitted.
sleep 0.5
xdotool key --window "$window" Return
wait "$zpid" || true
zpid=
[ "$(cat "$home/zenity.out")" = " 42 " ] || fail "zenity got '$(cat "$home/zenity.out")'"
sleep 0.8
[ "$(xclip -o -selection clipboard)" = "earlier text" ] || fail "the clipboard was not restored"

answer=$(ask 2 '{"id":2,"cmd":"calc_paste","args":{"text":"   "}}')
[ "$answer" = '{"id":2,"err":"Nothing to paste."}' ] || fail "a blank text answered $answer"

exec 3>&-
wait "$pid" || fail "the program exited with $?"
echo "calc_paste through the headless driver: ok"
