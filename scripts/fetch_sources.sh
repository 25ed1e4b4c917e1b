#!/usr/bin/env bash
# Provides the source trees of the libraries the build compiles itself and
# links statically, so that the add-on and the relay need them on no machine
# they run on:
#   ngtcp2 1.11  Debian 12 ships 0.12, whose loss recovery can stall a
#                connection that carries only datagrams; Debian 13's cannot.
#   nghttp3      only its QPACK coder is used; Debian 12's shared library
#                (libnghttp3.so.3) exists on no other release, so a binary
#                linked against it runs nowhere else. Debian 12's 0.8 source
#                package, as Debian 13's (1.8) is not served by the archive
#                this machine reaches; the QPACK code builds against both.
# The sources come from Debian's archive through apt, as source packages, so
# nothing is fetched from anywhere the machine's own apt configuration does
# not already name.
#
#   scripts/fetch_sources.sh [ngtcp2|nghttp3|gnutls28|gmp]   prints the directory of the
#                                               patched tree (default ngtcp2)
#
# The tarballs are cached in $TOLVANE_CACHE_DIR (default
# ~/.cache/tolvane-link); with a cached, verified upstream tarball apt is not
# consulted at all. apt runs with a private sources list, lists directory and
# cache, so the machine's own apt state is left untouched.
set -euo pipefail

# Upstream's release tarballs and Debian's packaging of them (its patch
# series) are pinned, so that a changed archive cannot change what we
# compile: cmake/ngtcp2-*.patch is written for exactly this revision of
# ngtcp2, and cmake/Ngtcp2.cmake checks the tree it is given against it.
package=${1:-ngtcp2}
case "$package" in
  ngtcp2)
    suite=trixie version=1.11.0 revision=1+deb13u1
    orig_sha256=382c15bf66b630f26021631b25b7eb1feac42c67c1d6826189d61091dfaa4d09
    debian_sha256=5d45f3e07ebaf4fff773d6ec32eee78c8514e17bac67dee8e268fa97af440854 ;;
  nghttp3)
    suite=bookworm version=0.8.0 revision=2
    orig_sha256=eb0d18e1c018fbb2ea7bca18da758ae95a259898993df6140cd49049feb5a039
    debian_sha256=408f8d655bf82191efdc589dd4956523ff4b34b8f6073a00b974a9fc5ee5fa99 ;;
  # GnuTLS and the GMP under it, for binaries that carry their TLS library
  # (scripts/static_tls.sh): Debian 12's, whose GnuTLS is new enough for
  # ngtcp2's (Debian 11's 3.7.1 is not).
  gnutls28)
    suite=bookworm version=3.7.9 revision=2+deb12u7
    orig_sha256=aaa03416cdbd54eb155187b359e3ec3ed52ec73df4df35a0edd49429ff64d844
    debian_sha256=bcfcf396482ce7635df255abeff1c811321a84f016c95677db28f56908b25595 ;;
  gmp)
    suite=bookworm version=6.2.1+dfsg1 revision=1.1
    orig_sha256=471b9e463e04362a0124f215afc5f0a4b99caedeeb62634c61bbc12988efa64c
    debian_sha256=4e3e324d72fe688e409c716d33b35aa8657f6016cc1aabd5d9c7ec137412e5ef ;;
  *) echo "fetch_sources: unknown package: $package (ngtcp2, nghttp3, gnutls28 or gmp)" >&2; exit 2 ;;
esac
orig=${package}_${version}.orig.tar.xz
debian_tar=${package}_${version}-${revision}.debian.tar.xz

cache=${TOLVANE_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/tolvane-link}
sources=$cache/sources
mkdir -p "$sources"

log() { echo "fetch_sources: $*" >&2; }
have() { [ -f "$sources/$1" ] && echo "$2  $sources/$1" | sha256sum --check --status; }

fetch() {
  local archive apt_dir
  archive=$(bash "$(dirname "$0")/debian_archive.sh")
  [ -n "$archive" ] || { log "no Debian archive found in the apt configuration"; exit 1; }
  apt_dir=$cache/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  local s
  for s in bookworm trixie; do
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' "$archive" "$s"
  done >"$apt_dir/sources.list"
  local opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
              -o APT::Sandbox::User=root -q)
  log "reading Debian's source indexes (bookworm, trixie)"
  apt-get "${opts[@]}" update >&2
  # File names with their SHA-256 from the signed Sources index.
  local uris
  uris=$(apt-get "${opts[@]}" source --print-uris "$package/$suite" | grep "^'")
  local tmp=$sources/.partial
  mkdir -p "$tmp"
  local uri name size sum
  while read -r uri name size sum; do
    case "$name" in *.orig.tar.xz | *.debian.tar.xz) ;; *) continue ;; esac
    uri=${uri//\'/}
    sum=${sum#SHA256:}
    if have "$name" "$sum"; then continue; fi
    log "downloading $name"
    # apt's own download method, so proxies and mirrors configured for apt apply.
    (cd "$tmp" && /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$uri" "$name" "SHA256:$sum" >&2)
    mv "$tmp/$name" "$sources/$name"
  done <<<"$uris"
  rmdir "$tmp" 2>/dev/null || true
}

if ! have "$orig" "$orig_sha256"; then
  fetch
  have "$orig" "$orig_sha256" || { log "$orig does not match its pinned SHA-256"; exit 1; }
fi

# Debian's packaging carries its security fixes as patches. The archive
# serves only the newest revision: once Debian replaces the pinned one, a
# machine with nothing cached takes the newest revision of the same upstream
# release, says so, and the build goes on only if our patches still apply to
# it (cmake/Ngtcp2.cmake warns too), so a security fix never stops a build
# that would otherwise pass.
if ! have "$debian_tar" "$debian_sha256"; then
  fetch
  if ! have "$debian_tar" "$debian_sha256"; then
    served=$(cd "$sources" && ls -1 ${package}_${version}-*.debian.tar.xz 2>/dev/null | grep -vxF "$debian_tar" | sort -V | tail -n 1 || true)
    if [ -z "$served" ]; then
      log "$debian_tar (pinned, with its SHA-256) is not in Debian's archive, nor any other revision of $package $version"
      exit 1
    fi
    log "warning: $debian_tar (pinned) is no longer served; taking $served instead." \
      "Check the patches against it and move the pins in scripts/fetch_sources.sh and cmake/Ngtcp2.cmake"
    debian_tar=$served
    revision=${debian_tar#${package}_${version}-}
    revision=${revision%.debian.tar.xz}
  fi
fi

tree=$cache/$package-$version-$revision
if [ ! -f "$tree/.patched" ]; then
  rm -rf "$tree" "$tree.tmp"
  mkdir -p "$tree.tmp"
  tar -xJf "$sources/$orig" -C "$tree.tmp" --strip-components=1
  mkdir -p "$tree.tmp/.debian"
  tar -xJf "$sources/$debian_tar" -C "$tree.tmp/.debian"
  if [ -f "$tree.tmp/.debian/debian/patches/series" ]; then
    while read -r patch _; do
      case "$patch" in '' | '#'*) continue ;; esac
      log "applying $patch"
      patch -d "$tree.tmp" -p1 --batch --quiet <"$tree.tmp/.debian/debian/patches/$patch" >&2
    done <"$tree.tmp/.debian/debian/patches/series"
  fi
  touch "$tree.tmp/.patched"
  mv "$tree.tmp" "$tree"
fi
echo "$tree"
