#!/usr/bin/env bash
# Builds GnuTLS and GMP as static, position-independent libraries into
# PREFIX, so that the add-on (a shared object) and the relay can carry their
# TLS library and need none on the machines they run on. Debian ships
# libgnutls.a and libgmp.a, but not position-independent (they cannot go into
# a shared object) and GnuTLS's needs p11-kit, which Debian ships only shared.
# Nettle is Debian's own static library, which is position-independent.
#   scripts/static_tls.sh PREFIX
# Leaves PREFIX/lib/pkgconfig/gnutls.pc naming every static library to link,
# so a build that finds GnuTLS through pkg-config (PKG_CONFIG_PATH) links it
# whole. Sources: Debian 12's packages, through scripts/fetch_sources.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:?usage: scripts/static_tls.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
[ -f "$prefix/.built" ] && { echo "static_tls: already built in $prefix"; exit 0; }

jobs=$(nproc)
gmp_src=$(bash scripts/fetch_sources.sh gmp)
gnutls_src=$(bash scripts/fetch_sources.sh gnutls28)
# TOLVANE_CROSS=aarch64-linux-gnu: for that target, with its cross compiler
# and the target's multiarch Nettle.
cross=${TOLVANE_CROSS:-}
host_opts=()
cc=gcc
if [ -n "$cross" ]; then
  cc=$cross-gcc
  host_opts=(--host="$cross")
  export CC=$cc
fi
arch_libdir=/usr/lib/$($cc -print-multiarch)
for f in libnettle.a libhogweed.a; do
  [ -f "$arch_libdir/$f" ] || { echo "static_tls: $arch_libdir/$f missing (nettle-dev)" >&2; exit 1; }
done
for tool in m4 autoreconf automake libtoolize autopoint; do
  command -v "$tool" >/dev/null ||
    { echo "static_tls: $tool missing (autoconf, automake, libtool, autopoint)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/tolvane-static-tls.XXXXXX)
trap 'rm -rf "$work"' EXIT

# GMP: --enable-fat picks its assembly per processor at run time; without it
# GMP is tuned for the build machine's processor and may fault on an older one
# (x86 only; for arm64 GMP's generic ARMv8 code is taken).
fat=(--enable-fat)
[ -n "$cross" ] && fat=()
cp -a "$gmp_src" "$work/gmp"
# Debian's tarball leaves out the manual (its licence is not free), which
# configure still lists.
if [ ! -f "$work/gmp/doc/Makefile.in" ]; then
  mkdir -p "$work/gmp/doc"
  printf 'all install install-data install-exec uninstall check installcheck clean distclean mostlyclean maintainer-clean info dvi html pdf ps tags ctags distdir:\n\t@:\n' \
    >"$work/gmp/doc/Makefile.in"
fi
(cd "$work/gmp" &&
  ./configure --prefix="$prefix" --libdir="$prefix/lib" --disable-shared --enable-static \
    --with-pic "${fat[@]}" "${host_opts[@]}" >"$work/gmp.log" 2>&1 &&
  make -j"$jobs" >>"$work/gmp.log" 2>&1 && make install >>"$work/gmp.log" 2>&1) ||
  { tail -n 30 "$work/gmp.log" >&2; echo "static_tls: GMP failed" >&2; exit 1; }

# --disable-gcc-warnings: GnuTLS's checkout defaults turn on GCC's static
# analyser (-fanalyzer), which makes the build several times slower and
# changes no code.
# GnuTLS with only what a QUIC client and server use: no PKCS#11 (p11-kit),
# no IDN, no TPM, no compression; libtasn1 and libunistring compiled in.
# The trust store is Debian's bundle and the system priority file under
# /etc/gnutls, where Debian's own GnuTLS looks too (not under PREFIX, which
# does not exist where the binaries run).
mkdir -p "$prefix/lib"
cp "$arch_libdir/libnettle.a" "$arch_libdir/libhogweed.a" "$prefix/lib/"
cp -a "$gnutls_src" "$work/gnutls"
# Debian's patches change Makefile.am and configure.ac too, so the build
# files are made anew from them, as Debian's own build does (without the
# manual's tools, and with gettext's macros from the system).
(cd "$work/gnutls" && rm -f $(grep -rl gettext-0.20 m4/) &&
  GTKDOCIZE=true autoreconf -fi >"$work/gnutls.log" 2>&1) ||
  { tail -n 30 "$work/gnutls.log" >&2; echo "static_tls: GnuTLS's autoreconf failed" >&2; exit 1; }
(cd "$work/gnutls" &&
  GMP_CFLAGS="-I$prefix/include" GMP_LIBS="$prefix/lib/libgmp.a" \
  ./configure --prefix="$prefix" --libdir="$prefix/lib" --sysconfdir=/etc --disable-shared --enable-static --with-pic "${host_opts[@]}" \
    --disable-doc --disable-manpages --disable-tools --disable-tests --disable-cxx --disable-guile \
    --without-p11-kit --without-idn --with-included-unistring --with-included-libtasn1 \
    --without-tpm --without-tpm2 --without-zlib --without-brotli --without-zstd \
    --disable-libdane --disable-nls --disable-openssl-compatibility \
    --disable-gcc-warnings \
    --with-default-trust-store-file=/etc/ssl/certs/ca-certificates.crt >>"$work/gnutls.log" 2>&1 &&
  make -j"$jobs" >>"$work/gnutls.log" 2>&1 && make install >>"$work/gnutls.log" 2>&1) ||
  { tail -n 30 "$work/gnutls.log" >&2; echo "static_tls: GnuTLS failed" >&2; exit 1; }

# Only static libraries here, so everything they need goes in Libs: a plain
# pkg-config query (as CMake makes it) then links them all.
version=$(sed -n 's/^Version: *//p' "$prefix/lib/pkgconfig/gnutls.pc")
cat >"$prefix/lib/pkgconfig/gnutls.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: GnuTLS
Description: GnuTLS, static and position-independent
Version: $version
Libs: -L\${libdir} -lgnutls -lhogweed -lnettle -lgmp -latomic -lpthread
Cflags: -I\${includedir}
EOF
rm -f "$prefix"/lib/*.la
touch "$prefix/.built"
echo "static_tls: GnuTLS $version in $prefix"
