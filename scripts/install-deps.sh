#!/usr/bin/env bash
# Installs the Debian packages that building and testing Korvex need.
# Checks first what is there; runs apt-get only for what is missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev          # libFuzzer and the sanitizers' runtime for clang
  faketime libfaketime               # whole-program tests at a chosen date
  crashmail                          # a real tosser as the message-base peer
  binkd                              # a real mailer for the exported node lines, on loopback
  libcairo2-dev libfontconfig-dev    # the chart control's drawing
  libxml2-dev                        # the chart tests read the SVG as XML
  binutils                           # nm, for the export checks
  nlohmann-json3-dev libcli11-dev    # the kvx tool
  time                               # /usr/bin/time for memory figures
  libsqlite3-dev                     # the journal of money changes
  libcpp-httplib-dev libkainjow-mustache-dev libsodium-dev   # kvx web
  chromium chromium-driver python3-selenium                  # browser tests of kvx web
  locales                            # tests under a German numeric locale
  strace                             # system-call counts in the message-base benchmarks
  help2man                           # man pages from --help
  gettext                            # the message catalogs (xgettext, msgfmt, msgcmp)
  dpkg-dev fakeroot file             # cpack -G DEB
  lintian adduser init-system-helpers passwd   # the package installed, checked and removed
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
