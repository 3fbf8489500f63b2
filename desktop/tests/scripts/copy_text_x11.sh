#!/usr/bin/env bash
# copy_text through the headless driver on a real X server: xclip reads what the program serves, sees the
# hiding marker among the targets, gets 2 MiB whole, and sees the clipboard untouched by a refused copy.
set -euo pipefail
vory=$1
if [ -z "${VORY_COPY_IN_XVFB:-}" ]; then
  for tool in xvfb-run xclip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)"; exit 77; }
  done
  export VORY_COPY_IN_XVFB=1
  exec xvfb-run -a -s "-screen 0 640x480x24" "$0" "$@"
fi
home=$(mktemp -d)
trap 'exec 3>&- || true; kill "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
mkdir -p "$home/data" "$home/config" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkfifo "$home/in"
"$vory" --headless <"$home/in" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$home/in"

fail() { echo "FAIL: $*"; cat "$home/err"; exit 1; }
# Sends one command and waits for its answer line.
ask() {
  local id=$1 line=$2
  printf '%s\n' "$line" >&3
  for _ in $(seq 1 200); do
    if grep -q "\"id\":$id[,}]" "$home/out"; then grep "\"id\":$id[,}]" "$home/out" | cut -c1-200; return; fi
    sleep 0.05
  done
  fail "no answer to command $id"
}

answer=$(ask 1 '{"id":1,"cmd":"copy_text","args":{"text":"copied by vory"}}')
[ "$answer" = '{"id":1,"ok":null}' ] || fail "copy_text answered $answer"
[ "$(xclip -o -selection clipboard)" = "copied by vory" ] || fail "xclip read $(xclip -o -selection clipboard)"
xclip -o -selection clipboard -t TARGETS | grep -qx 'x-kde-passwordManagerHint' || fail "no hiding marker"

big=$(head -c 2097152 /dev/zero | tr '\0' 'a')
answer=$(ask 2 "{\"id\":2,\"cmd\":\"copy_text\",\"args\":{\"text\":\"$big\"}}")
[ "$answer" = '{"id":2,"ok":null}' ] || fail "2 MiB answered $answer"
[ "$(xclip -o -selection clipboard | wc -c)" = 2097152 ] || fail "2 MiB came back short"

answer=$(ask 3 "{\"id\":3,\"cmd\":\"copy_text\",\"args\":{\"text\":\"${big}b\"}}")
[ "$answer" = '{"id":3,"err":"That'"'"'s too much to copy."}' ] || fail "2 MiB + 1 answered $answer"
[ "$(xclip -o -selection clipboard | wc -c)" = 2097152 ] || fail "a refused copy changed the clipboard"

exec 3>&-
wait "$pid" || fail "the program exited with $?"
echo "copy_text through the headless driver: ok"
