#!/usr/bin/env bash
# Installs a built tree the two ways a node gets it and runs it from there:
#   1. cmake --install into a scratch DESTDIR (prefix /usr),
#   2. cpack -G DEB, unpacked with dpkg-deb -x into a scratch root.
# In each root: kvx init + kvx_com under a bare environment (env -i, only
# LANG=C.UTF-8 and KVX_PATH), the letters in the netmail area, --version of
# both programs, the man pages, the bash completion, the service unit, the
# public headers, and no RUNPATH into the build tree.
#   scripts/check-package.sh [BUILD_DIR]     (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
src=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "check-package: $*" >&2; exit 1; }

echo "--> cmake --install into a scratch DESTDIR"
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >/dev/null

echo "--> cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/korvex_*.deb)
dpkg-deb -x "$deb" "$work/debroot"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libstdc++6* && $depends == *adduser* ]] ||
  fail "the package declares too few dependencies: $depends"
dpkg-deb -e "$deb" "$work/control"
[[ -x "$work/control/postinst" ]] || fail "the package has no postinst"

check_root() {
  local root=$1 name=$2 usr=$1/usr
  echo "--> $name"
  local f
  for f in bin/kvx bin/kvx_com lib/korvex/libkvxsub.so share/man/man1/kvx.1.gz \
           share/man/de/man1/kvx.1.gz share/man/man1/kvx-area.1.gz share/man/man8/kvx_com.8.gz \
           share/bash-completion/completions/kvx share/doc/korvex/copyright \
           share/doc/korvex/changelog.gz share/locale/de/LC_MESSAGES/korvex.mo \
           lib/systemd/system/korvex.service lib/systemd/system/korvex.timer \
           lib/systemd/system/korvex-requests.service lib/systemd/system/korvex-requests.timer \
           share/korvex/templates/monatsinfo.tpl include/korvex/kvxsub.h; do
    [[ -f "$usr/$f" ]] || fail "$name: /usr/$f is missing"
  done
  zgrep -q '^\.TH KVX "1"' "$usr/share/man/man1/kvx.1.gz" || fail "$name: kvx.1 is no man page"
  # The German page: German headings, and the options as kvx's German --help says them.
  zgrep -q '^\.TH KVX "1"' "$usr/share/man/de/man1/kvx.1.gz" || fail "$name: the German kvx.1 is no man page"
  zgrep -q '^\.SH BESCHREIBUNG' "$usr/share/man/de/man1/kvx.1.gz" ||
    fail "$name: the German kvx.1 has no German headings"
  zgrep -q 'Programmversion anzeigen und beenden' "$usr/share/man/de/man1/kvx.1.gz" ||
    fail "$name: the German kvx.1 lacks the options of the German --help"
  zgrep -q '^\.TH KVX-AREA 1' "$usr/share/man/man1/kvx-area.1.gz" || fail "$name: kvx-area.1 is no man page"
  zgrep -q '^\.TH KVX_COM "8"' "$usr/share/man/man8/kvx_com.8.gz" || fail "$name: kvx_com.8 is no man page"
  zgrep -q 'mark\\-answered' "$usr/share/man/man8/kvx_com.8.gz" ||
    fail "$name: kvx_com.8 lacks the options of --help"
  # Every exit code of kvx_com and kvx-area is in their man pages, as a
  # tagged paragraph of its own (.TP, then the code).
  local code
  for code in 0 1 2 4 5 6 7 8; do
    zcat "$usr/share/man/man8/kvx_com.8.gz" | grep -A1 -x '\.TP' | grep -qx "$code" ||
      fail "$name: kvx_com.8 does not name exit code $code"
  done
  for code in 0 1 2; do
    zcat "$usr/share/man/man1/kvx-area.1.gz" | grep -A1 -x '\.TP' | grep -qx "\.B $code" ||
      fail "$name: kvx-area.1 does not name exit code $code"
  done
  zgrep -q '4 the installation cannot be opened for writing' "$usr/share/man/man1/kvx.1.gz" ||
    fail "$name: kvx.1 does not name exit code 4"

  # No binary may look for libraries in the build tree or the source tree.
  while IFS= read -r f; do
    if file -b "$f" | grep -q '^ELF'; then
      local rp
      rp=$(readelf -d "$f" | grep -E 'R(UN)?PATH' || true)
      [[ $rp == *'$ORIGIN'* ]] || fail "$name: ${f#$root} has no RUNPATH relative to itself: $rp"
      if [[ $rp == *"$build"* || $rp == *"$src"* ]]; then
        fail "$name: ${f#$root} has a RUNPATH into the build tree: $rp"
      fi
    fi
  done < <(find "$usr/bin" "$usr/lib/korvex" -type f)
  if env -i LD_LIBRARY_PATH= ldd "$usr/bin/kvx" "$usr/bin/kvx_com" | grep -q 'not found'; then
    env -i ldd "$usr/bin/kvx" "$usr/bin/kvx_com" | grep 'not found'
    fail "$name: a library is not found"
  fi
  # kvx finds the German catalog in the tree it was installed to.
  if [[ ! -d "$work/locales/de_DE.UTF-8" ]]; then
    mkdir -p "$work/locales"
    localedef -i de_DE -f UTF-8 "$work/locales/de_DE.UTF-8" >/dev/null 2>&1 || true
  fi
  local help
  help=$(env -i LOCPATH="$work/locales" LANG=de_DE.UTF-8 "$usr/bin/kvx" --help || true)
  grep -q '^Aufruf:' <<<"$help" || fail "$name: kvx does not find its German catalog"

  # The service runs the installed program with a UTF-8 locale and KVX_PATH.
  local unit=$usr/lib/systemd/system/korvex.service
  grep -qx 'ExecStart=/usr/bin/kvx_com' "$unit" || fail "$name: korvex.service starts $(grep ExecStart "$unit")"
  grep -qx 'Environment=LANG=C.UTF-8' "$unit" || fail "$name: korvex.service sets no UTF-8 locale"
  grep -qx 'Environment=KVX_PATH=/var/lib/korvex' "$unit" || fail "$name: korvex.service sets no KVX_PATH"
  grep -qx 'User=korvex' "$unit" || fail "$name: korvex.service runs as root"
  grep -qx 'Persistent=true' "$usr/lib/systemd/system/korvex.timer" || fail "$name: the timer is not persistent"

  local out
  out=$(env -i "$usr/bin/kvx" --version) || fail "$name: kvx --version failed"
  [[ $out == "kvx ("*") "[0-9]* ]] || fail "$name: kvx --version says: $out"
  out=$(env -i "$usr/bin/kvx_com" --version) || fail "$name: kvx_com --version failed"
  [[ $out == "kvx_com ("*") "[0-9]* ]] || fail "$name: kvx_com --version says: $out"

  # A demo node, and its first daily run, as cron or the service starts it.
  local node=$work/node-$name rc=0
  env -i LANG=C.UTF-8 "$usr/bin/kvx" init "$node" >/dev/null || fail "$name: kvx init failed"
  env -i LANG=C.UTF-8 KVX_PATH="$node" "$usr/bin/kvx_com" >"$work/run.out" 2>&1 || rc=$?
  [[ $rc == 0 ]] || { cat "$work/run.out"; fail "$name: kvx_com ended with exit code $rc, not 0"; }
  iconv -f UTF-8 -t UTF-8 "$work/run.out" >/dev/null ||
    fail "$name: kvx_com's output under LANG=C.UTF-8 is no UTF-8"
  local letters
  letters=$(find "$node/netmail" -name '*.msg' -o -name '*.MSG' | wc -l)
  ((letters > 0)) || fail "$name: kvx_com wrote no letter"
  out=$(env -i LANG=C.UTF-8 KVX_PATH="$node" "$usr/bin/kvx" area list) ||
    fail "$name: kvx area list failed"
  rc=0
  env -i LANG=C.UTF-8 KVX_PATH="$node" "$usr/bin/kvx_com" >"$work/run.out" 2>&1 || rc=$?
  [[ $rc == 2 ]] || { cat "$work/run.out"; fail "$name: the second run of the day ended with $rc, not 2"; }

  # The completion offers kvx's own command words.
  out=$(env -i PATH="$usr/bin:/usr/bin:/bin" bash -c '
    source "$1"; COMP_WORDS=(kvx ar); COMP_CWORD=1; _kvx; echo "${COMPREPLY[*]}"
    COMP_WORDS=(kvx area li); COMP_CWORD=2; _kvx; echo "${COMPREPLY[*]}"' _ \
    "$usr/share/bash-completion/completions/kvx")
  [[ $out == $'area\nlist' ]] || fail "$name: the completion offers: $out"

  # The public headers stand on their own.
  printf '#include <kvxsub.h>\n#include <piebar.h>\nint main() { return 0; }\n' >"$work/h.cpp"
  c++ -std=c++20 -fsyntax-only -I"$usr/include/korvex" "$work/h.cpp" ||
    fail "$name: the installed headers do not compile"
  echo "    ok: $letters letters written, both programs, man pages, unit, completion, headers"
}

check_root "$work/destdir" install-tree
check_root "$work/debroot" package
echo "check-package: $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB) and the install tree work"
