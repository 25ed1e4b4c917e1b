#!/usr/bin/env bash
# Builds the prebuilt binaries (scripts/prebuild_build.sh) inside a Debian 11
# (bullseye) root, so that they need no glibc newer than Debian 11's 2.31:
# glibc symbols are versioned, and a binary linked against an older glibc
# runs on every newer one. GnuTLS is linked in too (scripts/static_tls.sh,
# built once per root), so the binaries need nothing but glibc. The root
# holds Debian 11's own compiler (gcc 10) and C libraries; CMake and the
# header-only fmt, spdlog and Asio come from this machine (Debian 12), as
# Debian 11's are too old for this code. The build inside the root runs
# offline, from the sources this machine has already fetched.
#   scripts/prebuild_root.sh        binaries into prebuilds/linux-x64/
#   TOLVANE_PREBUILD_ARCH=arm64 scripts/prebuild_root.sh
#                                   cross-compiled, into prebuilds/linux-arm64/
# For arm64 the same root holds Debian 11's cross compiler (gcc 10 for
# aarch64, with Debian 11's arm64 glibc) and arm64 Nettle by multiarch: the
# compile runs natively and the floor is the same glibc 2.31.
# Needs root and mmdebstrap. The root is made once from the machine's own
# Debian archive and cached as a tarball in $TOLVANE_CACHE_DIR/roots
# (default ~/.cache/tolvane-link/roots), as the install test caches its own.
# TOLVANE_ROOT_SUITE picks another release for the root (default bullseye).
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" -eq 0 ] || { echo "prebuild_root: needs root (mmdebstrap, chroot)" >&2; exit 1; }
command -v mmdebstrap >/dev/null ||
  { echo "prebuild_root: mmdebstrap is not installed (apt-get install mmdebstrap)" >&2; exit 1; }
[ -f node_modules/node-api-headers/include/node_api.h ] ||
  { echo "prebuild_root: node-api-headers missing: run npm install first" >&2; exit 1; }

suite=${TOLVANE_ROOT_SUITE:-bullseye}
arch=${TOLVANE_PREBUILD_ARCH:-amd64}
case "$arch" in
  amd64) target=linux-x64 cross="" ;;
  arm64) target=linux-arm64 cross=aarch64-linux-gnu ;;
  *) echo "prebuild_root: TOLVANE_PREBUILD_ARCH is amd64 or arm64, not $arch" >&2; exit 1 ;;
esac
cache=${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tolvane-link}
mkdir -p "$cache/roots"
archive=$(bash scripts/debian_archive.sh)
security=${archive%/debian}/debian-security

# What the build needs, as scripts/setup.sh names it, less what only a
# checkout's tests and the npm side use, and with nettle-dev in place of
# libgnutls28-dev: GnuTLS is compiled here (scripts/static_tls.sh), with
# autotools for Debian's patches to its build files and m4 for its GMP. nodejs: the build asks Node.js where node-api-headers is. patchelf:
# for the CMake brought in below.
packages=build-essential,cmake,ninja-build,pkg-config,patch,xz-utils,nettle-dev,m4,autoconf,automake,libtool,autopoint,libasio-dev,libspdlog-dev,libfmt-dev,nodejs,binutils,patchelf
architectures=amd64
if [ -n "$cross" ]; then
  packages+=,crossbuild-essential-$arch,nettle-dev:$arch
  architectures+=,$arch
fi
# A release's fixes come through -updates and -security; both are served for
# Debian 11, which has no backports here.
sources=("deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main"
         "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite-updates main"
         "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $security $suite-security main")
# The archive this machine reaches serves Debian 11's security updates for
# amd64 only; an arm64 library there (libc6) would need the same version as
# its amd64 twin, so the cross root takes both from the release and -updates.
[ -n "$cross" ] && unset 'sources[2]'
key=$(printf '%s\n' "$suite" "$packages" "${sources[@]}" | sha256sum | cut -c1-12)
[ -n "$cross" ] && key=$arch-$key
tarball=$cache/roots/$suite-build-$key.tar
if [ ! -f "$tarball" ]; then
  echo "prebuild_root: making the $suite build root (once; cached in $cache/roots)" >&2
  mmdebstrap --quiet --variant=minbase --architectures="$architectures" --include="$packages" \
    --aptopt='APT::Install-Recommends "false"' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$suite" "$cache/roots/partial-$suite-build-$key.tar" "${sources[@]}" >&2
  mv "$cache/roots/partial-$suite-build-$key.tar" "$tarball"
fi

