#!/usr/bin/env bash
# The build step of the release (scripts/prebuild.sh runs it inside a Debian
# 11 root): builds the binaries the npm package ships, for this platform,
# into prebuilds/<platform>-<arch>/: every Node add-on module the build makes
# and the reference relay. They are built with TOLVANE_PORTABLE (everything
# but glibc linked in; GnuTLS too when pkg-config finds the static one of
# scripts/static_tls.sh) and stripped; the same sources and compiler give the
# same bytes. Then checks that they need nothing but glibc and no glibc newer
# than the floor.
#   scripts/prebuild_build.sh
# TOLVANE_PREBUILD_DIR overrides the build directory (default build-prebuild).
# TOLVANE_GLIBC_FLOOR the newest glibc symbol version allowed (default 2.31).
set -euo pipefail
cd "$(dirname "$0")/.."

# The newest glibc symbol version the binaries may need: Debian 11's, which
# is older than Ubuntu 22.04's (2.35) and RHEL 9's (2.34). A build against a
# newer glibc (or a static C++ runtime from a newer GCC: arc4random,
# _dl_find_object) fails here instead of failing where it is installed.
glibc_floor=${TOLVANE_GLIBC_FLOOR:-2.31}
# Shared libraries a prebuilt binary may load: glibc's own only (the kernel's
# vdso is not a file, so it is never NEEDED).
allowed_needed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$'

# TOLVANE_CROSS=aarch64-linux-gnu cross-compiles for linux-arm64.
cross=${TOLVANE_CROSS:-}
tool_prefix=""
cmake_cross=()
if [ -n "$cross" ]; then
  case "$cross" in
    aarch64-linux-gnu) target=linux-arm64 ;;
    *) echo "prebuild: no target for TOLVANE_CROSS=$cross" >&2; exit 1 ;;
  esac
  tool_prefix=$cross-
  cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-$cross.cmake")
else
  case "$(uname -s)-$(uname -m)" in
    Linux-x86_64) target=linux-x64 ;;
    *) echo "prebuild: only linux-x64 is built here (this is $(uname -s)-$(uname -m)); arm64 is cross-compiled" >&2; exit 1 ;;
  esac
fi
dir=${TOLVANE_PREBUILD_DIR:-build-prebuild}
out=prebuilds/$target

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# Always configured afresh: a cache from another configuration must not leak in.
rm -rf "$dir"
cmake -S . -B "$dir" "${generator[@]}" "${cmake_cross[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_PORTABLE=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
cmake --build "$dir" -j "$(nproc)"

shopt -s nullglob
modules=("$dir"/*.node)
shopt -u nullglob
[ ${#modules[@]} -gt 0 ] || { echo "prebuild: the build made no add-on module" >&2; exit 1; }
[ -x "$dir/tolvane-relay" ] || { echo "prebuild: the build made no tolvane-relay" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
for f in "${modules[@]}" "$dir/tolvane-relay"; do
  "${tool_prefix}strip" --strip-unneeded -o "$out/$(basename "$f")" "$f"
done

failed=0
for f in "$out"/*; do
  name=$(basename "$f")
  needed=$("${tool_prefix}objdump" -p "$f" | awk '$1 == "NEEDED" { print $2 }')
  for lib in $needed; do
    if ! [[ $lib =~ $allowed_needed ]]; then
      echo "prebuild: $name needs $lib, which is not on every machine" >&2
      failed=1
    fi
  done
  newest=$("${tool_prefix}objdump" -T "$f" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  if [ "$(printf '%s\n%s\n' "$newest" "$glibc_floor" | sort -V | tail -n 1)" != "$glibc_floor" ]; then
    echo "prebuild: $name needs glibc $newest, newer than $glibc_floor" >&2
    failed=1
  fi
  # What the loader of this system resolves, as a user sees it: glibc's own
  # libraries and the kernel's vdso, nothing else.
  # (A cross-compiled binary cannot be loaded here: NEEDED above says it.)
  others=$([ -n "$cross" ] || ldd "$f" 2>&1 | awk '{ print $1 }' | grep -Ev '^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|/lib/ld-linux-aarch64\.so\.1|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1)$' || true)
  if [ -n "$others" ]; then
    echo "prebuild: ldd $name shows $(echo $others), not glibc only" >&2
    failed=1
  fi
  printf '%-26s %9s bytes  glibc >= %-5s needs: %s\n' "$name" "$(stat -c %s "$f")" "$newest" "$(echo $needed)"
done
[ "$failed" -eq 0 ] || exit 1
(cd "$out" && sha256sum -- *) >"$out/SHA256SUMS"
echo "prebuilt binaries in $out"
