#!/bin/sh
# System calls per message of the message-base benchmark rows.
#
#   bench/msgapi/syscalls.sh BUILD_DIR/bin/bench_msgapi [FILTER]
#
# Runs each row once under `strace -f` and counts the calls between the marks
# that the benchmark makes around its measured part (see msgapi_bench.cpp).
# Prints calls per message and the calls by name. FILTER is a benchmark
# filter (default: every row). The areas are built inside the traced run too,
# but outside the marks, so they do not count.
set -eu

bench=${1:?usage: syscalls.sh path/to/bench_msgapi [filter]}
filter=${2:-.}
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Row names, from the benchmark itself.
"$bench" --benchmark_list_tests=true --benchmark_filter="$filter" >"$work/rows"
[ -s "$work/rows" ] || { echo "syscalls.sh: no row matches '$filter'" >&2; exit 2; }

while read -r row; do
  # One iteration is enough: the count does not vary between iterations.
  strace -f -qq -o "$work/log" "$bench" --benchmark_filter="^${row}\$" \
    --benchmark_min_time=0.000001 >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  awk -v row="$row" '
    /kvx-bench-mark\/begin\// {
      split($0, p, "kvx-bench-mark/begin/"); split(p[2], q, "\""); msgs += q[1]; on = 1; next
    }
    /kvx-bench-mark\/end\// { on = 0; next }
    on && /^[0-9]+ +[a-z_0-9]+\(/ {
      name = $2; sub(/\(.*/, "", name); calls[name]++; total++
    }
    END {
      if (msgs == 0) { printf "%s: no marks found\n", row; exit 1 }
      printf "%-40s %8.2f calls/message (%d calls, %d messages)\n", row, total / msgs, total, msgs
      for (n in calls) printf "    %-14s %8.2f\n", n, calls[n] / msgs
    }' "$work/log"
done <"$work/rows"
