#!/usr/bin/env bash
# Set-up, build and start the program.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIMORELLA_DISCOVERY_HOSTS="${VIMORELLA_DISCOVERY_HOSTS:-127.0.0.1}"
scripts/setup.sh
scripts/build.sh
exec build/bin/vimorella "$@"
