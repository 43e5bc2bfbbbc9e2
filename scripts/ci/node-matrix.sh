#!/usr/bin/env bash
# Runs the addon's JavaScript checks on official Node.js x64 binaries of every supported line:
# scripts/ci/node-smoke.js, then the JavaScript test suite, with the build in build/Release
# (built here if needed). Versions run in parallel; each one's output is kept in
# build/node-matrix/<version>.log, and a table of results and times ends the run.
#   scripts/ci/node-matrix.sh [VERSION...]
# Defaults to the versions below; ZELK_MATRIX_JOBS (default 4) is how many run at once.
# Node.js before 18.13 has no `node --test` with the hooks the suite uses; there each test file
# runs as a plain script, and the files that need those hooks are skipped with the reason given.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$#" -gt 0 ]; then
  versions=("$@")
else
  versions=(18.0.0 18.20.8 20.0.0 20.20.2 22.24.0 24.24.0 26.15.1)
fi
jobs="${ZELK_MATRIX_JOBS:-4}"
logs=build/node-matrix
mkdir -p "$logs"
rm -f "$logs"/*.log "$logs"/*.result

echo "> building the addon and its test build"
node node_modules/cmake-js/bin/cmake-js compile --target zelk_test_build > "$logs/build.log" 2>&1 || {
  cat "$logs/build.log" >&2
  exit 1
}

echo "> fetching Node.js ${versions[*]}"
for version in "${versions[@]}"; do
  scripts/ci/node-binary.sh x64 "$version" > "$logs/$version.path" &
done
wait

# File: why it cannot run as a plain script on a Node.js without `node --test` and its hooks.
declare -A needs_hooks=(
  [test/js/package.test.js]='its scratch packages are removed by t.after hooks (node:test from 18.13)'
)
test_files=(test/js/*.test.js test/js/*.test.mjs)

older_than() { [ "$1" != "$2" ] && [ "$(printf '%s\n%s\n' "$1" "$2" | sort -V | head -n 1)" = "$1" ]; }

run_version() {
  local version=$1 node started status=0 note
  node="$(cat "$logs/$version.path")"
  started=$(date +%s)
  {
    echo "> node-smoke.js on $version"
    "$node" scripts/ci/node-smoke.js build/Release || status=1
    if older_than "$version" 18.13.0; then
      local file ran=0 skipped=0
      for file in "${test_files[@]}"; do
        if [ -n "${needs_hooks[$file]:-}" ]; then
          echo "> skipped $file on $version: ${needs_hooks[$file]}"
          skipped=$((skipped + 1))
          continue
        fi
        echo "> node $file"
        "$node" "$file" || status=1
        ran=$((ran + 1))
      done
      note="smoke; $ran test files as scripts, $skipped skipped (see the log)"
    else
      echo "> node --test on $version"
      "$node" --test "${test_files[@]}" || status=1
      note="smoke; node --test, all ${#test_files[@]} test files"
    fi
  } > "$logs/$version.log" 2>&1
  local result=pass
  [ "$status" -eq 0 ] || result=FAIL
  printf '%-9s %-5s %4ss  %s\n' "$version" "$result" "$(($(date +%s) - started))" "$note" > "$logs/$version.result"
}

started=$(date +%s)
running=0
for version in "${versions[@]}"; do
  run_version "$version" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

echo "Node.js   result time  what ran (logs in $logs/)"
failed=0
for version in "${versions[@]}"; do
  cat "$logs/$version.result"
  if grep -q ' FAIL ' "$logs/$version.result"; then
    failed=1
    echo "--- end of $logs/$version.log ---"
    tail -n 40 "$logs/$version.log"
  fi
done
echo "matrix: $(($(date +%s) - started)) s"
exit "$failed"
