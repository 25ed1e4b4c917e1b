#!/usr/bin/env bash
# Installs the packed package offline in minimal Debian 11, 12 and 13 roots
# (minbase with Node.js, npm and ca-certificates) that hold no GnuTLS and no
# compiler, and checks that it installs from the prebuilt binaries without
# compiling anything, that `require`, `import`, the relay's --version, the
# demo and the README's examples (with each root's Node.js) work, and that
# each binary needs nothing but glibc. Prints `table:` lines for the install
# table (tests/install/table.sh).
#   tests/install/in_roots.sh [DIR]      DIR: the packed tarballs to install
#                                        (default: npm pack of this tree)
#   tests/install/in_roots.sh --roots    only make (or check) the cached roots
# TOLVANE_INSTALL_SUITES picks the roots, SUITE or SUITE:ARCH (default:
# bullseye bookworm trixie, and bookworm:arm64 where the packed tarballs hold
# the arm64 package).
# The arm64 root runs under qemu-user-static: the root is only unpacked
# (mmdebstrap's extract variant: nothing of it runs while it is made), and is
# entered in a user namespace whose own binfmt_misc (Linux 6.7 and later)
# hands arm64 programs to qemu, so this machine's binfmt settings are left
# as they are.
# Debian 11's own Node.js is 12, older than the package supports (engines:
# >= 18): there the Node.js 20 of this machine (a self-contained build that
# needs glibc 2.28) is put in /usr/local, as a user of Debian 11 brings a
# newer Node.js; what Debian's Node.js 12 makes of the package is printed.
# Needs root and mmdebstrap. Without them it prints the reason and exits 0,
# except under CI (CI=true), where that is a failure. The roots are made once
# from the machine's own Debian archive and cached in
# $TOLVANE_CACHE_DIR/roots (default ~/.cache/tolvane-link/roots).
set -euo pipefail
cd "$(dirname "$0")/../.."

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
archive=$(bash scripts/debian_archive.sh)
read -r -a suites <<<"${TOLVANE_INSTALL_SUITES:-bullseye bookworm trixie}"
arm64_qemu=/usr/bin/qemu-aarch64-static

# Makes (or takes from the cache) the root of one release as a tarball.
root_tarball() {
  local suite=$1 arch=${2:-amd64}
  local packages=nodejs,npm,ca-certificates variant=minbase
  # Unpacked only, with what minbase would bring that the test runs (a shell,
  # coreutils, ldd).
  [ "$arch" != amd64 ] && packages+=,dash,bash,coreutils,libc-bin,grep,sed,mawk,findutils,util-linux && variant=extract
  local key
  key=$(printf '%s %s %s %s' "$suite" "$arch" "$packages" "$archive" | sha256sum | cut -c1-12)
  local file=$cache/$suite-$arch-min-$key.tar
  if [ ! -f "$file" ]; then
    echo "install test: making the minimal $suite $arch root (once; cached in $cache)" >&2
    # minbase: what a minimal Debian system (or container image) holds;
    # no recommends, so no compiler comes in through npm's node-gyp.
    mmdebstrap --quiet --variant="$variant" --arch="$arch" --include="$packages" \
      --aptopt='APT::Install-Recommends "false"' \
      --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
      --dpkgopt='path-exclude=/usr/share/locale/*' \
      "$suite" "$cache/partial-$suite-$arch-min-$key.tar" \
      "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" >&2
    mv "$cache/partial-$suite-$arch-min-$key.tar" "$file"
  fi
  echo "$file"
}

