#!/usr/bin/env bash
# The clipboard history through the headless driver on a real X server: xclip's copies of links, text, code
# and a picture become clips of their kinds with their picture files, a copy made while a password manager is
# in front and the program's own copies are not recorded, a picture goes back to the clipboard as a whole BMP
# file, and pins, deletes, clearing and pruning keep the store and its search rows in step.
set -euo pipefail
vory=$1
if [ -z "${VORY_CLIPS_IN_XVFB:-}" ]; then
  for tool in xvfb-run xdotool zenity xclip convert identify sqlite3 sha256sum python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  export VORY_CLIPS_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 800x600x24" "$0" "$@"
fi
home=$(mktemp -d)
trap 'exec 3>&- || true; kill "$pid" ${zpid:-} ${kpid:-} 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_AUTH_URL=http://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_CHAT_API_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9
mkfifo "$home/in"
"$vory" --headless <"$home/in" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$home/in"

fail() { echo "FAIL: $*"; tail -20 "$home/err"; exit 1; }
# A command that fails outside a check ends the script (set -e); it says which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND"' ERR
echo 1 >"$home/next_id"
# Sends one command and prints its answer line whole (ids are counted in a file: callers take the answer
# through a subshell).
ask() {
  local id line
  id=$(cat "$home/next_id")
  echo $((id + 1)) >"$home/next_id"
  line=$(printf '%s' "$1" | sed "s/^{/{\"id\":$id,/")
  printf '%s\n' "$line" >&3
  for _ in $(seq 1 400); do
    if grep -q "^{\"id\":$id[,}]" "$home/out"; then grep "^{\"id\":$id[,}]" "$home/out"; return; fi
    sleep 0.05
  done
  fail "no answer to $1"
}
# A field of an answer line, through a Python expression over `a` (the parsed answer).
field() { python3 -c "import json,sys; a=json.loads(sys.argv[1]); print($2)" "$1"; }
# The program writes while the test reads: a read waits for its lock rather than failing at once.
db() { sqlite3 -cmd ".timeout 5000" "$(find "$home/data" -name vory.db | head -1)" "$1"; }
rows() { db "SELECT count(*) FROM clip"; }
# Waits until the clip table holds $1 rows.
wait_rows() {
  for _ in $(seq 1 300); do
    [ "$(rows 2>/dev/null || echo 0)" = "$1" ] && return
    sleep 0.05
  done
  fail "the clip table holds $(rows) rows, not $1"
}
# What is started from here on closes the program's input (fd 3) for itself: xclip stays behind as the
# clipboard's owner, and an inherited copy of that pipe would keep the program from ever seeing its end.
copy() { printf '%s' "$1" | xclip -selection clipboard -i 3>&-; }
# A window that is still being mapped can be found and then replaced (zenity maps a first window and its
# dialog), so a focus that hits a gone window looks again.
focus() {
  local w
  for _ in $(seq 1 50); do
    w=$(xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -n "$w" ] && xdotool windowfocus --sync "$w" 2>/dev/null && return
    sleep 0.1
  done
  fail "no window named $1 took the focus"
}

zenity --entry --title=VoryClips --text=VoryClips >/dev/null 2>&1 3>&- &
zpid=$!
focus VoryClips

# The listener starts with the input set-up: the first copy is recorded once it is up.
for _ in $(seq 1 100); do
  [ -n "$(find "$home/data" -name vory.db 2>/dev/null)" ] && break
  sleep 0.1
done
copy "https://example.com"
for _ in $(seq 1 100); do
  [ "$(rows 2>/dev/null || echo 0)" = 1 ] && break
  copy "https://example.com"
  sleep 0.1
done
wait_rows 1
copy "see https://example.com"
wait_rows 2
copy $'int a = 1;\nint b = 2;'
wait_rows 3
copy "#!  /bin/sh"
wait_rows 4
convert -size 3000x1000 gradient:red-blue "$home/wide.png"
xclip -selection clipboard -t image/png -i "$home/wide.png" 3>&-
wait_rows 5

list=$(ask '{"cmd":"clips"}')
kinds=$(field "$list" "' '.join(c['kind'] for c in a['ok'])")
[ "$kinds" = "image code code text url" ] || fail "kinds $kinds"
[ "$(field "$list" "a['ok'][0]['text']")" = "Image 3000×1000" ] || fail "image text $(field "$list" "a['ok'][0]['text']")"
[ "$(field "$list" "a['ok'][0]['app']")" = "zenity" ] || fail "copied in $(field "$list" "a['ok'][0]['app']")"
stem=$(sha256sum "$home/wide.png" | cut -c1-20)
clips=$(find "$home/data" -type d -name clips | head -1)
[ "$(identify -format '%wx%h' "$clips/$stem.png")" = 2400x800 ] || fail "stored picture $(ls "$clips")"
[ "$(identify -format '%wx%h' "$clips/$stem.t.png")" = 160x53 ] || fail "thumbnail $(ls "$clips")"

