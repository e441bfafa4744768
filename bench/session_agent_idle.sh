#!/usr/bin/env bash
# The session agent at rest: tavmin-demo (optimised build) runs the whole system under a fake root
# with the application itself as the managed login's session agent ("Tavmin session-agent") and an
# allowance far longer than the window, so the daemon sends the agent a status line every second
# while its page server runs and nobody looks at a page (--quiet: the demo stops reading the
# menu-bar item once it shows the first status). After a settling period the script reads,
# over the window, the agent's CPU time (/proc/PID/stat, clock ticks of 10 ms, with the children it
# reaped), the run time of its live threads (schedstat), its wake-ups (voluntary context switches of
# every thread) and its resident memory. A measuring script, not a Google Benchmark: the figures are
# rates over wall time.
#
#   bench/session_agent_idle.sh [--built DIR] [SECONDS]     (as root; a 300 s window by default)
#
# --built: the programs of an existing build folder (build/ci, say) are run as they are, nothing is
# built; by default the optimised build is brought up to date and run.
set -euo pipefail
cd "$(dirname "$0")/.."
built=""
if [ "${1:-}" = --built ] && [ -n "${2:-}" ]; then built=$2; shift 2; fi
window=${1:-300}
settle=30

if [ "$(id -u)" -ne 0 ]; then
  echo "session_agent_idle: root is needed" >&2
  exit 1
fi
if [ -z "$built" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  cmake --preset release >/dev/null
  cmake --build --preset release --target tavmin-demo tavmin-app >/dev/null
  built=build/release
fi

. bench/proc_figures.sh  # from the project root, where the script now is
# The process whose command line is the installed application with "session-agent".
agent_pid() { local c; for c in /proc/[0-9]*/cmdline; do
  if tr '\0' ' ' <"$c" 2>/dev/null | grep -q '/Applications/Tavmin.app/Contents/MacOS/Tavmin session-agent $'; then
    c=${c#/proc/}; echo "${c%/cmdline}"; return
  fi
done; }

coproc DEMO { exec "$built"/testing/demo/tavmin-demo --budget 600m --quiet 2>&1; }
demo_pid=$DEMO_PID
exec {demo_out}<&"${DEMO[0]}"
root="" verified=""
trap 'kill -INT "$demo_pid" 2>/dev/null || true' EXIT
while IFS= read -r -t 300 line <&"$demo_out"; do
  echo "$line"
  case "$line" in
    "demo: fake root "*) root=${line#demo: fake root } ;;
    "demo: enrolled, native enforcement verified"*) verified=1 ;;
  esac
  [ -n "$verified" ] && break
done
agent=$(agent_pid)
if [ -z "$root" ] || [ -z "$verified" ] || [ -z "$agent" ]; then
  echo "session_agent_idle: the demo or its session agent did not come up" >&2
  exit 1
fi
cat <&"$demo_out" >/dev/null &

sleep "$settle"
t0=$(ticks "$agent" all); r0=$(runtime "$agent")
v0=$(switches voluntary_ctxt_switches "$agent"); n0=$(switches nonvoluntary_ctxt_switches "$agent")
sleep "$window"
t1=$(ticks "$agent" all); r1=$(runtime "$agent")
v1=$(switches voluntary_ctxt_switches "$agent"); n1=$(switches nonvoluntary_ctxt_switches "$agent")
rss=$(kib "$agent" VmRSS); anon=$(kib "$agent" RssAnon); peak=$(kib "$agent" VmHWM); threads=$(kib "$agent" Threads)
pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$agent/smaps_rollup")
log="$root/Users/kid/Library/Logs/Tavmin/tavmin-session.log"
kill -INT "$demo_pid" 2>/dev/null || true
wait "$demo_pid" 2>/dev/null || true
trap - EXIT

ms=$(((t1 - t0) * 1000 / hz))
per_s() { awk -v n="$1" -v w="$2" 'BEGIN { printf "%.1f", n / w }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo "session_agent_idle: CPU over ${window} s: ${ms} ms, $(awk -v t="$ms" -v w="$window" 'BEGIN { printf "%.3f%%", t / (w * 10) }') of one core"
echo "session_agent_idle: run time of live threads over ${window} s: $(((r1 - r0) / 1000000)) ms," \
  "$(awk -v t=$((r1 - r0)) -v w="$window" 'BEGIN { printf "%.3f%%", t / (w * 1e7) }') of one core"
echo "session_agent_idle: wake-ups a second $(per_s $((v1 - v0)) "$window") (preempted $(per_s $((n1 - n0)) "$window"))"
echo "session_agent_idle: resident $(mib "$rss") (anonymous $(mib "$anon"), peak $(mib "$peak"), proportional $(mib "$pss")), $threads threads"
[ -f "$log" ] && echo "session_agent_idle: desktop log $(wc -c <"$log") bytes"
true
