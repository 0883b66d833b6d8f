#!/usr/bin/env bash
# Builds everything, creates a demo installation in ./demo and runs kvx_com on it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_SANITIZE=OFF -DKVX_SKIP_COMPONENTS= >/dev/null
cmake --build build -j"$(nproc)" --target kvx_com kvx kvx-area kvxsub piebar
build/bin/kvx init demo --force
echo
echo "==> KVX_PATH=$PWD/demo build/bin/kvx_com"
set +e
KVX_PATH="$PWD/demo" build/bin/kvx_com
rc=$?
set -e
echo "==> kvx_com ended with exit code $rc"
exit $rc
