#!/usr/bin/env bash
# `npm run test:sanitize`: builds the addon, its test build and the native tests with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/, then runs
#   - the native tests with ASan, UBSan and LeakSanitizer;
#   - the whole JavaScript suite in node with the ASan runtime preloaded, loading the sanitized
#     builds (leak detection is off for node itself, which is not built for it).
# Every report is written under build-sanitize/reports/; the run fails if there is any.
#
# Environment: CC / CXX choose the compiler (default clang / clang++; gcc / g++ work too);
# ZELK_SANITIZE_JS_TESTS narrows the JavaScript run to other files or directories.
set -uo pipefail
cd "$(dirname "$0")/.."

build_dir=build-sanitize
reports="$build_dir/reports"
export CC="${CC:-clang}"
export CXX="${CXX:-clang++}"

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# A build directory configured for another compiler is made anew.
if [ -f "$build_dir/CMakeCache.txt" ] && ! grep -q "CMAKE_CXX_COMPILER:.*$(command -v "$CXX")" \
  "$build_dir/CMakeCache.txt"; then
  rm -rf "$build_dir"
fi

set -e
cmake -S . -B "$build_dir" "${generator[@]}" -DZELK_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >/dev/null
cmake --build "$build_dir" --target zelk_node zelk_node_test zelk_node_air zelk_node_air_test \
  zelk_node_radio zelk_node_radio_test zelk_chip_emulator zelk_emulator_probe zelk_native_tests
set +e

# The shared runtime that the addon was linked against, preloaded into node.
runtime=$("$CXX" -print-file-name=libclang_rt.asan-x86_64.so)
if [ ! -f "$runtime" ]; then runtime=$("$CXX" -print-file-name=libasan.so); fi
if [ ! -f "$runtime" ]; then
  echo "sanitize: no shared ASan runtime found for $CXX" >&2
  exit 1
fi

rm -rf "$reports"
mkdir -p "$reports"
reports_abs="$(cd "$reports" && pwd)"
suppressions="$(pwd)/scripts/sanitize/lsan.supp"
ubsan_options="print_stacktrace=1:halt_on_error=1:log_path=$reports_abs/ubsan"

echo "> native tests (ASan, UBSan, LeakSanitizer)"
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_path=$reports_abs/native-asan" \
  LSAN_OPTIONS="suppressions=$suppressions" UBSAN_OPTIONS="$ubsan_options" \
  "$build_dir/zelk_native_tests" --gtest_brief=1
native_status=$?

echo "> JavaScript suite in node with $(basename "$runtime") preloaded"
# detect_leaks=0: node itself is not built for leak checking. The module's own leaks are
# LeakSanitizer's job in the native tests and valgrind's in `npm run test:valgrind`.
LD_PRELOAD="$runtime" \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports_abs/node-asan" \
  UBSAN_OPTIONS="$ubsan_options" ZELK_BUILD_DIR="$build_dir" \
  node --require ./test/js/support/build-guard.js --test --test-reporter=spec \
  ${ZELK_SANITIZE_JS_TESTS:-test/js/}
js_status=$?

report_count=$(find "$reports" -type f | wc -l)
echo "sanitize: $report_count sanitizer reports"
for report in "$reports"/*; do
  [ -f "$report" ] || continue
  echo "----- $report" >&2
  cat "$report" >&2
done

[ "$native_status" -eq 0 ] && [ "$js_status" -eq 0 ] && [ "$report_count" -eq 0 ]
