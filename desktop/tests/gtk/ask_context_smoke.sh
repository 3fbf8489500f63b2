#!/usr/bin/env bash
# The assistant's view of the screen on Xvfb under openbox, driven through `vory --drive`: with the panel
# in front and behind it a copy of xterm named sheetview (no name table knows it) titled budget.xlsx,
# ask_context describes that window (passing over a titled dock stacked above it), and answers null once
# sheetview is among the excluded apps; a file list copied as text/uri-list with xclip comes back from
# attach_clipboard_files one record per file.
#   ask_context_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, openbox, xterm or a tool is missing.
set -uo pipefail
exe=$1
out=$2

. "$(dirname "$0")/smoke_start.sh"
smoke_start openbox xterm xclip xdotool xprop python3 -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_CHAT_API_URL=http://127.0.0.1:9 VORY_AUTH_URL=http://127.0.0.1:9
export HOME="$home"
ident=com.vorytechnologies.vory-meeting

openbox >"$out/openbox.out" 2>&1 &
wm=$!
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done

pid=""
sheet=""
bar=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$sheet" ] && kill "$sheet" 2>/dev/null
  [ -n "$bar" ] && kill "$bar" 2>/dev/null
  kill "$wm" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$out/vory.err" 2>/dev/null; exit 1; }

# The window behind the panel: xterm under a name of its own.
mkdir -p "$home/bin"
cp "$(command -v xterm)" "$home/bin/sheetview"
"$home/bin/sheetview" -title budget.xlsx -geometry 100x40+40+40 3>&- &
sheet=$!
for _ in $(seq 1 100); do
  xdotool search --onlyvisible --name "^budget.xlsx$" >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --onlyvisible --name "^budget.xlsx$" >/dev/null 2>&1 || fail "sheetview's window did not map"
# Above it a titled panel bar, which is a dock by its EWMH type and so never the window behind the panel.
cp "$(command -v xterm)" "$home/bin/panelbar"
"$home/bin/panelbar" -title "Panel" -geometry 100x2+0+0 3>&- &
bar=$!
bar_window=""
for _ in $(seq 1 100); do
  bar_window=$(xdotool search --onlyvisible --name "^Panel$" 2>/dev/null | head -1)
  [ -n "$bar_window" ] && break
  sleep 0.1
done
[ -n "$bar_window" ] || fail "the panel bar's window did not map"
xprop -id "$bar_window" -f _NET_WM_WINDOW_TYPE 32a -set _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_DOCK

mkfifo "$home/in"
"$exe" --drive <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
pid=$!
exec 3>"$home/in"

ask() { smoke_ask "$1"; }
field() { smoke_field "$1" "$2"; }

answer=$(ask '{"cmd":"panel_show","args":{"view":"ask"}}')
case "$answer" in *'"ok"'*) ;; *) fail "panel_show answered $answer" ;; esac
panel=""
for _ in $(seq 1 100); do
  panel=$(smoke_window_with_role "$ident" panel)
  [ -n "$panel" ] && xprop -root _NET_ACTIVE_WINDOW | grep -qi "$(printf '0x%x' "$panel")" && break
  [ -n "$panel" ] && xdotool windowactivate "$panel" 2>/dev/null
  sleep 0.2
done
[ -n "$panel" ] || fail "no panel window"

# The front window is the panel, so the context is the window behind it.
expected='{"app": "sheetview", "title": "budget", "kind": "spreadsheet", "site": null}'
context=""
for _ in $(seq 1 50); do
  context=$(ask '{"cmd":"ask_context"}')
  [ "$(field "$context" "json.dumps(a.get('ok'))")" = "$expected" ] && break
  sleep 0.2
done
[ "$(field "$context" "json.dumps(a.get('ok'))")" = "$expected" ] || fail "ask_context answered $context"
# Key order as the program writes it.
case "$context" in *'"ok":{"app":"sheetview","title":"budget","kind":"spreadsheet","site":null}'*) ;;
  *) fail "ask_context keys out of order: $context" ;; esac

prefs=$(ask '{"cmd":"prefs_get"}')
set_prefs=$(python3 -c "import json,sys; p=json.loads(sys.argv[1])['ok']['prefs']; p['screen_activity_excluded']=['sheetview']; print(json.dumps({'cmd':'prefs_set','args':{'prefs':p}}))" "$prefs")
answer=$(ask "$set_prefs")
case "$answer" in *'"ok"'*) ;; *) fail "prefs_set answered $answer" ;; esac
context=$(ask '{"cmd":"ask_context"}')
[ "$(field "$context" "json.dumps(a.get('ok'))")" = null ] || fail "with sheetview excluded ask_context answered $context"

# Files copied in a file manager's way: one record per file.
mkdir -p "$home/files"
printf 'hello' >"$home/files/a note.txt"
printf '\x89PNG\r\n\x1a\nxx' >"$home/files/b.png"
printf 'file://%s\r\nfile://%s\r\n' "$home/files/a%20note.txt" "$home/files/b.png" |
  xclip -selection clipboard -t text/uri-list -i 3>&-
records=$(ask '{"cmd":"attach_clipboard_files"}')
[ "$(field "$records" "len(a['ok'])")" = 2 ] || fail "attach_clipboard_files answered $records"
[ "$(field "$records" "[r['name'] for r in a['ok']]")" = "['a note.txt', 'b.png']" ] ||
  fail "attach_clipboard_files answered $records"
[ "$(field "$records" "[r['mime'] for r in a['ok']]")" = "['text/plain', 'image/png']" ] ||
  fail "attach_clipboard_files answered $records"
echo "PASS"
