#!/usr/bin/env bash
# The tests that meet outside input (tethering, following, imaging, Internet photos, LocalSend) and
# the fuzz corpora once more, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/. Every target is built there, so the whole
# program is also compiled by a second compiler. Any sanitizer report fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
export VIMORELLA_DISCOVERY_HOSTS=127.0.0.1
VIMORELLA_CLANG=1 scripts/setup.sh
tests=(tst_tethering tst_follow tst_imaging tst_internet tst_localsend)
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMORELLA_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIMORELLA_WERROR="${VIMORELLA_WERROR:-OFF}" \
  "$@" >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan

run() { bash ../scripts/isolated.sh ctest --output-on-failure --timeout 900 -R "$1"; }
# What one test printed in the last CTest run.
output_of() {
  awk -v t="$1" '$0 ~ ("^[0-9]+/[0-9]+ Testing: " t "$") {on = 1}
                 on {print} on && index($0, "\"" t "\" end time:") == 1 {exit}' Testing/Temporary/LastTest.log
}

run "^($(IFS='|'; echo "${tests[*]}")|fuzz_.*)\$" && exit 0
# LeakSanitizer's tracer itself sometimes faults at exit ("Tracer caught signal 11") after
# every test function has passed. Only such a run is repeated, at most twice; a failed
# assertion or any other sanitizer report fails at once.
for attempt in 2 3; do
  repeat=()
  while IFS=: read -r _ name; do
    out=$(output_of "$name")
    if ! grep -q 'Tracer caught signal' <<<"$out" || ! grep -q 'LeakSanitizer has encountered a fatal error' <<<"$out"; then
      echo "test-sanitized.sh: $name failed (not LeakSanitizer's tracer at exit): not repeated" >&2
      exit 1
    fi
    if grep -Eq '^FAIL!|^Totals: [0-9]+ passed, [1-9][0-9]* failed|ERROR: (Address|Leak)Sanitizer: |runtime error: ' <<<"$out"; then
      echo "test-sanitized.sh: $name has a failed test or a sanitizer report besides the tracer's fault: not repeated" >&2
      exit 1
    fi
    repeat+=("$name")
  done < Testing/Temporary/LastTestsFailed.log
  [ ${#repeat[@]} -gt 0 ] || exit 1
  echo "test-sanitized.sh: repeating ${repeat[*]} (try $attempt of 3): every test passed, then LeakSanitizer's" \
    "tracer faulted at exit (\"Tracer caught signal\")"
  run "^($(IFS='|'; echo "${repeat[*]}"))\$" && exit 0
done
exit 1
