#!/usr/bin/env bash
# Builds the packed package from source, as `npm explore tolvane-link -- npm
# run build-from-source` does where no prebuilt package fits: first where a
# library is missing, which must fail naming it and report no build; then in
# a build directory left broken by an earlier failed configure (a
# CMakeCache.txt and no build files), and checks that the build recovers,
# says what it does, and that the module it made is the one the package loads.
#   tests/install/from_source.sh [TARBALL]   (default: npm pack of this tree)
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d /tmp/tolvane-source-build.XXXXXX)
trap 'rm -rf "$work"' EXIT
tarball=${1:-}
if [ -z "$tarball" ]; then
  tarball=$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)
fi
mkdir -p "$work/pkg"
tar -xzf "$tarball" -C "$work/pkg" --strip-components=1
cd "$work/pkg"

# GnuTLS hidden from pkg-config, as on a machine without libgnutls28-dev.
if PKG_CONFIG_LIBDIR=/nonexistent npm_lifecycle_event=build-from-source bash scripts/build_from_source.sh >"$work/log" 2>&1; then
  cat "$work/log" >&2; echo "source build: succeeded without GnuTLS" >&2; exit 1
fi
for expected in 'apt-get install libgnutls28-dev' 'the build from source failed' 'npm run build-from-source'; do
  grep -qF "$expected" "$work/log" || { cat "$work/log" >&2; echo "source build: no \"$expected\" after a failed build" >&2; exit 1; }
done
! grep -q 'built from source into build/' "$work/log" || { echo "source build: a failed build reported as made" >&2; exit 1; }
[ ! -e build/tolvane_link.node ] || { echo "source build: a module after a failed build" >&2; exit 1; }
echo "source build: without GnuTLS it fails naming libgnutls28-dev"
rm -rf build

# What a configure that failed before generating leaves behind.
mkdir -p build
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$PWD" >build/CMakeCache.txt

start=$SECONDS
npm_lifecycle_event=build-from-source bash scripts/build_from_source.sh >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; echo "source build: FAILED" >&2; exit 1; }
took=$((SECONDS - start))
grep -q 'Starting build afresh' "$work/log" || { cat "$work/log" >&2; echo "source build: the broken build directory was not started afresh" >&2; exit 1; }
grep -q 'tolvane-link: built from source into build/' "$work/log" || { echo "source build: no closing message" >&2; exit 1; }
node -e '
  const path = require("node:path");
  const link = require(".");
  const built = path.resolve("build/tolvane_link.node");
  if (require.cache[built]?.exports !== link) throw new Error("the package did not load its source build");
  console.log("source build: loads " + Object.keys(link).join(","));
'
[ -x build/tolvane-relay ] || { echo "source build: no relay" >&2; exit 1; }
echo "source build: ${took} s, build directory $(du -sm build | cut -f1) MB, add-on $(stat -c %s build/tolvane_link.node) bytes"
