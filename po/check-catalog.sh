#!/bin/sh
# check-catalog.sh LANG.po korvex.pot
# Fails (exit 1, naming each text) when a text of the sources (korvex.pot)
# is missing from the catalog, or its translation there is empty or fuzzy.
# Texts that the sources no longer have may stay in the catalog.
set -eu
if [ $# -ne 2 ]; then
  echo "usage: check-catalog.sh LANG.po korvex.pot" >&2
  exit 2
fi
po=$1
pot=$2
if msgcmp "$po" "$pot" 2>/dev/null; then
  exit 0
fi
# Name the texts: the catalog merged with the sources, its empty and its
# fuzzy entries (a missing text is an empty one after the merge).
merged=$(msgmerge --quiet --no-fuzzy-matching "$po" "$pot")
printf '%s\n' "$merged" | msgattrib --untranslated --no-obsolete --no-wrap >&2
printf '%s\n' "$merged" | msgattrib --only-fuzzy --no-obsolete --no-wrap >&2
echo "check-catalog: $po falls behind the sources: translate the texts above" \
     "(msgmerge --update $po $pot, then fill in every empty and fuzzy entry)" >&2
exit 1
