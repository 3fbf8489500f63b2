#!/usr/bin/env bash
# Watched folders end to end on Xvfb, driven through `vory --drive`: a folder of files from real writers
# (ssconvert's xls, xlsx and ods of two CSVs, notes.MD, a Latin-1 .log) is set as the search's folder, and
# after 120 s without input the backfill walk records them; a file written afterwards is recorded by the
# watcher within 3 s of settling. The index rows, the unified search (a first-sheet cell is found, a
# second-sheet cell is not), file_locate, search_files and search_activity_status, then a deleted file
# leaves the search with the next walk, and last (typing ends the idle time) pick_folder through the GTK
# dialog: the folder typed with xdotool, and null on Escape.
#   search_folders_smoke.sh <vory executable> <output folder>
# Exit 77 (skipped) when Xvfb, ssconvert or a tool is missing. Takes about three minutes: the walk waits
# for two minutes of idle time on the X server.
set -uo pipefail
exe=$1
out=$2

# A display of its own: the two minutes of idle time then pass beside the smokes behind the display lock.
smoke_display=87
. "$(dirname "$0")/smoke_start.sh"
smoke_start ssconvert sqlite3 xdotool python3 iconv -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_CHAT_API_URL=http://127.0.0.1:9 VORY_AUTH_URL=http://127.0.0.1:9
export HOME="$home"
ident=com.vorytechnologies.vory-meeting
db="$XDG_DATA_HOME/$ident/vory.db"

pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -20 "$out/vory.err" 2>/dev/null; exit 1; }

# The folder, written before the program starts: only the walk can find these files.
docs="$home/Work"
mkdir -p "$docs"
printf 'Region,Amount\nNorth,1200\nQuarterlymarker,7\n' >"$home/first.csv"
printf 'Note\nSecondsheetmarker\n' >"$home/second.csv"
for ext in xls xlsx ods; do
  ssconvert --merge-to="$docs/sheet.$ext" "$home/first.csv" "$home/second.csv" >"$out/ssconvert.$ext" 2>&1 ||
    fail "ssconvert could not write sheet.$ext"
done
printf 'Plans\n\nGoals\n\nOpen points\nHeadcount\nBudget 2024 for the north office\nEnd\n' >"$docs/notes.MD"
printf 'caf\xe9 opened at 9\nna\xefve entry\n' >"$docs/day.log"

mkfifo "$home/in"
"$exe" --drive <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
pid=$!
exec 3>"$home/in"

ask() { smoke_ask "$1"; }
field() { smoke_field "$1" "$2"; }
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }
# Waits up to $2 seconds for the query $1 to print $3.
wait_for() {
  local i
  for i in $(seq 1 $(($2 * 10))); do
    [ "$(q "$1" 2>/dev/null)" = "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

for _ in $(seq 1 300); do [ -f "$db" ] && break; sleep 0.1; done
[ -f "$db" ] || fail "no vory.db"
status=$(ask '{"cmd":"search_activity_status"}')
[ "$status" = "{\"id\":1,\"ok\":{\"available\":false,\"days\":0}}" ] || fail "search_activity_status answered $status"

prefs=$(ask '{"cmd":"prefs_get"}')
new_prefs=$(python3 -c "import json,sys; p=json.loads(sys.argv[1])['ok']['prefs']; p['folders']=[sys.argv[2]]; print(json.dumps({'cmd':'prefs_set','args':{'prefs':p}}))" "$prefs" "$docs")
answer=$(ask "$new_prefs")
case "$answer" in *'"ok"'*) ;; *) fail "prefs_set answered $answer" ;; esac
started=$(date +%s)

# The watcher is up once the nudge engine has read the new list; a file written now is its to record.
sleep 3
printf 'Watched later\nlatecomer line\n' >"$docs/late.txt"
wait_for "SELECT count(*) FROM file_index WHERE path='$docs/late.txt'" 8 1 ||
  fail "the watcher did not record late.txt within 8 s of writing it (2 s of settling)"

# The walk: two minutes of idle time on this X server (counted from its start), then a batch.
wait_for "SELECT count(*) FROM file_index" 200 6 || fail "the walk recorded $(q 'SELECT count(*) FROM file_index') files"
echo "walk done $(($(date +%s) - started)) s after the folder was set"
[ "$(q "SELECT count(*) FROM file_index WHERE folder='chosen'")" = 6 ] || fail "not every row is of folder chosen"
[ "$(q "SELECT count(*) FROM search_fts WHERE source='file'")" = 6 ] || fail "not one search row per file"
[ "$(q "SELECT count(*) FROM file_index WHERE path NOT IN (SELECT ref FROM search_fts WHERE source='file')")" = 0 ] ||
  fail "a file without its search row"
q "SELECT body FROM search_fts WHERE ref='$docs/day.log'" | grep -q "caf"$'\xef\xbf\xbd'" opened" ||
  fail "the Latin-1 log is not text with U+FFFD"

