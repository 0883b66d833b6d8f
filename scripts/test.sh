#!/usr/bin/env bash
# Builds and runs every test: the fuzz targets briefly, the test suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the test suite in the
# normal build.
#   FUZZ_SECONDS (default 20): time per fuzz target; 0 skips fuzzing.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

if [[ "$fuzz_seconds" != 0 ]]; then
  echo "==> fuzz targets ($fuzz_seconds s each)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_FUZZ=ON -DKVX_SKIP_COMPONENTS= >/dev/null
  cmake --build build-fuzz -j"$jobs"
  for f in build-fuzz/bin/fuzz_*; do
    [[ -x "$f" ]] || continue
    name=${f##*/fuzz_}
    work=$(mktemp -d)
    mkdir "$work/corpus" "$work/run"
    seeds=()
    [[ -d "fuzz/corpus/$name" ]] && seeds=("$PWD/fuzz/corpus/$name")
    echo "--> $name"
    # Run inside a scratch directory: targets may write files relative to it.
    (cd "$work/run" && "$OLDPWD/$f" -max_total_time="$fuzz_seconds" -close_fd_mask=1 \
        "$work/corpus" "${seeds[@]}" 2>"$work/log") || {
      tail -n 60 "$work/log"; echo "fuzz target $name failed"; exit 1; }
    grep -E 'Done [0-9]+ runs' "$work/log" | tail -n 1 || true
    rm -rf "$work"
  done
fi

echo "==> test suite under AddressSanitizer and UBSan"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKVX_SANITIZE=ON -DKVX_BUILD_TESTS=ON \
  -DKVX_BUILD_BENCH=OFF -DKVX_SKIP_COMPONENTS= >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "==> test suite"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_BUILD_TESTS=ON -DKVX_BUILD_BENCH=ON \
  -DKVX_SANITIZE=OFF -DKVX_SKIP_COMPONENTS= >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "==> the install tree and the Debian package, run from scratch roots"
scripts/check-package.sh build

echo "==> the Debian package installed with apt-get, the README's package path, removed and purged"
scripts/check-package-install.sh build
