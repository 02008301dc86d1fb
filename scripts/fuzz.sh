#!/usr/bin/env bash
# Runs one libFuzzer target for a while: scripts/fuzz.sh fuzz_tethering_frames [seconds]
# Builds into build-fuzz/ with clang. New inputs gather in build-fuzz/corpus/<target>/
# (the committed seeds stay as they are); a crash is written to build-fuzz/artifacts/.
# Copy a crash into fuzz/corpus/<target>/ once mended, so the tests replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh fuzz_<name> [seconds]}
seconds=${2:-600}
VIMORELLA_CLANG=1 scripts/setup.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIMORELLA_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DVIMORELLA_BENCHMARKS=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "$target"
mkdir -p "build-fuzz/corpus/$target" build-fuzz/artifacts
# What system libraries keep is theirs; the same suppressions as the sanitized tests.
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
"build-fuzz/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
  -artifact_prefix=build-fuzz/artifacts/ "build-fuzz/corpus/$target" "fuzz/corpus/$target"
