#!/usr/bin/env bash
# Makes the sources companion of the prebuilt binaries: what the LGPL asks
# for beside binaries that carry GnuTLS (and GMP and Nettle) linked
# statically. It holds the exact Debian source packages compiled into them,
# this project's tree as built (MIT) with the scripts that build GnuTLS and
# link the binaries, and RELINK.txt, which says how to link them against
# another GnuTLS. Published beside each release of the package (see
# THIRD_PARTY_NOTICES.md).
#   scripts/sources_companion.sh    prebuilds/tolvane-link-VERSION-sources.tar
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(node -p 'require("./package.json").version')
cache=${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tolvane-link}
sources=$cache/sources
mkdir -p "$sources"

# The trees the build compiles; fetch_sources.sh leaves their Debian source
# tarballs, verified, in the cache.
for package in gnutls28 gmp ngtcp2 nghttp3; do bash scripts/fetch_sources.sh "$package" >/dev/null; done

# Nettle is Debian 11's own static library (nettle-dev 3.7.3-1 in the build
# root), so its source package is that release's, pinned here.
nettle_files=("nettle_3.7.3.orig.tar.gz 661f5eb03f048a3b924c3a8ad2515d4068e40f67e774e8a26827658007e3bcf0"
              "nettle_3.7.3-1.debian.tar.xz 97af0e306aec6f6c5d8e73a7a3ce2856c76bcff9cdcfa7640e932a5a3aee9f24")
for entry in "${nettle_files[@]}"; do
  read -r name sum <<<"$entry"
  if ! { [ -f "$sources/$name" ] && echo "$sum  $sources/$name" | sha256sum --check --status; }; then
    archive=$(bash scripts/debian_archive.sh)
    mkdir -p "$sources/.partial"
    (cd "$sources/.partial" &&
      /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$archive/pool/main/n/nettle/$name" "$name" "SHA256:$sum" >&2)
    mv "$sources/.partial/$name" "$sources/$name"
  fi
done

work=$(mktemp -d /tmp/tolvane-companion.XXXXXX)
trap 'rm -rf "$work"' EXIT
top=tolvane-link-$version-sources
mkdir -p "$work/$top/debian-sources" "$work/$top/tolvane-link"
shopt -s nullglob
for pattern in 'gnutls28_3.7.9*' 'gmp_6.2.1+dfsg1*' 'ngtcp2_1.11.0*' 'nghttp3_0.8.0*' 'nettle_3.7.3*'; do
  for f in "$sources"/$pattern; do cp "$f" "$work/$top/debian-sources/"; done
done
shopt -u nullglob
git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$work/$top/tolvane-link"
cat >"$work/$top/RELINK.txt" <<TEXT
tolvane-link $version: sources of the prebuilt binaries
=========================================================

The prebuilt add-on modules (*.node) and the relay (tolvane-relay) of this
release carry GnuTLS 3.7.9, GMP 6.2.1 and Nettle 3.7.3, linked statically.
GnuTLS and Nettle are under the LGPL 2.1 or later (GnuTLS) and the LGPL 3 or
GPL 2 (Nettle, GMP); their source is here as Debian packages it:

  debian-sources/   the upstream tarballs (*.orig.tar.*) and Debian's
                    packaging and patches (*.debian.tar.xz), exactly those
                    compiled (ngtcp2's and nghttp3's too, MIT)
  tolvane-link/     this project's tree as the binaries were built from it
                    (MIT), with the scripts that build them

To link the binaries against another (modified) GnuTLS, on Linux with
mmdebstrap, as root, from tolvane-link/:

  1. Change GnuTLS: edit scripts/static_tls.sh (what it configures) or put
     your own GnuTLS source where scripts/fetch_sources.sh gnutls28 leaves
     its tree (~/.cache/tolvane-link/gnutls28-3.7.9-*).
  2. npm install && npm run prebuild
     This builds GnuTLS and GMP static (scripts/static_tls.sh) in a Debian 11
     root and links the binaries against them (scripts/prebuild_build.sh, a
     CMake build with -DTOLVANE_PORTABLE=ON that finds GnuTLS through
     pkg-config: PKG_CONFIG_PATH=/opt/tls/lib/pkgconfig), into
     prebuilds/linux-x64/ and (cross-compiled) prebuilds/linux-arm64/.
  3. Copy prebuilds/linux-x64/* (or linux-arm64/*) over the files of the
     installed package (node_modules/@tolvane/link-linux-x64-gnu/, or
     link-linux-arm64-gnu/).

Without a root: any GnuTLS >= 3.7.5 with its pkg-config file works for
  cmake -S . -B build -DTOLVANE_PORTABLE=ON && cmake --build build
(a shared GnuTLS is then loaded from the system instead).
TEXT
mkdir -p prebuilds
# Stable bytes for the same inputs: fixed owner, order and times.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "prebuilds/$top.tar" -C "$work" "$top"
echo "sources companion: prebuilds/$top.tar, $(stat -c %s "prebuilds/$top.tar") bytes"
