#!/usr/bin/env bash
# Runs the prebuilt binaries where users run them: the JavaScript suite and the tarball of
# `npm pack` on every architecture of scripts/prebuilds.js, on Debian 12 (bookworm) and on
# Debian 11 (bullseye, glibc 2.31 and GCC 10's libstdc++), with official Node.js binaries.
#   - arm64 and arm run under qemu-user with the cross-built binaries (build-<arch>/). Their
#     bookworm libraries are the cross compilers' target trees (/usr/<triple>, Debian's own
#     packages); their bullseye libraries come from `debootstrap --foreign`, unpacked. The test
#     runner starts process.execPath as child processes, so a private binfmt_misc, mounted in a
#     user and mount namespace of its own, hands foreign executables to qemu; the host's binfmt
#     settings are not touched.
#   - x64 runs on bullseye in a chroot into a `debootstrap --variant=minbase` userland (bookworm
#     x64 is this machine: `npm test` and scripts/ci/node-matrix.sh).
# Each run stages a copy of the repository's files with that architecture's builds in
# build/Release, runs `node --test` on test/js/, then loads the installed tarball (left by
# `scripts/pack-smoke.sh build-foreign/app`, which is run here if it has not been) through
# require('zelk_node') and runs scripts/ci/node-smoke.js on its prebuilt binary.
#
# Needs root (debootstrap, chroot), qemu-user-static, debootstrap, the cross compilers, and
# kernel 6.7 or later (binfmt_misc in a user namespace). The bullseye userlands are kept under
# .cache/roots. Logs: build-foreign/<run>.log; a table of results and times ends the run.
# ZELK_FOREIGN_CPUS (default: the first 8 CPUs) is the CPU set every run is held to.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo="$PWD"
self="$repo/scripts/ci/foreign.sh"
work="$repo/build-foreign"
roots="$repo/.cache/roots"

field() { node scripts/prebuilds.js field "$1" "$2"; }

