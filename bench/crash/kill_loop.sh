#!/usr/bin/env bash
# The long random kill loop of the daily run (not part of CI).
#
#   bench/crash/kill_loop.sh [-b BUILD_DIR] [-k KILLS] [-p POINTS] [-s SEED]
#                            [-d "DAY DAY ..."] [-t] [-P] [-w WORK_DIR]
#
# Builds a demo installation (kvx init; with -p, POINTS points generated from
# the demo's six and imported), runs kvx_com on it once for each DAY (default:
# across two month boundaries, with the monthly letters, the sysop mail, the
# fee deductions and all three dunning stages) under libfaketime as the
# unkilled reference, and then runs the same days again and again, each first
# run of a day killed with SIGKILL at a random moment (or with -t at a random
# rename, sync, link or removal, by strace's fault injection), followed by
# runs until one ends on its own. With -P it is a payment that is killed
# instead: each day begins with `kvx points pay` of 1,00 (in the reference
# too), killed at a random moment (or call); the next kvx (a listing)
# completes or drops it, the payment is made again when the balance does not
# show it, and then the day's kvx_com runs unkilled. Every run marks the requests it answered
# (--mark-answered): without that, every run answers them again by design. After every day the installation is compared
# with the reference:
#
#   balance   a point's account, paid-till date, fee month (fees deducted
#             exactly once)
#   stage     a point's dunning stage and warning date
#   journal   the journal's events (kind, point, field, old and new value)
#   missing   a letter of the reference that is not in the netmail area
#   duplicate a letter more often than in the reference; one per kill (the
#             letter in flight) is allowed, more is a violation
#   leftover  a temporary or commit list of ours left after the day
#   failed    a run after the kill that ended with an error exit code
#
# Prints one line per day with a difference and the totals, and exits 1 on
# any violation (2 on a usage or setup error). Needs python3, libfaketime and,
# for -t, strace. KILLS (default 100) counts the runs that were really killed.
set -euo pipefail

build=build
kills_wanted=100
points=0
seed=$RANDOM
days="2026-12-28 2026-12-31 2027-01-01 2027-01-28 2027-02-01 2027-03-01"
use_strace=0
payments=0
pay_point=2:240/100.1
work=""

usage() { sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "b:k:p:s:d:tPw:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    k) kills_wanted=$OPTARG ;;
    p) points=$OPTARG ;;
    s) seed=$OPTARG ;;
    d) days=$OPTARG ;;
    t) use_strace=1 ;;
    P) payments=1 ;;
    w) work=$OPTARG ;;
    *) usage ;;
  esac
done

bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "kill_loop: no $build/bin (build kvx and kvx_com first)" >&2; exit 2; }
for p in kvx kvx_com; do
  [ -x "$bin/$p" ] || { echo "kill_loop: $bin/$p is missing" >&2; exit 2; }
done
# The build's own shared library (libkvxsub.so), also for a copy of the build.
if [ -d "$build/lib" ]; then
  export LD_LIBRARY_PATH="$(cd "$build/lib" && pwd)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
