#!/usr/bin/env bash
# The enrolled, enforcing daemon at steady state, measured beside its floor: tavmin-demo (optimised
# build) runs the whole system under a fake root with an allowance far longer than the window, so
# the daemon pairs, verifies its enforcement and counts down every second while the agent is
# connected. Beside it runs state_write_floor, which does only the once-a-second durable write of a
# record the size of the daemon's state record, on the same file system. After a settling period
# the script reads, over the window, the CPU time of tavmind and of its children (the session
# observer, and every helper role it started and reaped meanwhile), the floor's CPU time, the
# wake-ups of both, and tavmind's resident memory; then, over a second window, the system calls of
# both under strace (kept apart from the CPU window, which tracing would inflate). The trace window
# is 60 s (or the whole window when shorter): once a minute the session agent's setup watch asks
# the daemon over a new local connection, whose peer-code check searches every process's
# descriptor folders on the machine (thousands of calls), so a window of whole minutes holds that
# work at its true rate wherever it falls. The calls that list and read descriptor folders
# (getdents64, readlinkat) are shown apart: the peer-code search makes nearly all of them. It also
# reports how long after the daemon's start the agent printed its first status line. A measuring
# script, not a Google Benchmark: the figures are rates over wall time.
#
#   bench/daemon_idle.sh [--away] [SECONDS]     (as root; a 300 s window by default)
#
# --away: the console's input idle time is set to ten minutes once the agent is connected, beyond
# the presence window, so the use is no longer counted and metering commits are progress-only.
#
# CPU times come from /proc/PID/stat (utime, stime and, for the daemon, the reaped children's
# cutime and cstime) in clock ticks of 10 ms; a child that is still running at the end counts with
# the time it used inside the window only when it was already running at the start. Wake-ups are
# the voluntary context switches of every thread (/proc/PID/task/*/status), of the threads alive at
# both ends of the window; involuntary ones (preemptions, which the machine's load decides) are
# shown beside them.
set -euo pipefail
cd "$(dirname "$0")/.."
away=0
if [ "${1:-}" = --away ]; then away=1; shift; fi
window=${1:-300}
settle=30
trace_window=$((window < 60 ? window : 60))

if [ "$(id -u)" -ne 0 ]; then
  echo "daemon_idle: root is needed" >&2
  exit 1
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build --preset release --target tavmin-demo state_write_floor >/dev/null

