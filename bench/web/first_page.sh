#!/bin/bash
# kvx web against kvx points list on a generated installation: the time of
# the first page after the server started (it reads the installation then),
# the server's resident memory after that page, after a point's page and
# after a payment booked through the server, each beside the size of the
# point database.
#
#   bench/web/first_page.sh -b build -p 10000 [-p 100000] [-r RUNS] [-w DIR]
#
# Each size is measured RUNS times (3 unless set); the lines give the median.
# The goals: first page at most twice `kvx points list`, resident memory at
# most 2.5 times the point database.
set -euo pipefail

build=build
sizes=()
runs=3
work=""
while getopts "b:p:r:w:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    p) sizes+=("$OPTARG") ;;
    r) runs=$OPTARG ;;
    w) work=$OPTARG ;;
    *) echo "usage: $0 -b BUILD -p POINTS [-p POINTS] [-r RUNS] [-w DIR]" >&2; exit 2 ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
bin=$(cd "$build/bin" && pwd)
keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvx-web-bench.XXXXXX")
  keep=0
fi
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# An installation of N points made from the demo's, imported.
# One made before in the same -w directory is used again.
make_installation() {
  local inst=$1 n=$2
  [ -f "$work/made-$n" ] && return
  rm -rf "$inst"
  "$bin/kvx" init "$inst" >/dev/null
  "$bin/kvx" --dir "$inst" export >"$work/demo.json"
  python3 "$(dirname "$0")/../points_from_demo.py" "$work/demo.json" "$n" >"$work/points.json"
  "$bin/kvx" --dir "$inst" import --force "$work/points.json" >/dev/null
  touch "$work/made-$n"
}

now() { date +%s.%N; }
kib() { awk -v k="$2" '$1 == k ":" { print $2 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

printf '%8s %9s %8s %8s %6s %9s %9s %9s %9s %6s\n' points file_MiB list_s first_s ratio \
  rss_MiB peak_MiB rss_point peak_pay peak/f
for n in "${sizes[@]}"; do
  inst="$work/inst-$n"
  make_installation "$inst" "$n"
  db="$inst/points.dat"  # where kvx init puts it
  file_kib=$(( $(stat -c %s "$db") / 1024 ))
  list_t=() first_t=() rss0=() rss1=() rss2=() rss3=()
  for ((r = 0; r < runs; r++)); do
    t0=$(now); "$bin/kvx" --dir "$inst" points list >/dev/null; t1=$(now)
    list_t+=("$(echo "$t1 - $t0" | bc -l)")

    port=$(( 20000 + RANDOM % 20000 ))
    while ! port_free "$port"; do port=$(( 20000 + RANDOM % 20000 )); done
    "$bin/kvx" --dir "$inst" web --listen "127.0.0.1:$port" >"$work/web.out" 2>&1 &
    server=$!
    for _ in $(seq 1 2400); do grep -q 'token=' "$work/web.out" && break; sleep 0.05; done
    login=$(grep -o 'http://[^ ]*token=[0-9a-zA-Z]*' "$work/web.out" | head -1)
    [ -n "$login" ] || { echo "kvx web did not start:" >&2; cat "$work/web.out" >&2; exit 1; }
    jar="$work/cookies"
    rm -f "$jar"
    # The login answers without reading the points; the first page (the
    # overview it leads to) reads them.
    curl -s -o /dev/null -c "$jar" -b "$jar" "$login"
    t0=$(now)
    curl -s -o "$work/page.html" -c "$jar" -b "$jar" "http://127.0.0.1:$port/"
    t1=$(now)
    first_t+=("$(echo "$t1 - $t0" | bc -l)")
    rss1+=("$(kib "$server" VmHWM)")
    rss0+=("$(kib "$server" VmRSS)")
    curl -s -o "$work/point.html" -b "$jar" "http://127.0.0.1:$port/point?a=2:240/100.7"
    rss2+=("$(kib "$server" VmRSS)")
    csrf=$(grep -o 'name="csrf" value="[0-9a-f]*"' "$work/point.html" | head -1 | sed 's/.*value="//; s/"//')
    code=$(curl -s -o /dev/null -w '%{http_code}' -b "$jar" --data-urlencode "csrf=$csrf" \
           --data-urlencode "a=2:240/100.7" --data-urlencode "amount=1,00" \
           "http://127.0.0.1:$port/point/pay")
    [ "$code" = 303 ] || { echo "the payment answered $code" >&2; exit 1; }
    rss3+=("$(kib "$server" VmHWM)")
    kill "$server"; wait "$server" 2>/dev/null || true; server=""
  done
  list=$(printf '%s\n' "${list_t[@]}" | median)
  first=$(printf '%s\n' "${first_t[@]}" | median)
  r0=$(printf '%s\n' "${rss0[@]}" | median)
  r1=$(printf '%s\n' "${rss1[@]}" | median)
  r2=$(printf '%s\n' "${rss2[@]}" | median)
  r3=$(printf '%s\n' "${rss3[@]}" | median)
  printf '%8d %9.1f %8.3f %8.3f %6.2f %9.1f %9.1f %9.1f %9.1f %6.2f\n' "$n" \
    "$(echo "$file_kib / 1024" | bc -l)" "$list" "$first" "$(echo "$first / $list" | bc -l)" \
    "$(echo "$r0 / 1024" | bc -l)" "$(echo "$r1 / 1024" | bc -l)" "$(echo "$r2 / 1024" | bc -l)" \
    "$(echo "$r3 / 1024" | bc -l)" "$(echo "$r3 / $file_kib" | bc -l)"
done
echo "rss: resident after the first page; peak: the peak (VmHWM) by then; rss_point: resident" \
  "after a point's page; peak_pay: the peak after a payment through the server; peak/f: that" \
  "peak over the point database's size; ratio: first page over kvx points list"
