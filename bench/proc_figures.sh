# Readings of running processes from /proc, shared by the idle benchmarks (sourced, not run).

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
# Context switches, voluntary or involuntary, of every thread of the given processes.
switches() { local k=$1; shift; local p; for p in "$@"; do
  cat /proc/"$p"/task/*/status 2>/dev/null; done | awk -v k="$k:" '$1 == k { n += $2 } END { print n + 0 }'; }
# Run time in nanoseconds of every live thread of the given processes (/proc/PID/task/*/schedstat):
# finer than the clock ticks, but without threads that ended meanwhile or reaped children.
runtime() { local p; for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
# A figure in KiB of /proc/PID/status, by its key.
kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
