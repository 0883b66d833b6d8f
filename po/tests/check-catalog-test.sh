#!/bin/sh
# check-catalog-test.sh CHECK FIXTURES: the catalog check passes a complete
# catalog and refuses one with a missing, an empty or a fuzzy translation.
set -u
check=$1
dir=$2
failures=0
expect() {
  want=$1 po=$2
  out=$("$check" "$dir/$po" "$dir/texts.pot" 2>&1)
  got=$?
  if [ "$want" = pass ] && [ $got -ne 0 ]; then
    echo "FAIL: $po was refused:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = refuse ] && [ $got -ne 1 ]; then
    echo "FAIL: $po was not refused (exit $got)"; failures=$((failures + 1))
  elif [ "$want" = refuse ] && ! printf '%s\n' "$out" | grep -q '%zu points'; then
    echo "FAIL: the refusal of $po does not name the text:"; echo "$out"; failures=$((failures + 1))
  fi
}
expect pass complete.po
expect refuse missing.po
expect refuse empty.po
expect refuse fuzzy.po
[ $failures -eq 0 ] && echo "check-catalog: all fixtures as expected"
exit $failures