# Inside the namespaces of one run: `foreign.sh --inside ARCH ROOT NODE TREE APP`.
if [ "${1:-}" = "--inside" ]; then
  arch=$2 root=$3 node=$4 tree=$5 app=$6
  # Tests that only the native runs need look for this.
  export ZELK_FOREIGN_RUN=1
  if [ "$arch" = x64 ]; then
    # A chroot: the staged tree, the app and node are bound into the bullseye userland.
    mount --rbind /proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mkdir -p "$root/zelk/src" "$root/zelk/app" "$root/zelk/node"
    mount --bind "$tree" "$root/zelk/src"
    mount --bind "$app" "$root/zelk/app"
    mount --bind "$(dirname "$(dirname "$node")")" "$root/zelk/node"
    exec chroot "$root" /usr/bin/env -i PATH=/zelk/node/bin:/usr/bin:/bin HOME=/tmp \
      ZELK_STRESS_SCALE="$ZELK_STRESS_SCALE" ZELK_FOREIGN_RUN=1 /bin/sh -c '
        set -e
        cd /zelk/src
        node scripts/ci/runtime.js
        node --test --test-reporter=spec test/js/*.test.js test/js/*.test.mjs
        cd /zelk/app
        node smoke.cjs
        node /zelk/src/scripts/ci/node-smoke.js node_modules/zelk_node/prebuilds/linux-x64'
  fi
  qemu="$(field "$arch" qemu)"
  # The ELF header of the architecture's executables, and which of its bytes to compare, as
  # qemu's own binfmt configuration has them.
  case "$qemu" in
    aarch64)
      magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
      mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
      # Pointer authentication, which node uses on arm64, with qemu's cheap stand-in for the
      # architected algorithm: the same instructions, several times faster to emulate.
      export QEMU_CPU=max,pauth-impdef=on
      ;;
    arm)
      magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
      mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
      ;;
    *)
      echo "foreign: no binfmt entry for $qemu" >&2
      exit 1
      ;;
  esac
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf '%s' ":qemu-$qemu:M::$magic:$mask:/usr/bin/qemu-$qemu-static:F" \
    > /proc/sys/fs/binfmt_misc/register
  export QEMU_LD_PREFIX="$root"
  cd "$tree"
  "$node" scripts/ci/runtime.js
  "$node" --test --test-reporter=spec test/js/*.test.js test/js/*.test.mjs
  cd "$app"
  "$node" smoke.cjs
  "$node" "$tree/scripts/ci/node-smoke.js" "node_modules/zelk_node/prebuilds/linux-$arch"
  exit 0
fi

# Architecture, Node.js version, distribution. At least one Node.js 18 and one newer on each
# architecture; 20.11.0 on arm (the newest armv7l build) predates node's own check of
# napi_get_buffer_info's argument.
runs=(
  'arm64 18.20.8 bookworm'
  'arm64 26.15.1 bookworm'
  'arm64 22.24.0 bullseye'
  'arm 18.20.4 bookworm'
  'arm 20.11.0 bookworm'
  'arm 20.11.0 bullseye'
  'x64 18.20.8 bullseye'
  'x64 26.15.1 bullseye'
)
# Emulation is slow: the stress tests at a twentieth of their size there, a quarter natively.
emulated_stress_scale=0.05
native_stress_scale=0.25

if [ -z "${ZELK_FOREIGN_CPUS:-}" ]; then
  cpus=$(nproc)
  ZELK_FOREIGN_CPUS="0-$(((cpus < 8 ? cpus : 8) - 1))"
fi

# The Debian mirror apt uses on this machine: the first source whose suite is a release itself
# (not -security or -updates), deb822 files first, then one-line lists.
debian_mirror() {
  {
    awk '
      function stanza_end() { if (uri != "" && release) print uri; uri = ""; release = 0 }
      FNR == 1 { stanza_end() }
      /^[[:space:]]*$/ { stanza_end(); next }
      $1 == "URIs:" { uri = $2 }
      $1 == "Suites:" { for (i = 2; i <= NF; i++) if ($i !~ /-/) release = 1 }
      END { stanza_end() }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    awk '$1 == "deb" {
      for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) !~ /-/) print $i; break }
    }' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | head -n 1
}

# A bullseye userland for x64 (to chroot into), or a library root for qemu for the others.
make_root() {
  local debian=$1 dir="$roots/bullseye-$1" mirror
  [ -e "$dir/.zelk-ready" ] && return 0
  mirror="$(debian_mirror)"
  [ -n "$mirror" ] || { echo "foreign: no Debian mirror in the apt sources" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$roots"
  # libatomic1 is the one library newer node builds need beyond the essential packages.
  if [ "$debian" = amd64 ]; then
    debootstrap --variant=minbase --include=libatomic1 bullseye "$dir" "$mirror"
  else
    # The first stage only downloads and unpacks the essential packages; every downloaded
    # package is unpacked here.
    debootstrap --variant=minbase --foreign --arch="$debian" --include=libatomic1 bullseye \
      "$dir" "$mirror"
    local deb
    for deb in "$dir"/var/cache/apt/archives/*.deb; do dpkg -x "$deb" "$dir"; done
  fi
  touch "$dir/.zelk-ready"
}

mkdir -p "$work"
rm -f "$work"/*.log "$work"/*.result "$work"/*.path
started=$(date +%s)

echo "> bullseye userlands and Node.js binaries (in the background)"
declare -A fetched_roots=()
for run in "${runs[@]}"; do
  read -r arch version distro <<<"$run"
  [ "$distro" = bullseye ] && fetched_roots[$(field "$arch" debian)]=1
done
background=()
for debian in "${!fetched_roots[@]}"; do
  make_root "$debian" > "$work/root-$debian.log" 2>&1 &
  background+=($!)
done
for run in "${runs[@]}"; do
  read -r arch version distro <<<"$run"
  scripts/ci/node-binary.sh "$(field "$arch" node)" "$version" \
    > "$work/node-$arch-$version.path" 2>"$work/node-$arch-$version.log" &
  background+=($!)
done

echo "> the package and the builds"
if [ ! -f "$work/app/node_modules/zelk_node/package.json" ]; then
  bash scripts/pack-smoke.sh "$work/app" > "$work/pack-smoke.log" 2>&1 || {
    cat "$work/pack-smoke.log" >&2
    exit 1
  }
fi
mapfile -t binaries < <(node scripts/prebuilds.js binaries)
# The test builds that the JavaScript suite loads besides the shipped binaries.
test_builds=(zelk_node_test zelk_node_air_test zelk_node_radio_test)
# The chip emulator that the radio tests preload (a shared library, not a module), and the probe
# program that drives it through the real calls.
test_libraries=(zelk_chip_emulator)
test_programs=(zelk_emulator_probe)
for arch in $(node scripts/prebuilds.js arches); do
  if [ "$arch" = "$(node -p process.arch)" ]; then
    node node_modules/cmake-js/bin/cmake-js compile --target zelk_test_build
  else
    cmake --build "build-$arch" --parallel 8 --target "${binaries[@]}" "${test_builds[@]}" \
      "${test_libraries[@]}" "${test_programs[@]}"
  fi > "$work/build-$arch.log" 2>&1 || {
    cat "$work/build-$arch.log" >&2
    exit 1
  }
done

for pid in "${background[@]}"; do
  wait "$pid" || {
    cat "$work"/root-*.log "$work"/node-*.log >&2
    echo "foreign: fetching a userland or a Node.js binary failed" >&2
    exit 1
  }
done
echo "> ready after $(($(date +%s) - started)) s"

# The repository's files as they are in the working tree, with the architecture's builds.
stage() {
  local arch=$1 tree=$2 built
  rm -rf "$tree"
  mkdir -p "$tree/build/Release"
  git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$tree"
  if [ "$arch" = "$(node -p process.arch)" ]; then built=build/Release; else built="build-$arch"; fi
  local binary
  for binary in "${binaries[@]}" "${test_builds[@]}"; do cp "$built/$binary.node" "$tree/build/Release/"; done
  for binary in "${test_libraries[@]}"; do cp "$built/lib$binary.so" "$tree/build/Release/"; done
  # cmake-js puts executables beside build/Release rather than in it.
  for binary in "${test_programs[@]}"; do
    if [ -f "$built/$binary" ]; then cp "$built/$binary" "$tree/build/Release/"; else cp "$built/../$binary" "$tree/build/Release/"; fi
  done
}

run_one() {
  local arch=$1 version=$2 distro=$3 name="$1-$2-$3" node root scale status=0 begun
  node="$(cat "$work/node-$arch-$version.path")"
  if [ "$distro" = bullseye ]; then
    root="$roots/bullseye-$(field "$arch" debian)"
  else
    root="/usr/$(field "$arch" triple)"
  fi
  stage "$arch" "$work/$name"
  begun=$(date +%s)
  if [ "$arch" = x64 ]; then
    scale=$native_stress_scale
    ZELK_STRESS_SCALE=$scale taskset -c "$ZELK_FOREIGN_CPUS" unshare --mount --propagation private \
      bash "$self" --inside "$arch" "$root" "$node" "$work/$name" "$work/app" || status=$?
  else
    scale=$emulated_stress_scale
    ZELK_STRESS_SCALE=$scale taskset -c "$ZELK_FOREIGN_CPUS" \
      unshare --user --map-root-user --mount --propagation private \
      bash "$self" --inside "$arch" "$root" "$node" "$work/$name" "$work/app" || status=$?
  fi
  echo "$status $(($(date +%s) - begun))" > "$work/$name.result"
}

echo "> ${#runs[@]} runs at once on CPUs $ZELK_FOREIGN_CPUS"
for run in "${runs[@]}"; do
  read -r arch version distro <<<"$run"
  run_one "$arch" "$version" "$distro" > "$work/$arch-$version-$distro.log" 2>&1 &
done
wait

failed=0
printf '%-6s %-8s %-9s %-6s %-6s %-22s %s\n' arch node distro result time runtime tests
for run in "${runs[@]}"; do
  read -r arch version distro <<<"$run"
  name="$arch-$version-$distro"
  read -r status seconds < "$work/$name.result"
  tests="$(grep -E '^ℹ (pass|fail) ' "$work/$name.log" | awk '{printf "%s %s ", $2, $3}')"
  runtime="$(sed -n 's/^runtime: //p' "$work/$name.log")"
  if [ "$status" -eq 0 ]; then result=pass; else result=FAIL; failed=1; fi
  printf '%-6s %-8s %-9s %-6s %-6s %-22s %s\n' "$arch" "$version" "$distro" "$result" "${seconds}s" \
    "$runtime" "$tests"
done
for run in "${runs[@]}"; do
  read -r arch version distro <<<"$run"
  name="$arch-$version-$distro"
  read -r status _ < "$work/$name.result"
  if [ "$status" -ne 0 ]; then
    echo "----- $name (the end of $work/$name.log)" >&2
    tail -n 60 "$work/$name.log" >&2
  fi
done
echo "foreign: $(($(date +%s) - started)) s in all"
exit "$failed"