[ -r "$faketime_lib" ] || { echo "kill_loop: libfaketime is not installed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "kill_loop: python3 is needed" >&2; exit 2; }
if [ "$use_strace" = 1 ]; then
  command -v strace >/dev/null || { echo "kill_loop: strace is not installed" >&2; exit 2; }
fi

if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
inst="$work/inst"    # every run uses this path: setup.dat holds absolute paths
RANDOM=$seed
calls="rename,renameat,renameat2,fsync,fdatasync,linkat,unlink,unlinkat"

# A program at the fake time DAY 08:00:00 (the clock runs on from there).
at_exec() {
  local day=$1
  shift
  exec env FAKETIME="@$day 08:00:00" LD_PRELOAD="$faketime_lib" KVX_PATH="$inst" \
    ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0" "$@"
}
# In a subshell that becomes the program: started in the background, $! is
# the program itself, so that the kill below reaches it and not a shell
# around it (which would leave the program running on).
at() { (at_exec "$@"); }

# ---------------------------------------------------------------------------
# The installation every run starts from.
rm -rf "$inst"
at 2026-12-27 "$bin/kvx" init "$inst" >/dev/null
if [ "$points" -gt 0 ]; then
  "$bin/kvx" --dir "$inst" export >"$work/demo.json"
  python3 "$(dirname "$0")/../points_from_demo.py" "$work/demo.json" "$points" >"$work/points.json"
  "$bin/kvx" --dir "$inst" import --force "$work/points.json" >/dev/null
fi
tar -C "$work" -cf "$work/template.tar" inst

# The state after a day, as JSON: the points, setup's months, letters, journal.
cat >"$work/state.py" <<'EOF'
import json, subprocess, sys
kvx, inst, out = sys.argv[1:4]
def run(*args):
    return json.loads(subprocess.run([kvx, "--dir", inst, *args], check=True,
                                     capture_output=True, text=True).stdout)
doc = run("export")
area = run("area", "list", "--json")
journal = run("journal", "--json")
state = {
    "setup": {k: doc["setup"][k] for k in ("fee_month", "fee_year", "last_run")},
    "points": {p["mailaka"]: p for p in doc["points"]},
    "letters": [[m.get("from", ""), m.get("to", ""), m.get("dest", ""), m.get("subject", ""),
                 m.get("date", "")[:10]] for m in area["messages"]],
    "journal": [[e["kind"], e["point"], e["field"], e["old"], e["new"]] for e in journal],
}
json.dump(state, open(out, "w"))
EOF

# Compares a day's state with the reference's; prints the counts as
# "balance stage journal missing duplicate" and the differences on stderr.
cat >"$work/compare.py" <<'EOF'
import json, sys
from collections import Counter
ref = json.load(open(sys.argv[1]))
got = json.load(open(sys.argv[2]))
label = sys.argv[3]
balance = stage = 0
def say(text):
    print("%s: %s" % (label, text), file=sys.stderr)
if ref["setup"] != got["setup"]:
    balance += 1
    say("setup %s, reference %s" % (got["setup"], ref["setup"]))
for aka, r in ref["points"].items():
    g = got["points"].get(aka)
    if g is None:
        balance += 1
        say("point %s is missing" % aka)
        continue
    for f in ("account", "paid_till", "last_paid", "fee"):
        if r[f] != g[f]:
            balance += 1
            say("%s %s %s, reference %s" % (aka, f, g[f], r[f]))
    for f in ("status", "warning", "ul", "ul1", "ul2", "ulp", "uld"):
        if r[f] != g[f]:
            stage += 1
            say("%s %s %s, reference %s" % (aka, f, g[f], r[f]))
rj, gj = Counter(map(tuple, ref["journal"])), Counter(map(tuple, got["journal"]))
journal = sum(((rj - gj) + (gj - rj)).values())
if journal:
    say("journal differs: %s" % list(((rj - gj) + (gj - rj)).items())[:5])
rl, gl = Counter(map(tuple, ref["letters"])), Counter(map(tuple, got["letters"]))
missing = sum((rl - gl).values())
duplicate = sum((gl - rl).values())
if missing:
    say("missing letters: %s" % list((rl - gl).items())[:5])
if duplicate:
    say("letters more often than in the reference: %s" % list((gl - rl).items())[:5])
print(balance, stage, journal, missing, duplicate)
EOF

state() { python3 "$work/state.py" "$bin/kvx" "$inst" "$1"; }

leftovers() {
  find "$inst" \( -name '*.kvx-*' -o -name 'kvx-commit.lst' -o -name 'kvx-records.log' \
    -o -name '.kvx-*.tmp' \) | wc -l
}

# The day's payment (-P): `kvx points pay` of 1,00 on one point.
pay() { at "$1" "$bin/kvx" --dir "$inst" points pay "$pay_point" 1,00 --note "day $1"; }
account() {
  "$bin/kvx" --dir "$inst" export |
    python3 -c 'import json, sys; print([p["account"] for p in json.load(sys.stdin)["points"] if p["mailaka"] == sys.argv[1]][0])' "$pay_point"
}

# ---------------------------------------------------------------------------
# The reference: every day run once, unkilled; its time and traced calls.
rm -rf "$inst"
tar -C "$work" -xf "$work/template.tar"
declare -A ref_ms ref_calls
declare -A pay_ms
for day in $days; do
  if [ "$payments" = 1 ]; then
    start=${EPOCHREALTIME/./}
    pay "$day" >/dev/null || { echo "kill_loop: the reference payment of $day failed" >&2; exit 2; }
    pay_ms[$day]=$(( (${EPOCHREALTIME/./} - start) / 1000 ))
  fi
  start=${EPOCHREALTIME/./}
  set +e
  at "$day" "$bin/kvx_com" --mark-answered >"$work/ref-$day.out" 2>&1
  rc=$?
  set -e
  ref_ms[$day]=$(( (${EPOCHREALTIME/./} - start) / 1000 ))
  case $rc in 0 | 2) ;; *) echo "kill_loop: the reference run of $day ended with $rc" >&2; exit 2 ;; esac
  state "$work/ref-$day.json"
  if [ "$use_strace" = 1 ]; then
    # The calls a day makes, counted on a copy of the state before it.
    ref_calls[$day]=0
  fi
