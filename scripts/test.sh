#!/usr/bin/env bash
# Set-up, build and run every test, cut off from the rest of the machine: a network
# namespace and a virtual X server of their own (scripts/isolated.sh). Arguments go to CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIMORELLA_DISCOVERY_HOSTS=127.0.0.1
scripts/setup.sh
scripts/build.sh
cd build
bash ../scripts/isolated.sh ctest --output-on-failure --timeout 600 "$@"
