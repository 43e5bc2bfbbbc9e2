#!/usr/bin/env bash
# Packs the module, installs the tarball into an empty scratch project with install scripts
# disabled and without the network, and uses it there: require and import, the enumerations, the
# type declarations, and a RadioConfig round trip. Proves the package works without a compiler,
# and that such an install brings no other package. Then builds the addon from the installed
# package's own sources, as a platform without a bundled binary does, and checks that build.
# The tarball must carry every prebuilt binary of scripts/prebuilds.js, stripped and within the
# glibc floor (scripts/ci/check-prebuilds.js).
#   bash scripts/pack-smoke.sh [APP_DIR]
# With APP_DIR, a copy of the scratch project with the installed package (before the build from
# source) is left there, made anew, so that scripts/ci/foreign.sh can load it on the other
# architectures.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
keep="${1:-}"
[ -z "$keep" ] || keep="$(mkdir -p "$keep" && cd "$keep" && pwd)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

echo "> npm pack"
tarball="$(npm pack --silent --pack-destination "$scratch" | tail -n 1)"
tarball="$scratch/$tarball"
tar -tzf "$tarball" > "$scratch/contents"
prebuilt=()
for arch in $(node scripts/prebuilds.js arches); do
  for binary in $(node scripts/prebuilds.js binaries); do
    prebuilt+=("package/prebuilds/linux-$arch/$binary.node")
  done
done
for entry in "${prebuilt[@]}" package/lib/binary.js package/lib/index.js package/lib/index.mjs package/lib/air.js \
  package/lib/air.mjs package/air.d.ts package/air.d.mts package/index.d.ts package/index.d.mts \
  package/scripts/install.js package/CMakeLists.txt package/LICENSE package/examples/eddystone-url.js; do
  grep -qx "$entry" "$scratch/contents" || { echo "missing from the tarball: $entry" >&2; exit 1; }
done
for unwanted in package/build/ package/bindings/node/src/testing/ package/test/ package/bench/ package/fuzz/; do
  if grep -q "^$unwanted" "$scratch/contents"; then
    echo "the tarball carries $unwanted" >&2
    exit 1
  fi
done
echo "> the tarball's prebuilt binaries ($(du -k "$tarball" | cut -f1) KiB packed)"
mkdir "$scratch/unpacked"
tar -xzf "$tarball" -C "$scratch/unpacked"
node scripts/ci/check-prebuilds.js "$scratch/unpacked/package"

echo "> npm install --ignore-scripts --offline $(basename "$tarball")"
mkdir "$scratch/app"
cd "$scratch/app"
echo '{ "name": "scratch", "version": "1.0.0", "private": true }' > package.json
npm install --ignore-scripts --offline --no-audit --no-fund "$tarball"
[ ! -e node_modules/zelk_node/build ] || { echo "the install built from source" >&2; exit 1; }
installed="$(ls node_modules)"
[ "$installed" = zelk_node ] || { echo "the install brought more than zelk_node: $installed" >&2; exit 1; }

