#!/usr/bin/env bash
# The enrolled, enforcing daemon at steady state, measured: tavmin-demo (optimised build) runs the
# whole system under a fake root with an allowance far longer than the window, so the daemon pairs,
# verifies its enforcement and counts down every second while the agent is connected. After a
# settling period the script reads, over the window, the CPU time of tavmind and of its children
# (the session observer, and every helper role it started and reaped meanwhile) and tavmind's
# resident memory; it also reports how long after the daemon's start the agent printed its first
# status line. A measuring script, not a Google Benchmark: the figures are rates over wall time.
#
#   bench/daemon_idle.sh [SECONDS]     (as root; a 300 s window by default)
#
# CPU times come from /proc/PID/stat (utime, stime and, for the daemon, the reaped children's
# cutime and cstime) in clock ticks of 10 ms; a child that is still running at the end counts with
# the time it used inside the window only when it was already running at the start.
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-300}
settle=30

if [ "$(id -u)" -ne 0 ]; then
  echo "daemon_idle: root is needed" >&2
  exit 1
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target tavmin-demo >/dev/null

hz=$(getconf CLK_TCK)
# Ticks of a process: own (fields 14, 15) and, with "all", its reaped children's (16, 17).
ticks() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  # f[0] is field 3 (state): field N is f[N-3].
  if [ "${2:-}" = all ]; then echo $((f[11] + f[12] + f[13] + f[14])); else echo $((f[11] + f[12])); fi
}
children() { for s in /proc/[0-9]*/stat; do
  local stat; stat=$(cat "$s" 2>/dev/null) || continue
  local rest=${stat##*) }; read -r -a f <<<"$rest"
  [ "${f[1]}" = "$1" ] && { s=${s#/proc/}; echo "${s%/stat}"; }
done; true; }
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

coproc DEMO { exec build/release/testing/demo/tavmin-demo --budget 600m --quiet 2>&1; }
demo_pid=$DEMO_PID
daemon="" first=""
while IFS= read -r -t 300 line <&"${DEMO[0]}"; do
  echo "$line"
  case "$line" in
    "demo: daemon running (pid "*) daemon=${line#*pid }; daemon=${daemon%)} ;;
    "demo: first status at the agent "*) first=${line#demo: first status at the agent }; first=${first%% *} ;;
  esac
  [ -n "$daemon" ] && [ -n "$first" ] && break
done
if [ -z "$daemon" ] || [ -z "$first" ]; then
  kill -INT "$demo_pid" 2>/dev/null || true
  echo "daemon_idle: the demo did not come up" >&2
  exit 1
fi

sleep "$settle"
kids=$(children "$daemon")
d0=$(ticks "$daemon" all)
c0=0; for k in $kids; do c0=$((c0 + $(ticks "$k"))); done
sleep "$window"
d1=$(ticks "$daemon" all)
c1=0; for k in $kids; do c1=$((c1 + $(ticks "$k"))); done
rss=$(kib "$daemon" VmRSS)
anon=$(kib "$daemon" RssAnon)
peak=$(kib "$daemon" VmHWM)
threads=$(kib "$daemon" Threads)
# Resident memory by owner: proportional (Pss, each shared page divided among the processes that
# map it) and the program's own file pages, which no other process maps.
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$daemon/smaps_rollup")
exe=$(readlink "/proc/$daemon/exe")
own_text=$(awk -v exe="$exe" '/^[0-9a-f]+-[0-9a-f]+ / { mine = ($6 == exe) }
  mine && $1 == "Rss:" { k += $2 } mine && $1 == "Anonymous:" { k -= $2 } END { print k + 0 }' "/proc/$daemon/smaps")

kill -INT "$demo_pid"
while IFS= read -r -t 60 line <&"${DEMO[0]}"; do echo "$line"; done || true
wait "$demo_pid" || true

daemon_ms=$(((d1 - d0) * 1000 / hz))
kids_ms=$(((c1 - c0) * 1000 / hz))
echo "daemon_idle: first status at the agent ${first} ms after the daemon's start"
echo "daemon_idle: CPU over ${window} s: tavmind ${daemon_ms} ms (with reaped helper roles), observer and other live children ${kids_ms} ms:" \
  "$(awk -v t=$((daemon_ms + kids_ms)) -v w="$window" 'BEGIN { printf "%.3f%%", t / (w * 10) }') of one core"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo "daemon_idle: tavmind resident $(mib "$rss") (anonymous $(mib "$anon"), peak $(mib "$peak")), $threads threads"
echo "daemon_idle: tavmind proportional $(mib "$pss"): its own anonymous $(mib "$anon") and program $(mib "$own_text")," \
  "shared library text $(mib $((pss - anon - own_text)))"
