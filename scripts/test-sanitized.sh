#!/usr/bin/env bash
# The tests that meet outside input (tethering, imaging, Internet photos) and the fuzz
# corpora once more, built with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/. Only what those tests need is built. Any sanitizer report fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIMORELLA_DISCOVERY_HOSTS=127.0.0.1
tests=(tst_tethering tst_imaging tst_internet)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMORELLA_SANITIZE=ON \
  -DVIMORELLA_BENCHMARKS=OFF "$@" >/dev/null
cmake --build build-asan -j"$(nproc)" --target "${tests[@]}" fuzz_replay
cd build-asan
# LeakSanitizer's exit-time tracer itself sometimes faults ("Tracer caught signal 11")
# after every test has passed; a test is run again then. A real finding repeats.
xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure --timeout 900 --repeat until-pass:3 \
  -R "^($(IFS='|'; echo "${tests[*]}")|fuzz_.*)\$"
