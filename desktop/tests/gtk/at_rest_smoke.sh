#!/usr/bin/env bash
# The program at rest on a 1920x1080 Xvfb under openbox, onboarded and signed out, driven through
# `vory --drive` with pages that count their own work (VORY_PAGE_WORK_COUNT=1): over 20 s left alone,
# no page, shown or hidden, asks for an animation frame, runs a timer more often than once a second or
# runs a CSS animation or transition; over 40 s the web process reads next to nothing; and, with `tree`
# as the third argument, the whole process tree (the web and network processes included) stays within
# three times the goals at rest: 45 ticks of CPU a minute, 30 context switches a second, 900 MB PSS.
#   at_rest_smoke.sh <vory executable> <output folder> [tree]
# Exit 77 (skipped) when Xvfb, openbox or a tool is missing.
set -uo pipefail
exe=$1
out=$2
limits=${3:-}

. "$(dirname "$0")/smoke_start.sh"
smoke_screen=1920x1080x24
smoke_start openbox xprop -- "$@"
export VORY_API_URL=http://127.0.0.1:9 VORY_WEB_URL=http://127.0.0.1:9 VORY_STREAM_URL=ws://127.0.0.1:9 VORY_UPDATE_FEED_URL=https://127.0.0.1:9/desktop
export VORY_AUTH_URL=http://127.0.0.1:9 VORY_CHAT_API_URL=http://127.0.0.1:9
export VORY_PAGE_WORK_COUNT=1
ident=com.vorytechnologies.vory-meeting
log="$XDG_DATA_HOME/$ident/logs/Vory.log"

openbox >"$out/openbox.out" 2>&1 &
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

launch() {
  rm -f "$home/in" "$home/next_id"
  mkfifo "$home/in"
  "$exe" --drive --autostart <"$home/in" >"$out/vory.out" 2>"$out/vory.err" &
  pid=$!
  exec 3>"$home/in"
}
finish() {
  exec 3>&-
  wait "$pid" || fail "the program exited with $?"
  pid=""
}

# Onboarded, with this version's release notes seen: the next start shows none.
launch
version=$(smoke_ask '{"cmd":"snapshot"}' | sed -n 's/^{"id":[0-9]*,"ok":{"version":"\([^"]*\)".*/\1/p')
[ -n "$version" ] || fail "the snapshot names no version"
smoke_ask '{"cmd":"kv_set","args":{"key":"ui.onboarded","value":"1"}}' >/dev/null
smoke_ask '{"cmd":"kv_set","args":{"key":"ui.whats_new_seen","value":"'"$version"'"}}' >/dev/null
finish
launch
# Every page has loaded (the web process reads what it needs to in its first seconds).
sleep 10
kill -0 "$pid" 2>/dev/null || fail "vory ended early"
web_reads() {
  local sum=0
  for p in $(pgrep -P "$pid" -f WebKitWebProcess); do
    sum=$((sum + $(awk '/^rchar:/ {print $2}' "/proc/$p/io" 2>/dev/null || echo 0)))
  done
  echo $sum
}
r0=$(web_reads)
# The start-up's own work is done.
sleep 20
kill -0 "$pid" 2>/dev/null || fail "vory ended early"

# The process tree: the program and every descendant.
tree() {
  local all=" $1 " grew=1
  while [ $grew = 1 ]; do
    grew=0
    for p in $(ps -e -o pid= -o ppid= | awk -v all="$all" 'index(all, " " $2 " ") && !index(all, " " $1 " ") {print $1}'); do
      all="$all$p "
      grew=1
    done
  done
  echo $all
}
ticks() {
  local sum=0
  for p in $(tree "$pid"); do
    [ -r "/proc/$p/stat" ] || continue
    sum=$((sum + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $sum
}
# The switches of every thread, one "tid count" line each: a thread that ends takes its count with it, so
# the span's switches are the growth of each thread seen at its end (a new one counts whole).
switches() {
  for p in $(tree "$pid"); do
    for s in /proc/$p/task/*/status; do
      [ -r "$s" ] || continue
      awk -v tid="$(basename "$(dirname "$s")")" '/^(non)?voluntary_ctxt_switches/ {n += $2} END {print tid, n + 0}' "$s"
    done
  done
}
switches_between() {
  awk 'NR == FNR {was[$1] = $2; next} {n += $2 - ($1 in was ? was[$1] : 0)} END {print n + 0}' "$1" "$2"
}
pss_kib() {
  local sum=0
  for p in $(tree "$pid"); do
    sum=$((sum + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo $sum
}

smoke_ask '{"cmd":"kv_set","args":{"key":"ui.debug_page_work_mark","value":"1"}}' >/dev/null
t0=$(ticks) started=$(date +%s.%N)
switches >"$out/switches0.txt"
# Left alone, reading its output as a person's desktop would not need to.
sleep 20
t1=$(ticks) ended=$(date +%s.%N)
switches >"$out/switches1.txt"
pss=$(pss_kib)
smoke_ask '{"cmd":"kv_set","args":{"key":"ui.debug_page_work_report","value":"1"}}' >/dev/null
sleep 2
load=$(cut -d' ' -f1-3 /proc/loadavg)

grep "page work" "$log" "$out/vory.err" 2>/dev/null | sed 's/.*page work/page work/' | sort -u >"$out/page_work.txt"
cat "$out/page_work.txt"
pages=$(wc -l <"$out/page_work.txt")
[ "$pages" -ge 4 ] || fail "only $pages pages told their work (strip, cards, panel and capture at least)"
busy=$(grep -v "frames=0 timers=0 animations=0 " "$out/page_work.txt")
[ -z "$busy" ] || fail "pages worked while left alone: $busy"

# What the web process read while left alone over 40 s, /proc files included: WebKit's own check of the
# process's memory reads all of /proc/self/smaps (about 1.7 MB) every time it runs, every 30 s by default.
r1=$(web_reads)
echo "the web process read $(((r1 - r0) / 1024)) KiB while left alone"
[ $((r1 - r0)) -le $((512 * 1024)) ] || fail "the web process read $(((r1 - r0) / 1024)) KiB in 40 s at rest (at most 512)"

span=$(echo "$ended - $started" | bc)
per_minute=$(echo "($t1 - $t0) * 60 / $span" | bc)
per_second=$(echo "$(switches_between "$out/switches0.txt" "$out/switches1.txt") / $span" | bc)
echo "at rest: $per_minute ticks a minute, $per_second switches a second, $((pss / 1024)) MiB PSS (load $load)"
if [ "$limits" != tree ]; then
  finish
  echo "PASS"
  exit 0
fi
[ "$per_minute" -le 45 ] || fail "the tree took $per_minute ticks a minute at rest (at most 45)"
[ "$per_second" -le 30 ] || fail "the tree switched $per_second times a second at rest (at most 30)"
[ "$pss" -le $((900 * 1024)) ] || fail "the tree holds $((pss / 1024)) MiB PSS (at most 900)"
finish
echo "PASS"