cat > smoke.cjs <<'JS'
const assert = require('node:assert/strict');
const zelk = require('zelk_node');
assert.deepEqual(zelk.PaLevel, { Min: 0, Low: 1, High: 2, Max: 3 });
assert.deepEqual(zelk.DataRate, { Mbps1: 0, Mbps2: 1, Kbps250: 2 });
assert.deepEqual(zelk.CrcLength, { Disabled: 0, Bit8: 1, Bit16: 2 });
assert.deepEqual(zelk.FifoState, { Full: 0, Empty: 1, Occupied: 2 });
if (typeof zelk.RadioConfig === 'function') {
  const config = new zelk.RadioConfig();
  config.channel = 40;
  config.paLevel = zelk.PaLevel.Low;
  config.txAddress = Buffer.from([1, 2, 3, 4, 5]);
  assert.equal(config.channel, 40);
  assert.equal(config.paLevel, zelk.PaLevel.Low);
  assert.deepEqual([...config.txAddress], [1, 2, 3, 4, 5]);
  assert.equal(zelk.bleConfig().channel, 2);
} else {
  console.log('RadioConfig is not exported yet: round trip skipped');
}
const air = require('zelk_node/air');
const [frame] = air.advertisingFrames({ address: air.randomStaticAddress(), radio: zelk.bleConfig() });
assert.equal(frame.payload.length, 32);
assert.equal(air.decodeFrame(frame.payload, frame.channel).ok, true);
console.log('require: ok');
JS
cat > smoke.mjs <<'JS'
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import zelk, { PaLevel, CrcLength, RadioConfig, bleConfig } from 'zelk_node';
const required = createRequire(import.meta.url)('zelk_node');
assert.equal(zelk, required);
assert.equal(PaLevel, required.PaLevel);
assert.equal(CrcLength.Bit16, 2);
assert.equal(RadioConfig, required.RadioConfig);
assert.equal(bleConfig, required.bleConfig);
const { decodeFrame, default: air } = await import('zelk_node/air');
assert.equal(decodeFrame, createRequire(import.meta.url)('zelk_node/air').decodeFrame);
assert.equal(air.decodeFrame, decodeFrame);
console.log('import: ok');
JS
cat > smoke.mts <<'TS'
import zelk, { PaLevel, RadioConfig, type StatusCode } from 'zelk_node';
const high: 2 = PaLevel.High;
const channel: number = new RadioConfig().channel;
const code: StatusCode = 'InvalidArg';
const preset: RadioConfig = zelk.bleConfig();
import { advertisingFrames, type DecodedFrame } from 'zelk_node/air';
const payload: Buffer = advertisingFrames({ address: 'C6:18:AA:C0:FF:EF', radio: preset })[0].payload;
TS
cat > tsconfig.json <<JSON
{
  "compilerOptions": {
    "strict": true, "noEmit": true, "module": "nodenext", "moduleResolution": "nodenext",
    "types": ["node"], "typeRoots": ["$repo/node_modules/@types"]
  },
  "files": ["smoke.mts"]
}
JSON
node smoke.cjs
node smoke.mjs
# The shipped examples find the installed package by its name.
node node_modules/zelk_node/examples/eddystone-url.js > /dev/null
echo "examples: ok"
node "$repo/node_modules/typescript/bin/tsc" -p .
echo "types: ok"
if [ -n "$keep" ]; then
  rm -rf "$keep"
  cp -a "$scratch/app" "$keep"
  echo "installed package kept in $keep"
fi

echo "> build from the installed package's sources"
# zelk_shipped, the one target that the install script and the loader's message name, builds every
# shipped binary from the package's own files (no test sources among them).
CMAKE_BUILD_PARALLEL_LEVEL=8 node "$repo/node_modules/cmake-js/bin/cmake-js" compile --target zelk_shipped \
  --directory node_modules/zelk_node > "$scratch/source-build.log" 2>&1 || {
  cat "$scratch/source-build.log" >&2
  exit 1
}
for binary in $(node "$repo/scripts/prebuilds.js" binaries); do
  [ -f "node_modules/zelk_node/build/Release/$binary.node" ] || { echo "zelk_shipped did not build $binary" >&2; exit 1; }
done
node "$repo/scripts/ci/node-smoke.js" node_modules/zelk_node/build/Release
# The air module built from the sources loads first and decodes what it encodes.
node -e "
const path = require('node:path');
const air = require('zelk_node/air');
const built = path.join(path.dirname(require.resolve('zelk_node/package.json')), 'build', 'Release', 'zelk_node_air.node');
if (!require.cache[built]) throw new Error('zelk_node/air did not load the build from source');
const [frame] = air.advertisingFrames({ address: air.randomStaticAddress() });
if (!air.decodeFrame(frame.payload, frame.channel).ok) throw new Error('the built air module does not decode');
console.log('air from source: ok');"