# A password manager in front: not recorded. The program's own copies: not recorded either. A later copy
# in the text field shows that the listener saw those changes and went on.
cp "$(command -v zenity)" "$home/keepassxc"
"$home/keepassxc" --entry --title=VoryVault --text=VoryVault >/dev/null 2>&1 3>&- &
kpid=$!
focus VoryVault
copy "hunter2"
sleep 0.5
kill "$kpid"
kpid=
focus VoryClips
text_id=$(field "$list" "a['ok'][3]['id']")
answer=$(ask "{\"cmd\":\"clip_copy\",\"args\":{\"id\":$text_id}}")
[ "$(field "$answer" "'ok' in a and a['ok'] is None")" = True ] || fail "clip_copy answered $answer"
[ "$(xclip -o -selection clipboard)" = "see https://example.com" ] || fail "clip_copy put $(xclip -o -selection clipboard)"
ask '{"cmd":"copy_text","args":{"text":"copied by vory"}}' >/dev/null
[ "$(xclip -o -selection clipboard)" = "copied by vory" ] || fail "copy_text"
sleep 0.5
copy "after the others"
wait_rows 6
[ "$(db "SELECT count(*) FROM clip WHERE text IN ('hunter2','copied by vory')")" = 0 ] || fail "a hidden copy was recorded"

# A 1x1 red picture back to the clipboard: a whole 32-bit BMP file beside the PNG.
convert -size 1x1 xc:red "$home/red.png"
xclip -selection clipboard -t image/png -i "$home/red.png" 3>&-
wait_rows 7
red_id=$(db "SELECT id FROM clip ORDER BY id DESC LIMIT 1")
answer=$(ask "{\"cmd\":\"clip_copy_image\",\"args\":{\"id\":$red_id}}")
[ "$(field "$answer" "'ok' in a and a['ok'] is None")" = True ] || fail "clip_copy_image answered $answer"
xclip -selection clipboard -t image/bmp -o >"$home/red.bmp"
[ "$(wc -c <"$home/red.bmp")" = 126 ] || fail "the BMP is $(wc -c <"$home/red.bmp") bytes"
[ "$(tail -c 4 "$home/red.bmp" | od -An -tx1 | tr -d ' ')" = 0000ffff ] || fail "the BMP's pixel"
red_stem=$(sha256sum "$home/red.png" | cut -c1-20)
answer=$(ask "{\"cmd\":\"clip_image\",\"args\":{\"id\":$red_id,\"thumb\":false}}")
field "$answer" "a['ok'].split(',', 1)[1]" | base64 -d >"$home/served.png"
cmp -s "$home/served.png" "$clips/$red_stem.png" || fail "clip_image does not serve the stored file"
sleep 0.5
[ "$(rows)" = 7 ] || fail "the program's own picture copy was recorded"

# Pin, delete, clear; then the 201st unpinned clip prunes the oldest with its search row.
url_id=$(field "$list" "a['ok'][4]['id']")
ask "{\"cmd\":\"clip_pin\",\"args\":{\"id\":$url_id,\"pinned\":true}}" >/dev/null
ask "{\"cmd\":\"clip_delete\",\"args\":{\"id\":$text_id}}" >/dev/null
[ "$(db "SELECT count(*) FROM search_fts WHERE source='clip' AND ref='$text_id'")" = 0 ] || fail "a deleted clip's search row"
ask '{"cmd":"clips_clear"}' >/dev/null
[ "$(db "SELECT group_concat(kind) FROM clip")" = url ] || fail "clearing kept $(db "SELECT group_concat(kind) FROM clip")"
[ ! -e "$clips/$stem.png" ] || fail "clearing kept the picture files"
for i in $(seq 1 200); do
  copy "clip number $i"
  wait_rows $((i + 1))
done
copy "clip number 201"
# The new row, its search row and the prune, which drops the oldest clip and then its search row, are
# separate statements: the last of them is waited for.
for _ in $(seq 1 300); do
  [ "$(db "SELECT count(*) FROM clip WHERE text='clip number 201'")" = 1 ] &&
    [ "$(db "SELECT count(*) FROM search_fts WHERE source='clip' AND body='clip number 1'")" = 0 ] && break
  sleep 0.05
done
[ "$(db "SELECT count(*) FROM clip WHERE pinned=0")" = 200 ] || fail "$(db "SELECT count(*) FROM clip WHERE pinned=0") unpinned"
[ "$(db "SELECT count(*) FROM clip WHERE text='clip number 1'")" = 0 ] || fail "the oldest clip stayed"
[ "$(db "SELECT count(*) FROM search_fts WHERE source='clip' AND body='clip number 1'")" = 0 ] ||
  fail "the oldest clip's search row stayed"
[ "$(db "SELECT count(*) FROM search_fts WHERE source='clip'")" = 201 ] || fail "search rows out of step"

exec 3>&-
wait "$pid" || fail "the program exited with $?"
echo "clipboard history through the headless driver: ok"
