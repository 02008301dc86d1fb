#!/usr/bin/env bash
# Configures and builds into build/ (Release with debug information). CI sets
# VIMORELLA_WERROR=ON, so a warning fails its build.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMORELLA_WERROR="${VIMORELLA_WERROR:-OFF}" >/dev/null
cmake --build build -j"$(nproc)"