done
if [ "$use_strace" = 1 ]; then
  rm -rf "$inst"
  tar -C "$work" -xf "$work/template.tar"
  # "NAME NTH" per call of "$@": strace counts `when` for each system call on its own.
  trace_calls() {
    at "$day" strace -f -qq -o "$work/trace-$day" -e trace=$calls "$@" >/dev/null 2>&1 || true
    awk '!/resumed>/ { sub(/^[0-9]+ +/, ""); name = substr($0, 1, index($0, "(") - 1);
                       print name, ++seen[name] }' "$work/trace-$day" >"$work/calls-$day"
    ref_calls[$day]=$(wc -l <"$work/calls-$day")
  }
  for day in $days; do
    if [ "$payments" = 1 ]; then
      trace_calls "$bin/kvx" --dir "$inst" points pay "$pay_point" 1,00 --note "day $day"
      at "$day" "$bin/kvx_com" --mark-answered >/dev/null 2>&1 || true
    else
      trace_calls "$bin/kvx_com" --mark-answered
    fi
  done
fi
echo "reference: $(for d in $days; do printf '%s %sms ' "$d" "${ref_ms[$d]}"; done)"
[ "$payments" = 1 ] && echo "payments: $(for d in $days; do printf '%s %sms ' "$d" "${pay_ms[$d]}"; done)"

# Runs "$@" on $day, killed at a random one of the day's traced calls (-t) or
# after a random moment within MS milliseconds (the reference's time and a
# tenth); sets rc and what.
killed() {
  local ms=$1
  shift
  if [ "$use_strace" = 1 ]; then
    local n=${ref_calls[$day]} pick name when
    pick=$(( RANDOM % (n > 0 ? n : 1) + 1 ))
    read -r name when < <(sed -n "${pick}p" "$work/calls-$day")
    what="call $pick of $n ($name #$when)"
    set +e
    at "$day" strace -f -qq -o /dev/null -e trace=$name \
      -e inject=$name:signal=KILL:when=$when "$@" >"$work/run.out" 2>&1
    rc=$?
    set -e
  else
    local limit=$(( ms * 11 / 10 + 1 )) delay pid
    delay=$(( (RANDOM * 32768 + RANDOM) % limit ))
    what="${delay}ms"
    set +e
    at_exec "$day" "$@" >"$work/run.out" 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null
    rc=$?
    set -e
  fi
}

