#!/usr/bin/env bash
# The Debian package as a sysop meets it: lintian on it, then installed with
# apt-get, the README's "From the package to the first letter" run as it
# stands (crashmail as the user ftn, kvx as korvex), the services run the
# way their units start them, a `sudo kvx` on the installation, and the
# package removed and purged. Needs root and a machine without Korvex or a
# user kvxpkg-ftn (it leaves the machine as it found it). The tosser's user
# and spool of the README (ftn, /var/spool/ftn) are replaced by a user and
# a directory of the check's own, since binkd's package may have made them.
#   scripts/check-package-install.sh [BUILD_DIR]     (default: build, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
src=$PWD

fail() { echo "check-package-install: $*" >&2; exit 1; }
if [[ $(id -u) != 0 ]]; then
  echo "check-package-install: skipped (needs root)"; exit 0
fi
for thing in /var/lib/korvex; do
  [[ ! -e $thing ]] || fail "$thing exists: this check installs Korvex and may not touch a node"
done
tosser=kvxpkg-ftn
for user in korvex $tosser; do
  ! getent passwd "$user" >/dev/null || fail "the user $user exists: this check may not touch it"
done
! dpkg-query -W korvex >/dev/null 2>&1 || fail "the package korvex is installed here"

work=$(mktemp -d)
spool=$work/spool
cleanup() {
  apt-get purge -y -qq korvex >/dev/null 2>&1 || true
  userdel "$tosser" 2>/dev/null || true
  userdel korvex 2>/dev/null || true
  rm -rf /var/lib/korvex "$work"
}
trap cleanup EXIT

echo "--> cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/korvex_*.deb)

echo "--> lintian"
lintian --fail-on error,warning --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"; fail "lintian finds errors or warnings"; }

# The README's commands, in a directory with the package and docs/ beside.
mkdir "$work/node"
cp "$deb" "$work/node/"
# apt's download user (_apt) must be able to read the package.
chmod 0755 "$work" "$work/node"
chmod 0644 "$work"/node/korvex_*.deb
mkdir -p "$work/node/docs/tossers"
sed "s|/var/spool/ftn|$spool|g" "$src/docs/tossers/crashmail.prefs" >"$work/node/docs/tossers/crashmail.prefs"
awk '/^### From the package to the first letter/ {on = 1; next}
     on && /^    / {print substr($0, 5); seen = 1; next}
     on && seen && /^[^ ]/ {exit}' README.md |
  sed -e "s|/var/spool/ftn|$spool|g" -e "s/\bftn\b/$tosser/g" >"$work/path.sh"
grep -q 'apt-get install ./korvex_' "$work/path.sh" || fail "README: no package path found"

# As root there is no sudo to ask; without a running systemd the unit
# commands only check that the units are there (the services are run below
# the way their units start them).
cat >"$work/shims.sh" <<'SHIMS'
sudo() {
  if [[ $1 == -u ]]; then local user=$2; shift 2; runuser -u "$user" -- "$@"; else "$@"; fi
}
if [[ ! -d /run/systemd/system ]]; then
  systemctl() {
    local unit
    for unit in "$@"; do
      [[ $unit == *.timer ]] || continue
      [[ -f /lib/systemd/system/$unit ]] || { echo "no unit $unit" >&2; return 1; }
    done
  }
  journalctl() { :; }
fi
SHIMS
printf 'APT::Get::Assume-Yes "true";\n' >"$work/apt.conf"

echo "--> the README's package path"
(cd "$work/node" && APT_CONFIG="$work/apt.conf" DEBIAN_FRONTEND=noninteractive \
   bash -euo pipefail -c "source '$work/shims.sh'; source '$work/path.sh'") >"$work/path.log" 2>&1 || {
  cat "$work/path.log"; fail "the README's package path failed"; }
if grep -iE '^(warning|w:)|adduser: warning' "$work/path.log"; then
  fail "warnings while installing or following the README"
fi
grep -q 'no problems found' "$work/path.log" || { cat "$work/path.log"; fail "kvx check found problems"; }

# The first letter, packed for 2:240/100.7 by crashmail, and packed once.
box=$spool/out/00f00064.pnt/00000007
packets() { { cat "$box.out" 2>/dev/null; sed 's/^[\^#~]//' "$box.flo" 2>/dev/null | tr -d '\r' |
              while read -r p; do [[ -n $p ]] && cat "$p"; done; } | grep -ao 'Anna Beispiel' | wc -l; }
[[ $(packets) == 1 ]] || { cat "$spool/crashmail.log"; fail "the letter was not packed once for the point"; }
runuser -u "$tosser" -- sh -c "umask 0007; crashmail SETTINGS $spool/crashmail.prefs SCAN" >/dev/null
[[ $(packets) == 1 ]] || fail "the letter was packed again by the next scan"

# The services as their units start them: user, environment, umask, command.
run_unit() {
  local unit=/lib/systemd/system/$1 user envs=() mask cmd
  user=$(sed -n 's/^User=//p' "$unit")
  mask=$(sed -n 's/^UMask=//p' "$unit")
  cmd=$(sed -n 's/^ExecStart=//p' "$unit")
  while read -r e; do envs+=("$e"); done < <(sed -n 's/^Environment=//p' "$unit")
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin "${envs[@]}" sh -c "umask $mask; exec $cmd"
}
rc=0; run_unit korvex.service >"$work/run.log" 2>&1 || rc=$?
[[ $rc == 0 ]] || { cat "$work/run.log"; fail "korvex.service ended with $rc"; }
rc=0; run_unit korvex-requests.service >"$work/run.log" 2>&1 || rc=$?
[[ $rc == 2 ]] || { cat "$work/run.log"; fail "korvex-requests.service ended with $rc"; }

# One `sudo kvx` as a newcomer types it, then the service again.
kvx points pay .7 5,00 >/dev/null || fail "kvx points pay as root failed"
stray=$(find /var/lib/korvex ! -user korvex -o ! -group korvex)
[[ -z $stray ]] || fail "root left files the service's user does not own: $stray"
rc=0; run_unit korvex-requests.service >"$work/run.log" 2>&1 || rc=$?
[[ $rc == 2 ]] || { cat "$work/run.log"; fail "after sudo kvx korvex-requests.service ended with $rc"; }

echo "--> removed and purged"
apt-get remove -y -qq korvex >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "apt-get remove failed"; }
[[ ! -e /usr/bin/kvx_com && ! -e /lib/systemd/system/korvex.timer ]] || fail "files are left after removal"
apt-get purge -y -qq korvex >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
! dpkg-query -W korvex >/dev/null 2>&1 || fail "dpkg still knows korvex after the purge"
if grep -rl korvex /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked 2>/dev/null; then
  fail "deb-systemd-helper still records korvex's units after the purge"
fi
[[ -f /var/lib/korvex/setup.dat ]] || fail "the purge removed the node's data"
echo "check-package-install: ok"
