#!/bin/bash
# View switches of the built panel page in WebKitGTK under Xvfb, without the program: webkit_page.c loads
# web/dist (or the folder given) from a local server with the in-page stand-in bridge and switches between
# Notes and Ask; the panel's own figure (request to the painted frame) is summed up as by webkit_switch.sh.
# A change to the front end is measured after `npm run build` alone. The program's figure stays the one
# that counts: its bridge and windows add work this page does not see.
#   bench/web/webkit_page_switch.sh [path/to/dist]
# Needs Xvfb, node and the WebKitGTK 4.1 development files (pkg-config webkit2gtk-4.1).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
DIST=$(cd "${1:-$here/../../web/dist}" && pwd)
DISP=${DISP:-:78}
T=$(mktemp -d /tmp/vory-webkit-page-XXXX)
trap 'kill ${XVFB:-} ${SERVER:-} 2>/dev/null; rm -rf "$T"' EXIT
cc -O2 -o "$T/webkit_page" "$here/webkit_page.c" $(pkg-config --cflags --libs webkit2gtk-4.1)
Xvfb "$DISP" -screen 0 1280x900x24 >/dev/null 2>&1 &
XVFB=$!
node --input-type=module -e '
const { startServer } = await import(process.argv[1]);
const { origin } = await startServer(process.argv[2]);
console.log(origin);' "$here/../../web/tests/pages/server.mjs" "$DIST" >"$T/origin" &
SERVER=$!
for _ in $(seq 50); do [ -s "$T/origin" ] && break; sleep 0.1; done
HOME=$T XDG_CACHE_HOME=$T/cache XDG_DATA_HOME=$T/data DISPLAY=$DISP \
  timeout 90 "$T/webkit_page" "$(cat "$T/origin")/panel.html" 2>"$T/log" >/dev/null || true
grep -oE "view switch to [a-z]+: [0-9.]+ ms" "$T/log" | tail -n +5 | awk '{ print $5 }' | sort -n | awk '{ v[NR] = $1 } END {
  if (!NR) { print "no view switch was logged"; exit 1 }
  printf "webkitgtk page view switch: %d switches, p50 %.1f ms, p95 %.1f ms, max %.1f ms (target one frame, 16.7 ms)\n", NR, v[int((NR + 1) / 2)], v[int(NR * 0.95 + 0.5)], v[NR] }'
