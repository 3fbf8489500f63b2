#!/bin/bash
# View switches in the real panel (WebKitGTK) under Xvfb: `vory --drive`, signed in through a keyring of
# its own against a stand-in sign-in service on 127.0.0.1, switches between Notes and Ask through
# panel_show; the panel reports each switch's time to the painted frame to the program's log.
# (Each switch is timed from the request to the end of the first frame after the new view's commit.)
#   bench/web/webkit_switch.sh [path/to/vory] [screenshot.png]
# Needs Xvfb, xdotool, import (ImageMagick), dbus-run-session, gnome-keyring-daemon and secret-tool.
set -u
here=$(cd "$(dirname "$0")" && pwd)
BIN=${1:-$here/../../build/default/desktop/vory}
SHOT=${2:-}
PORT=${PORT:-47813}
DISP=${DISP:-:77}
H=$(mktemp -d /tmp/vory-webkit-XXXX)
export HOME=$H XDG_DATA_HOME=$H/data XDG_CONFIG_HOME=$H/config XDG_CACHE_HOME=$H/cache XDG_RUNTIME_DIR=$H/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
B=http://127.0.0.1:$PORT
export VORY_API_URL=$B VORY_AUTH_URL=$B VORY_WEB_URL=$B VORY_CHAT_API_URL=$B VORY_STREAM_URL=ws://127.0.0.1:$PORT/stream
node -e '
const s = require("node:http").createServer((q, r) => {
  const me = q.url.split("?")[0] === "/api/v1/auth/session";
  r.writeHead(me ? 200 : 404, { "Content-Type": "application/json" });
  r.end(me ? JSON.stringify({ data: { id: "u-1", email: "ada@example.com", name: "Ada Lovelace" } }) : "{}");
});
s.listen(Number(process.argv[1]), "127.0.0.1");
setTimeout(() => process.exit(0), 90_000);' "$PORT" &
SERVICE=$!
# The views come straight up: onboarded, and this version's news already seen.
printf '%s\n' '{"id":1,"cmd":"kv_set","args":{"key":"ui.onboarded","value":"\"1\""},"window":"panel"}' \
  '{"id":2,"cmd":"kv_set","args":{"key":"ui.last_seen_version","value":"\"5.3.2\""},"window":"panel"}' |
  DISPLAY= "$BIN" --headless >/dev/null 2>&1
Xvfb "$DISP" -screen 0 1280x900x24 >/dev/null 2>&1 &
XVFB=$!
sleep 1
export DISPLAY=$DISP VORY=$BIN
mkfifo "$H/in"
dbus-run-session -- sh -c 'printf keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
printf tok-bench | secret-tool store --label=Vory xdg:schema com.vorytechnologies.vory-meeting.Credential service com.vorytechnologies.vory-meeting account session-token
exec "$VORY" --drive' <"$H/in" >"$H/out.jsonl" 2>"$H/err.log" &
exec 3>"$H/in"
show() { echo "{\"id\":$1,\"cmd\":\"panel_show\",\"args\":{\"view\":\"$2\"},\"window\":\"strip\"}" >&3; }
sleep 6
show 3 ask
sleep 6
# A first start walks through the welcome; its Skip (at the panel's foot) ends it.
for _ in 1 2 3; do xdotool mousemove 846 729 click 1; sleep 1.5; done
show 4 ask
sleep 3
for i in $(seq 1 40); do
  show $((10 + i)) "$([ $((i % 2)) = 1 ] && echo notes || echo ask)"
  sleep 0.6
done
sleep 2
[ -n "$SHOT" ] && import -window root "$SHOT"
exec 3>&-
sleep 3
kill "$XVFB" "$SERVICE" 2>/dev/null
# The shell paints on the CPU without compositing when WebKit has no GPU (WEBKIT_FORCE_COMPOSITING_MODE=1
# keeps WebKit's composited path, for comparison).
if grep -rqs "the web views paint on the CPU" "$H/data"; then echo "webkitgtk painting: on the CPU, not composited"
else echo "webkitgtk painting: composited (WebKit's default)"; fi
grep -rhoE "view switch to [a-z]+: [0-9.]+ ms" "$H/data" | awk '{ print $5 }' | sort -n | awk '{ v[NR] = $1 } END {
  if (!NR) { print "no view switch was logged"; exit 1 }
  printf "webkitgtk view switch: %d switches, p50 %.1f ms, p95 %.1f ms, max %.1f ms (target one frame, 16.7 ms)\n", NR, v[int((NR + 1) / 2)], v[int(NR * 0.95 + 0.5)], v[NR] }'
rm -rf "$H"
