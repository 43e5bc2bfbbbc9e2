#!/usr/bin/env bash
# `npm run test:valgrind`: runs JavaScript test files under valgrind memcheck, in-process (one node
# per file, no test-runner children), with the production and test builds of build/Release/.
# Fails on any error or definite or indirect leak that has a frame in the module
# (zelk_node*.node); node's own leftovers at exit do not count.
#
# Arguments: the test files to run (default: a representative part of the suite).
set -uo pipefail
cd "$(dirname "$0")/.."

files=("$@")
[ "${#files[@]}" -gt 0 ] || files=(test/js/frame.test.js test/js/module.test.js)

build_log=$(mktemp)
if ! node node_modules/cmake-js/bin/cmake-js compile --target zelk_test_build >"$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 1
fi
rm -f "$build_log"

logs=build/valgrind
rm -rf "$logs"
mkdir -p "$logs"

status=0
for file in "${files[@]}"; do
  log="$logs/$(basename "$file").log"
  echo "> valgrind node $file"
  # --smc-check: V8 writes and rewrites machine code on the heap.
  valgrind --tool=memcheck --smc-check=all-non-file --leak-check=full \
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
    --num-callers=40 --suppressions=scripts/valgrind/host.supp --log-file="$log" \
    node "$file" >"$log.out" 2>&1
  test_status=$?
  tail -n 8 "$log.out"
  if [ "$test_status" -ne 0 ]; then
    echo "valgrind: $file failed (exit $test_status)" >&2
    cat "$log.out" >&2
    status=1
  fi
  node scripts/valgrind/module-reports.js "$log" || status=1
done
exit "$status"