if [ "${1:-}" = --roots ]; then
  for entry in "${suites[@]}"; do root_tarball "${entry%%:*}" "$([ "$entry" != "${entry#*:}" ] && echo "${entry#*:}" || echo amd64)"; done
  exit 0
fi

pkgdir=${1:-}
if [ -z "$pkgdir" ]; then
  ls prebuilds/linux-x64/tolvane_link.node >/dev/null 2>&1 ||
    { echo "install test: no prebuilt binaries: run npm run prebuild first" >&2; exit 1; }
  pkgdir=$work/packed
  mkdir -p "$pkgdir"
  bash scripts/pack.sh "$pkgdir" >/dev/null
fi
pkgdir=$(cd "$pkgdir" && pwd)
if [ -z "${TOLVANE_INSTALL_SUITES:-}" ] && ls "$pkgdir"/tolvane-link-linux-arm64-gnu-*.tgz >/dev/null 2>&1; then
  if [ -x "$arm64_qemu" ]; then suites+=(bookworm:arm64)
  else echo "install test: no $arm64_qemu (qemu-user-static): the arm64 package is not tried"; fi
fi
echo "install test: $(cd "$pkgdir" && ls *.tgz | tr '\n' ' ')"

# The add-on's Node-API version, which each root's Node.js must offer.
napi_version=$(sed -n 's/.*NAPI_VERSION=\([0-9]*\).*/\1/p' src/napi_bindings/CMakeLists.txt | head -n 1)

failed=0
for entry in "${suites[@]}"; do
  suite=${entry%%:*}
  arch=amd64
  [ "$entry" != "$suite" ] && arch=${entry#*:}
  name=$suite
  [ "$arch" != amd64 ] && name=$suite-$arch
  echo "==== $name"
  file=$(root_tarball "$suite" "$arch")
  root=$work/$name
  mkdir -p "$root"
  tar -xf "$file" -C "$root"
  # An unpacked root lacks what maintainer scripts make: awk's alternative.
  [ -e "$root/usr/bin/awk" ] || ln -s mawk "$root/usr/bin/awk"
  # Debian 12's apt pulls GnuTLS in; a machine without it is what is tested.
  find "$root/usr/lib" "$root/lib" -name 'libgnutls*' -exec rm -f {} + 2>/dev/null || true
  if [ "$suite" = bullseye ]; then
    echo "Debian's Node.js: $(chroot "$root" /usr/bin/node --version)"
    mkdir -p "$root/usr/local/bin" "$root/usr/local/lib/node_modules"
    cp "$(command -v node)" "$root/usr/local/bin/node"
    cp -a "$(dirname "$(readlink -f "$(command -v npm)")")/.." "$root/usr/local/lib/node_modules/npm"
    ln -sf ../lib/node_modules/npm/bin/npm-cli.js "$root/usr/local/bin/npm"
    ln -sf ../lib/node_modules/npm/bin/npx-cli.js "$root/usr/local/bin/npx"
  fi
  mkdir -p "$root/pkg"
  cp "$pkgdir"/*.tgz "$root/pkg/"
  cp tests/install/inside_root.sh "$root/inside.sh"
  cp tests/js/helpers/readme_examples.js "$root/readme_examples.js"
  # A private network namespace holding only loopback, and a private mount
  # namespace for /proc: both vanish when the command ends.
  if [ "$arch" = amd64 ]; then
    enter=(unshare --net --mount --pid --fork)
    binfmt=:
  else
    # arm64 under emulation: a private binfmt_misc that names qemu, opened
    # here (F), so the chroot need not hold it.
    enter=(unshare --user --map-root-user --net --mount --pid --fork)
    binfmt='mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf ":qemu-aarch64:M::\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00:\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$arm64_qemu"':FOC\n" >/proc/sys/fs/binfmt_misc/register'
  fi
  # Emulated, everything is about ten times slower.
  limit=300
  [ "$arch" != amd64 ] && limit=900
  if ! timeout "$limit" "${enter[@]}" sh -c "$binfmt"' &&
      ip link set lo up && mount -t proc proc "$1/proc" &&
      exec chroot "$1" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root sh /inside.sh "$2" "$3"' \
      _ "$root" "$napi_version" "$name" | tee "$work/$name.log"; then
    echo "install test: $name FAILED" >&2
    failed=1
  fi
  # The floor and the libraries of each binary as installed, read here (the
  # root has no binutils).
  for f in "$root"/app/node_modules/@tolvane/link-*/*.node "$root"/app/node_modules/@tolvane/link-*/tolvane-relay \
           "$root"/app/node_modules/tolvane-link/prebuilds/*/*.node "$root"/app/node_modules/tolvane-link/prebuilds/*/tolvane-relay; do
    [ -f "$f" ] || continue
    objdump=objdump
    [ "$arch" = arm64 ] && objdump=aarch64-linux-gnu-objdump
    floor=$($objdump -T "$f" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
    echo "table: $name binary $(basename "$f") glibc>=$floor needs: $($objdump -p "$f" | awk '$1 == "NEEDED" { printf "%s ", $2 }')"
  done
  [ "$suite" = bullseye ] && chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root sh -c \
    'cd /app && node -e "require(\"tolvane-link\")" 2>&1 | grep -m1 -E "Error|error" | sed "s/^/with Debian 11 Node.js 12: /"' || true
  rm -rf "$root"
done
[ "$failed" -eq 0 ] && echo "install test: passed in ${#suites[@]} roots (${suites[*]})"
exit "$failed"
