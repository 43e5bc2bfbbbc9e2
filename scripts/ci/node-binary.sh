#!/usr/bin/env bash
# Prints the path of an official Node.js binary of the given architecture and version, taken from
# the npm registry's node-linux-<arch> package and kept under ZELK_NODE_CACHE (default
# .cache/node in the repository), so that repeated runs fetch each version once.
#   scripts/ci/node-binary.sh x64|arm64|armv7l VERSION
set -euo pipefail
arch=$1
version=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
cache="${ZELK_NODE_CACHE:-$root/.cache/node}"
dir="$cache/$arch-$version"
if [ ! -x "$dir/bin/node" ]; then
  mkdir -p "$cache"
  work="$(mktemp -d "$cache/.fetch.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  tarball="$(cd "$work" && npm pack --silent "node-linux-$arch@$version")"
  tar -xzf "$work/$tarball" -C "$work"
  rm -rf "$dir"
  mv "$work/package" "$dir"
fi
echo "$dir/bin/node"
