#!/usr/bin/env bash
# Installs the packed package in minimal Debian 12 and Debian 13 roots that
# hold Node.js (with npm) and the GnuTLS runtime but no compiler, without
# network, and checks that it installs from the prebuilt binaries, loads, and
# that the demo's two clients exchange frames through the relay.
#   tests/install/in_roots.sh [TARBALL]   (default: npm pack of this tree)
# Needs root and mmdebstrap. Without them it prints the reason and exits 0,
# except under CI (CI=true), where that is a failure. The roots are made once
# from the machine's own Debian archive and cached in
# $TOLVANE_CACHE_DIR/roots (default ~/.cache/tolvane-link/roots).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

skip() {
  if [ "${CI:-}" = true ]; then echo "install test: cannot run: $1" >&2; exit 1; fi
  echo "install test: skipped: $1"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (chroot, mount and network namespaces)"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (apt-get install mmdebstrap; scripts/setup.sh does)"
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"

cache=${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tolvane-link}/roots
mkdir -p "$cache"
work=$(mktemp -d /tmp/tolvane-roots.XXXXXX)
trap 'rm -rf "$work"' EXIT

tarball=${1:-}
if [ -z "$tarball" ]; then
  ls prebuilds/linux-x64/tolvane_link.node >/dev/null 2>&1 ||
    { echo "install test: no prebuilt binaries: run npm run prebuild first" >&2; exit 1; }
  tarball=$work/$(npm pack --silent --pack-destination "$work" | tail -n 1)
fi
echo "install test: tarball $(basename "$tarball"), $(stat -c %s "$tarball") bytes"

# The add-on's Node-API version, which each root's Node.js must offer.
napi_version=$(sed -n 's/.*NAPI_VERSION=\([0-9]*\).*/\1/p' src/napi_bindings/CMakeLists.txt | head -n 1)

archive=$(bash scripts/debian_archive.sh)

# Debian release, GnuTLS runtime package.
releases=("bookworm libgnutls30" "trixie libgnutls30t64")

# Makes (or takes from the cache) the root of one release as a tarball.
root_tarball() {
  local suite=$1 gnutls=$2
  local packages="nodejs,npm,$gnutls"
  local key
  key=$(printf '%s %s %s' "$suite" "$packages" "$archive" | sha256sum | cut -c1-12)
  local file=$cache/$suite-$key.tar
  if [ ! -f "$file" ]; then
    echo "install test: making the $suite root (once; cached in $cache)" >&2
    # minbase: what a minimal Debian system (or container image) holds;
    # no recommends, so no compiler comes in through npm's node-gyp.
    mmdebstrap --quiet --variant=minbase --include="$packages" \
      --aptopt='APT::Install-Recommends "false"' \
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
      --dpkgopt='path-exclude=/usr/share/locale/*' \
      "$suite" "$cache/partial-$suite-$key.tar" \
      "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" >&2
    mv "$cache/partial-$suite-$key.tar" "$file"
  fi
  echo "$file"
}

# The steps run inside a root, offline: npm finds everything in the tarball.
cat >"$work/inside.sh" <<'INSIDE'
set -eu
napi_version=$1
for c in cc gcc g++ c++ clang make cmake; do
  if command -v "$c" >/dev/null; then echo "the root holds a compiler or build tool: $c" >&2; exit 1; fi
done
echo "node $(node --version), Node-API $(node -p process.versions.napi), npm $(npm --version)"
node -e "if (Number(process.versions.napi) < $napi_version) { console.error('Node-API ' + process.versions.napi + ' is older than the add-on needs ($napi_version)'); process.exit(1); }"
mkdir -p /app && cd /app
echo '{"name":"app","version":"1.0.0","private":true}' >package.json
start=$(date +%s%N)
npm install --offline --no-audit --no-fund --foreground-scripts --registry=http://127.0.0.1:9/ /pkg.tgz >/tmp/npm-install.log 2>&1 ||
  { cat /tmp/npm-install.log >&2; exit 1; }
end=$(date +%s%N)
cat /tmp/npm-install.log
echo "npm install took $(( (end - start) / 1000000 )) ms"
grep -q 'using the prebuilt add-on' /tmp/npm-install.log || { echo "the install did not take the prebuilt add-on" >&2; exit 1; }
[ ! -e node_modules/tolvane-link/build ] || { echo "the install made a build directory" >&2; exit 1; }
echo "installed size: $(du -sk node_modules/tolvane-link | cut -f1) KiB"
node -e "
  const link = require('tolvane-link');
  const keys = Object.keys(link).join(',');
  if (keys !== 'ConnectionStatus,WebTransportClient') throw new Error('unexpected exports: ' + keys);
  console.log('require(tolvane-link): ' + keys);
  const { connect } = require('tolvane-link/link');
  if (typeof connect !== 'function') throw new Error('tolvane-link/link has no connect');
  console.log('require(tolvane-link/link): ok');
"
node --input-type=module -e "
  import { WebTransportClient } from 'tolvane-link';
  if (typeof WebTransportClient !== 'function') throw new Error('no named ESM export');
  console.log('import: ok');
"
echo "npx tolvane-relay --version: $(timeout 10 node_modules/.bin/tolvane-relay --version)"
(cd node_modules/tolvane-link && timeout 60 npm run demo -- --count 3)

# Without GnuTLS the prebuilt add-on cannot load, and here nothing can be
# compiled: the install must fail saying what to install and what to run.
rm -f /usr/lib/x86_64-linux-gnu/libgnutls.so.30*
mkdir -p /app2 && cd /app2
echo '{"name":"app2","version":"1.0.0","private":true}' >package.json
if npm install --offline --no-audit --no-fund --registry=http://127.0.0.1:9/ /pkg.tgz >/tmp/npm-install2.log 2>&1; then
  echo "the install succeeded without GnuTLS" >&2; exit 1
fi
for expected in 'libgnutls30' 'Building from source needs:' 'apt-get install' 'npm rebuild tolvane-link'; do
  grep -qF "$expected" /tmp/npm-install2.log || { cat /tmp/npm-install2.log >&2; echo "no \"$expected\" in the failed install's output" >&2; exit 1; }
done
grep -E "tolvane-link:|needs:|apt-get install" /tmp/npm-install2.log | sed "s/^/  > /"
echo "without GnuTLS: the install fails naming libgnutls30 and npm rebuild tolvane-link"
INSIDE

failed=0
for entry in "${releases[@]}"; do
  read -r suite gnutls <<<"$entry"
  echo "==== $suite"
  file=$(root_tarball "$suite" "$gnutls")
  root=$work/$suite
  mkdir -p "$root"
  tar -xf "$file" -C "$root"
  cp "$tarball" "$root/pkg.tgz"
  cp "$work/inside.sh" "$root/inside.sh"
  # A private network namespace holding only loopback, and a private mount
  # namespace for /proc: both vanish when the command ends.
  if ! timeout 300 unshare --net --mount --pid --fork sh -c '
      ip link set lo up && mount -t proc proc "$1/proc" &&
      exec chroot "$1" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root sh /inside.sh "$2"' _ "$root" "$napi_version"; then
    echo "install test: $suite FAILED" >&2
    failed=1
  fi
  rm -rf "$root"
done
[ "$failed" -eq 0 ] && echo "install test: passed in ${#releases[@]} roots"
exit "$failed"