hits=$(ask '{"cmd":"search","args":{"q":"budget 2024"}}')
[ "$(field "$hits" "a['ok'][0]['reference']")" = "$docs/notes.MD" ] || fail "search budget 2024 answered $hits"
[ "$(field "$hits" "a['ok'][0]['source']")" = file ] || fail "the notes hit is not a file hit: $hits"
for ext in xls xlsx ods; do
  hits=$(ask '{"cmd":"search","args":{"q":"Quarterlymarker"}}')
  field "$hits" "[h['reference'] for h in a['ok']]" | grep -q "sheet.$ext" || fail "no first-sheet hit in sheet.$ext: $hits"
done
hits=$(ask '{"cmd":"search","args":{"q":"Secondsheetmarker"}}')
[ "$(field "$hits" "len(a['ok'])")" = 0 ] || fail "a second-sheet cell was found: $hits"

located=$(ask "{\"cmd\":\"file_locate\",\"args\":{\"path\":\"$docs/notes.MD\",\"q\":\"budget 2024\"}}")
[ "$(field "$located" "json.dumps(a['ok'])")" = '{"line": 7, "page": null}' ] || fail "file_locate answered $located"
outside=$(ask '{"cmd":"file_locate","args":{"path":"/etc/hostname","q":"x"}}')
[ "$(field "$outside" "a['err']")" = "That file isn’t in a folder Search reads." ] || fail "outside: $outside"
files=$(ask '{"cmd":"search_files","args":{"q":"notes"}}')
[ "$(field "$files" "json.dumps(a['ok'])")" = '[]' ] || fail "search_files answered $files"

# A deleted file: the next walk (a changed folder list starts one at once) forgets it.
rm "$docs/notes.MD"
mkdir -p "$home/More"
more_prefs=$(python3 -c "import json,sys; p=json.loads(sys.argv[1])['ok']['prefs']; p['folders']=[sys.argv[2], sys.argv[3]]; print(json.dumps({'cmd':'prefs_set','args':{'prefs':p}}))" "$prefs" "$docs" "$home/More")
answer=$(ask "$more_prefs")
case "$answer" in *'"ok"'*) ;; *) fail "prefs_set answered $answer" ;; esac
wait_for "SELECT count(*) FROM file_index WHERE path='$docs/notes.MD'" 60 0 || fail "the deleted file stayed in the index"
hits=$(ask '{"cmd":"search","args":{"q":"budget 2024"}}')
[ "$(field "$hits" "len(a['ok'])")" = 0 ] || fail "the deleted file is still found: $hits"

# The folder picker, typed into the GTK dialog. Each step waits, within a bound, for what the next one
# needs: the last dialog gone (its window, still on its way out, has the same title), this command's
# dialog mapped, and the keyboard focus on it (there is no window manager, so the focus is given directly).
dialog_title="Choose a folder for Vory to search"
pick() {
  local id w="" focus=""
  for _ in $(seq 1 300); do
    [ -z "$(xdotool search --onlyvisible --name "$dialog_title" 2>/dev/null)" ] && break
    sleep 0.1
  done
  [ -z "$(xdotool search --onlyvisible --name "$dialog_title" 2>/dev/null)" ] || fail "the last folder dialog stayed"
  id=$(smoke_next_id)
  printf '{"id":%d,"cmd":"pick_folder"}\n' "$id" >&3
  w=$(timeout 30 xdotool search --sync --onlyvisible --name "$dialog_title" 2>/dev/null | head -1)
  [ -n "$w" ] || fail "no folder dialog"
  for _ in $(seq 1 100); do
    xdotool windowfocus "$w" 2>/dev/null
    focus=$(xdotool getwindowfocus 2>/dev/null)
    [ "$focus" = "$w" ] && break
    sleep 0.1
  done
  [ "$focus" = "$w" ] || fail "the folder dialog did not take the focus"
  if [ -n "$1" ]; then
    # A fresh home opens the chooser on Recent, where a typed folder is not taken: Home first (the
    # sidebar's second place), then the location typed, the completion's "/" taken off, and Return. The
    # keys queue behind the click in order; the pauses are for GTK's own work between them (the folder
    # loading, the inline completion), which shows nothing outside the window to wait for.
    xdotool mousemove --window "$w" 57 79 click 1
    sleep 0.7
    xdotool key ctrl+l
    sleep 0.3
    xdotool type --delay 20 "$1"
    sleep 0.7
    xdotool key Delete
    sleep 0.3
    xdotool key Return
  else
    xdotool key Escape
  fi
  for _ in $(seq 1 300); do
    if grep -q "^{\"id\":$id[,}]" "$out/vory.out"; then grep "^{\"id\":$id[,}]" "$out/vory.out"; return; fi
    kill -0 "$pid" 2>/dev/null || fail "vory ended early"
    sleep 0.1
  done
  fail "no answer to pick_folder"
}
picked=$(pick "$home/More")
[ "$(field "$picked" "a['ok']")" = "$home/More" ] || fail "pick_folder answered $picked"
picked=$(pick "")
[ "$(field "$picked" "json.dumps(a['ok'])")" = null ] || fail "pick_folder on Escape answered $picked"
echo "PASS"