. bench/proc_figures.sh  # from the project root, where the script now is
children() { for s in /proc/[0-9]*/stat; do
  local stat; stat=$(cat "$s" 2>/dev/null) || continue
  local rest=${stat##*) }; read -r -a f <<<"$rest"
  [ "${f[1]}" = "$1" ] && { s=${s#/proc/}; echo "${s%/stat}"; }
done; true; }
# System calls of the given processes and all their threads over the trace window, from strace's
# summary: "TOTAL RENAMES FOLDER_READS" (the last getdents64 and readlinkat, the peer-code search's
# listing of descriptor folders).
syscalls() {
  local out; out=$(mktemp)
  local args=(); local p; for p in "$@"; do args+=(-p "$p"); done
  timeout -s INT "$trace_window" strace -c -f -o "$out" "${args[@]}" >/dev/null 2>&1 || true
  awk '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { t += $4; if ($NF ~ /^rename/) r += $4
      if ($NF == "getdents64" || $NF == "readlinkat") l += $4 }
    END { print t + 0, r + 0, l + 0 }' "$out"
  rm -f "$out"
}

coproc DEMO { exec build/release/testing/demo/tavmin-demo --budget 600m --quiet 2>&1; }
demo_pid=$DEMO_PID
# Our own copy of the demo's output: bash unsets DEMO and closes its descriptors once the
# coprocess ends, which may happen before the last line is read.
exec {demo_out}<&"${DEMO[0]}"
daemon="" first="" root="" floor_pid=""
stop_all() {
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
  kill -INT "$demo_pid" 2>/dev/null || true
}
trap stop_all EXIT
while IFS= read -r -t 300 line <&"$demo_out"; do
  echo "$line"
  case "$line" in
    "demo: fake root "*) root=${line#demo: fake root } ;;
    "demo: daemon running (pid "*) daemon=${line#*pid }; daemon=${daemon%)} ;;
    "demo: first status at the agent "*) first=${line#demo: first status at the agent }; first=${first%% *} ;;
  esac
  [ -n "$daemon" ] && [ -n "$first" ] && break
done
if [ -z "$daemon" ] || [ -z "$first" ] || [ -z "$root" ]; then
  echo "daemon_idle: the demo did not come up" >&2
  exit 1
fi
# The demo's output is read on in the background so that it never blocks on a full pipe.
cat <&"$demo_out" >/dev/null &

if [ "$away" = 1 ]; then
  echo 600000000000 >"$root/private/var/db/sim/console/HIDIdleTime"
  echo "daemon_idle: the console's input idle time set to 10 minutes"
fi
sleep "$settle"
# The floor writes a record the size the daemon's has grown to, on the same file system.
state="$root/Library/Application Support/Quorvane/Tavmin"
# The state record is the file rewritten most recently (the folder also holds a reserve file).
record=$(find "$state" -maxdepth 1 -type f -printf '%T@ %s\n' 2>/dev/null | sort -n | tail -1)
record=${record#* }
record=${record:-20480}
floor_dir="$root/floor"
mkdir -p "$floor_dir"
build/release/bench/state_write_floor "$floor_dir" "$record" &
floor_pid=$!
sleep 5
kids=$(children "$daemon")
d0=$(ticks "$daemon" all)
c0=0; for k in $kids; do c0=$((c0 + $(ticks "$k"))); done
f0=$(ticks "$floor_pid")
# shellcheck disable=SC2086
dr0=$(runtime "$daemon" $kids); fr0=$(runtime "$floor_pid")
# shellcheck disable=SC2086
{ dv0=$(switches voluntary_ctxt_switches "$daemon" $kids); dn0=$(switches nonvoluntary_ctxt_switches "$daemon" $kids); }
fv0=$(switches voluntary_ctxt_switches "$floor_pid"); fn0=$(switches nonvoluntary_ctxt_switches "$floor_pid")
sleep "$window"
d1=$(ticks "$daemon" all)
c1=0; for k in $kids; do c1=$((c1 + $(ticks "$k"))); done
f1=$(ticks "$floor_pid")
# shellcheck disable=SC2086
dr1=$(runtime "$daemon" $kids); fr1=$(runtime "$floor_pid")
# shellcheck disable=SC2086
{ dv1=$(switches voluntary_ctxt_switches "$daemon" $kids); dn1=$(switches nonvoluntary_ctxt_switches "$daemon" $kids); }
fv1=$(switches voluntary_ctxt_switches "$floor_pid"); fn1=$(switches nonvoluntary_ctxt_switches "$floor_pid")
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

# The system calls, daemon and floor traced at the same time.
dsys_out=$(mktemp)
# shellcheck disable=SC2086
syscalls "$daemon" $kids >"$dsys_out" &
dsys_pid=$!
# (A process substitution would reset $!, hence the pid kept above.)
read -r fsys frename _ < <(syscalls "$floor_pid")
wait "$dsys_pid"
read -r dsys drename dlist <"$dsys_out"
rm -f "$dsys_out"

kill "$floor_pid" 2>/dev/null || true
wait "$floor_pid" 2>/dev/null || true
floor_pid=""
kill -INT "$demo_pid" 2>/dev/null || true
wait "$demo_pid" 2>/dev/null || true
trap - EXIT

daemon_ms=$(((d1 - d0) * 1000 / hz))
kids_ms=$(((c1 - c0) * 1000 / hz))
echo "daemon_idle: first status at the agent ${first} ms after the daemon's start"
floor_ms=$(((f1 - f0) * 1000 / hz))
per_s() { awk -v n="$1" -v w="$2" 'BEGIN { printf "%.1f", n / w }'; }
echo "daemon_idle: CPU over ${window} s: tavmind ${daemon_ms} ms (with reaped helper roles), observer and other live children ${kids_ms} ms:" \
  "$(awk -v t=$((daemon_ms + kids_ms)) -v w="$window" 'BEGIN { printf "%.3f%%", t / (w * 10) }') of one core"
echo "daemon_idle: CPU over ${window} s: floor ${floor_ms} ms ($(awk -v t="$floor_ms" -v w="$window" 'BEGIN { printf "%.3f%%", t / (w * 10) }') of one core," \
  "a ${record}-byte record); daemon and observer / floor: $(awk -v a=$((daemon_ms + kids_ms)) -v b="$floor_ms" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }')"
echo "daemon_idle: run time of live threads over ${window} s: daemon and observer $(((dr1 - dr0) / 1000000)) ms, floor $(((fr1 - fr0) / 1000000)) ms;" \
  "ratio $(awk -v a=$((dr1 - dr0)) -v b=$((fr1 - fr0)) 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }')"
echo "daemon_idle: wake-ups a second: daemon and observer $(per_s $((dv1 - dv0)) "$window") (preempted $(per_s $((dn1 - dn0)) "$window")), floor $(per_s $((fv1 - fv0)) "$window") (preempted $(per_s $((fn1 - fn0)) "$window"))"
# Each flushed write blocks on the disk several times, and every block is a voluntary switch: the
# floor's switches per write, times the daemon's writes a second, are its required write's own, the
# rest are the daemon's wake-ups proper.
echo "daemon_idle: wake-ups a second beyond the writes' own waits: daemon and observer" \
  "$(awk -v d=$((dv1 - dv0)) -v f=$((fv1 - fv0)) -v w="$window" -v dr="$drename" -v fr="$frename" -v t="$trace_window" \
    'BEGIN { per = fr > 0 ? (f / w) / (fr / t) : 0; x = d / w - per * dr / t; printf "%.1f (%.1f switches a write)", x < 0 ? 0 : x, per }')"
echo "daemon_idle: system calls a second over ${trace_window} s (whole minutes of the peer-code search when 60 s or more):" \
  "daemon and observer $(per_s "$dsys" "$trace_window") (descriptor-folder reads $(per_s "$dlist" "$trace_window")), floor $(per_s "$fsys" "$trace_window");" \
  "renames a second: daemon $(per_s "$drename" "$trace_window"), floor $(per_s "$frename" "$trace_window")"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
echo "daemon_idle: tavmind resident $(mib "$rss") (anonymous $(mib "$anon"), peak $(mib "$peak")), $threads threads"
echo "daemon_idle: tavmind proportional $(mib "$pss"): its own anonymous $(mib "$anon") and program $(mib "$own_text")," \
  "shared library text $(mib $((pss - anon - own_text)))"
