#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-fuzz) and runs each for SECONDS
# (default 30), starting from its seeds in fuzz/corpus/<target>/. New inputs
# stay in build-fuzz/corpus/; a crashing input is saved in
# build-fuzz/artifacts/<target>/ and fails the run: add it to the target's
# seeds and as a case to the test file of the module it broke.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
bash scripts/setup-debian.sh --stage fuzz

cmake --preset fuzz >/dev/null
# A tree configured before with another compiler drops the preset's settings
# when the compiler changes; such a tree starts afresh.
grep -q '^QEL_BUILD_FUZZ:BOOL=ON$' build-fuzz/CMakeCache.txt || cmake --preset fuzz --fresh >/dev/null
targets=(settings perch_path socket_address frame)
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/artifacts/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s"
  if ! "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t/" "${dict[@]}" \
      "build-fuzz/corpus/$t" "fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found crashes in: ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzzing: no crash in ${#targets[@]} targets, ${seconds}s each"
