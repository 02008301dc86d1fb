#!/usr/bin/env bash
# Set-up, build and run every test under a virtual X server.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIMORELLA_DISCOVERY_HOSTS=127.0.0.1
scripts/setup.sh
scripts/build.sh
cd build
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure --timeout 600 "$@"