# ---------------------------------------------------------------------------
runs=0 kills=0 iterations=0
total_balance=0 total_stage=0 total_journal=0 total_missing=0 total_dup=0 total_excess=0
total_left=0 total_failed=0
while [ "$kills" -lt "$kills_wanted" ]; do
  iterations=$((iterations + 1))
  rm -rf "$inst"
  tar -C "$work" -xf "$work/template.tar"
  prev_dup=0 prev_missing=0
  for day in $days; do
    day_kills=0
    if [ "$payments" = 1 ]; then
      # The day's payment, killed; the next program completes or drops it.
      before=$(account)
      killed "${pay_ms[$day]}" "$bin/kvx" --dir "$inst" points pay "$pay_point" 1,00 --note "day $day"
      what="payment $what"
      runs=$((runs + 1))
      [ "$rc" -eq 137 ] && kills=$((kills + 1))
      at "$day" "$bin/kvx" --dir "$inst" points list >/dev/null 2>"$work/run.out" ||
        { total_failed=$((total_failed + 1)); echo "iteration $iterations, $day ($what): the listing failed" >&2; }
      if [ "$rc" -ne 0 ] && [ "$(account)" = "$before" ]; then
        pay "$day" >"$work/run.out" 2>&1 || { total_failed=$((total_failed + 1));
          echo "iteration $iterations, $day ($what): the repeated payment failed" >&2; tail -3 "$work/run.out" >&2; }
        runs=$((runs + 1))
      fi
      # The day's run, not killed.
      set +e
      at "$day" "$bin/kvx_com" --mark-answered >"$work/run.out" 2>&1
      rc=$?
      set -e
    else
      # The first run of the day, killed.
      killed "${ref_ms[$day]}" "$bin/kvx_com" --mark-answered
    fi
    runs=$((runs + 1))
    if [ "$rc" -eq 137 ]; then
      kills=$((kills + 1))
      day_kills=1
    fi
    # Then runs until one ends on its own.
    for attempt in 1 2 3; do
      [ "$rc" -eq 137 ] || break
      set +e
      at "$day" "$bin/kvx_com" --mark-answered >"$work/run.out" 2>&1
      rc=$?
      set -e
      runs=$((runs + 1))
    done
    case $rc in
      0 | 2) ;;
      *) total_failed=$((total_failed + 1))
         echo "iteration $iterations, $day (killed at $what): a run ended with $rc" >&2
         tail -5 "$work/run.out" >&2 ;;
    esac
    left=$(leftovers)
    state "$work/got.json"
    read -r b s j m d < <(python3 "$work/compare.py" "$work/ref-$day.json" "$work/got.json" \
      "iteration $iterations, $day (killed at $what)")
    total_balance=$((total_balance + b))
    total_stage=$((total_stage + s))
    total_journal=$((total_journal + j))
    total_left=$((total_left + left))
    day_missing=$m
    day_dup=$d
    # Duplicates and missing letters are counted over the whole area, so
    # over the days of one iteration so far: each day counts its growth, and
    # only today's new duplicates count against today's kill.
    new_dup=$(( day_dup - prev_dup ))
    new_missing=$(( day_missing - prev_missing ))
    [ "$new_dup" -gt 0 ] && total_dup=$((total_dup + new_dup))
    [ "$new_missing" -gt 0 ] && total_missing=$((total_missing + new_missing))
    if [ "$new_dup" -gt "$day_kills" ]; then
      total_excess=$((total_excess + new_dup - day_kills))
    fi
    prev_dup=$day_dup
    prev_missing=$day_missing
    if [ $((b + s + j + new_missing + left)) -gt 0 ] || [ "$new_dup" -gt "$day_kills" ]; then
      echo "iteration $iterations, $day (killed at $what): balance $b, stage $s, journal $j," \
        "missing $new_missing, duplicates $new_dup, leftovers $left"
    fi
  done
  echo "iteration $iterations: runs $runs, kills $kills" >&2
done

echo "runs $runs, kills $kills, iterations $iterations (seed $seed, points $([ "$points" -gt 0 ] && echo "$points" || echo demo)$([ "$use_strace" = 1 ] && echo ", strace"))"
echo "duplicate letters $total_dup (beyond one per kill: $total_excess), missing letters $total_missing"
echo "balance mismatches $total_balance, stage mismatches $total_stage, journal mismatches $total_journal"
echo "leftovers $total_left, failed runs $total_failed"
[ $((total_excess + total_missing + total_balance + total_stage + total_journal + total_left + total_failed)) -eq 0 ]
