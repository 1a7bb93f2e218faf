#!/usr/bin/env bash
# Installs everything that any stage needs, checks the source layout, builds
# with warnings as errors (build-werror), runs every test through CTest,
# then the sanitizer, fuzz, valgrind and Wine suites. Each stage's name is
# printed when it starts and its time when it ends; a table of all of them
# closes the run, which stops at the first stage that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

names=()
times=()
results=()
run_start=$SECONDS

summary() {
  echo
  printf '%-10s %8s  %s\n' stage time result
  for i in "${!names[@]}"; do
    printf '%-10s %8s  %s\n' "${names[$i]}" "${times[$i]}" "${results[$i]}"
  done
  printf '%-10s %8s\n' total "$(minutes $((SECONDS - run_start)))"
}

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

stage() {  # stage NAME COMMAND...
  local name=$1 start=$SECONDS result=ok
  shift
  echo "==> $name"
  "$@" || result=failed
  names+=("$name")
  times+=("$(minutes $((SECONDS - start)))")
  results+=("$result")
  echo "<== $name: $result in ${times[-1]}"
  if [ "$result" != ok ]; then
    summary
    exit 1
  fi
}

build_and_test() {
  cmake --preset werror >/dev/null &&
    cmake --build --preset werror -j"$jobs" &&
    ctest --preset werror -j"$jobs" -E '^hosts\.'
}

# Every package first, so that no later stage waits on apt-get halfway.
stage setup bash scripts/setup-debian.sh --stage all
stage mcp-client bash scripts/setup-mcp-e2e.sh  # the MCP client of the end-to-end tests, outside the tree
stage hosts-npm bash scripts/setup-hosts-e2e.sh  # Claude Code and Codex CLI for the hosts stage, outside the tree
stage layout bash scripts/check-layout.sh
stage format bash scripts/check-format.sh  # .clang-format, by Debian's clang-format 14
stage werror build_and_test
# qel inside the real agent hosts against a scripted model, each case in a
# network namespace with only loopback (tests/hosts_e2e).
stage hosts ctest --preset werror -j"$jobs" -R '^hosts\.'
# The same suite under AddressSanitizer, LeakSanitizer and UBSan; the
# libFuzzer targets for 30 s each; leaks and descriptors under valgrind; and
# the Windows build with the whole suite under Wine.
stage sanitize bash scripts/sanitize.sh
stage fuzz bash scripts/fuzz.sh 30
stage valgrind bash scripts/valgrind.sh
stage windows bash scripts/build-windows.sh
summary