work=$(mktemp -d /tmp/tolvane-prebuild-root.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root"
tar -xf "$tarball" -C "$root"

# The tree as committed and as it stands (uncommitted edits included), and
# the npm package that holds the Node-API headers; no build directories.
mkdir -p "$root/src"
git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$root/src"
mkdir -p "$root/src/node_modules"
cp -a node_modules/node-api-headers "$root/src/node_modules/"
# The sources the build compiles itself, fetched and verified on this machine:
# inside the root there is no network, and scripts/fetch_sources.sh takes a
# cached, verified tarball without asking apt.
bash scripts/fetch_sources.sh ngtcp2 >/dev/null
bash scripts/fetch_sources.sh nghttp3 >/dev/null
mkdir -p "$root/cache"
cp -a "$cache/sources" "$root/cache/"

# The build asks for a newer CMake than Debian 11's (3.18). This machine's
# own runs in the root with the libraries it was linked against, loaded from
# its own folder by its own loader (both written into it), so the compiler
# and everything it links stay Debian 11's.
cmake_needed=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
root_cmake=$(chroot "$root" cmake --version | sed -n '1s/.* //p')
if [ "$(printf '%s\n%s\n' "$root_cmake" "$cmake_needed" | sort -V | head -n 1)" != "$cmake_needed" ]; then
  host_cmake=$(command -v cmake)
  host_version=$(cmake --version | sed -n '1s/.* //p')
  mkdir -p "$root/opt/cmake/bin" "$root/opt/cmake/lib" "$root/opt/cmake/share"
  cp "$host_cmake" "$root/opt/cmake/bin/cmake"
  ldd "$host_cmake" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*ld-linux/ { print $1 }' |
    while read -r lib; do cp -L "$lib" "$root/opt/cmake/lib/"; done
  cp -a "/usr/share/cmake-${host_version%.*}" "$root/opt/cmake/share/"
  loader=$(cd "$root/opt/cmake/lib" && ls ld-linux-*.so.*)
  # RPATH rather than RUNPATH: it also serves the libraries' own dependencies.
  chroot "$root" patchelf --set-interpreter "/opt/cmake/lib/$loader" --force-rpath --set-rpath /opt/cmake/lib \
    /opt/cmake/bin/cmake
  ln -sf /opt/cmake/bin/cmake "$root/usr/local/bin/cmake"
  echo "prebuild_root: CMake $host_version from this machine in the root (its own is $root_cmake)"
fi

# Static GnuTLS, built once per root and cached beside it.
# Keyed by the build script and the source trees it compiles (their names
# carry the Debian revision), so a change elsewhere in fetch_sources.sh does
# not rebuild it.
tls_trees=$(bash scripts/fetch_sources.sh gnutls28; bash scripts/fetch_sources.sh gmp)
tls_key=$({ cat scripts/static_tls.sh; basename -a $tls_trees; } | sha256sum | cut -c1-12)
tls_tarball=$cache/roots/$suite-build-$key-tls-$tls_key.tar
inroot() {
  # A private network namespace with nothing in it, so the build cannot reach
  # out; a private mount and PID namespace for /proc.
  unshare --net --mount --pid --fork sh -c '
      mount -t proc proc "$1/proc" && root=$1 && shift &&
      exec chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root TOLVANE_CACHE_DIR=/cache "$@"' \
    _ "$root" "$@"
}
if [ -f "$tls_tarball" ]; then
  tar -xf "$tls_tarball" -C "$root"
else
  echo "prebuild_root: building GnuTLS for the $suite root (once; cached in $cache/roots)"
  inroot env TOLVANE_CROSS="$cross" sh -c 'cd /src && bash scripts/static_tls.sh /opt/tls'
  tar -cf "$tls_tarball.partial" -C "$root" opt/tls
  mv "$tls_tarball.partial" "$tls_tarball"
fi

# fmt, spdlog and Asio are compiled into the binaries from their headers, so
# the versions this code is written against (Debian 12's, from this machine)
# serve in the root too, where Debian 11's are older (fmt 7, spdlog 1.8, Asio
# 1.18). /usr/local comes before /usr for the compiler and for CMake.
# libslirp-dev: the NAT port's header only (the relay loads libslirp.so.0 at
# run time, with --nat).
header_packages=(libasio-dev libfmt-dev libspdlog-dev libslirp-dev)
# Their CMake files name the shared libraries too, which must exist (they are
# not linked: a portable build takes the code from the headers).
for package in "${header_packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || { echo "prebuild_root: $package is not installed here" >&2; exit 1; }
  header_packages+=($(dpkg-query -W -f='${Depends}' "$package" | tr ',' '\n' | sed -n 's/^ *\(libfmt[0-9][0-9]*\|libspdlog[0-9.]*\)\( .*\)\?$/\1/p'))
done
dpkg -L "${header_packages[@]}" | while read -r f; do [ -f "$f" ] && echo "$f"; done |
  grep -E '^/usr/(include|lib/[^/]+-linux-gnu)/' |
  tar -cf - -T - 2>/dev/null | tar -xf - -C "$root" --transform='s,^usr/,usr/local/,'
echo "prebuild_root: $(chroot "$root" sh -c 'ls -d /usr/local/lib/*/cmake/* | xargs -n1 basename | tr "\n" " "')from this machine's headers"
# Debian 11's gcc 10 has C++20 coroutines only when asked.
cxxflags=""
[ "$(chroot "$root" gcc -dumpversion | cut -d. -f1)" = 10 ] && cxxflags=-fcoroutines

glibc=$(chroot "$root" ldd --version | sed -n '1s/.* \([0-9][0-9.]*\)$/\1/p')
echo "prebuild_root: building in a $suite root ($(sed -n 's/^VERSION=//p' "$root/etc/os-release"), glibc $glibc)"
# A cross build finds the header-only packages' CMake files under the
# target's multiarch folder.
if [ -n "$cross" ]; then
  ln -sfn x86_64-linux-gnu "$root/usr/local/lib/$cross"
fi
inroot env PKG_CONFIG_PATH=/opt/tls/lib/pkgconfig CXXFLAGS="$cxxflags" TOLVANE_GLIBC_FLOOR="$glibc" TOLVANE_CROSS="$cross" \
  sh -c 'cd /src && bash scripts/prebuild_build.sh'

rm -rf "prebuilds/$target"
mkdir -p prebuilds
cp -a "$root/src/prebuilds/$target" prebuilds/
echo "prebuild_root: binaries built in $suite in prebuilds/$target"
