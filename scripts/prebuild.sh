#!/usr/bin/env bash
# Builds the binaries the npm package ships, for this platform, into
# prebuilds/<platform>-<arch>/: every Node add-on module the build makes and
# the reference relay. They are built with TOLVANE_PORTABLE (everything but
# glibc and GnuTLS linked in) and stripped; the same sources and compiler give
# the same bytes. Then checks that nothing else is needed where they run.
#   scripts/prebuild.sh            (npm run prebuild)
# TOLVANE_PREBUILD_DIR overrides the build directory (default build-prebuild).
set -euo pipefail
cd "$(dirname "$0")/.."

# The newest glibc symbol version the binaries may need: Debian 12's. The
# static C++ runtime brings GLIBC_2.36 (arc4random, behind std::random_device)
# and GLIBC_2.35 (_dl_find_object, the unwinder's lookup).
# scripts/prebuild_root.sh builds against an older glibc and sets
# TOLVANE_GLIBC_FLOOR to it.
glibc_floor=${TOLVANE_GLIBC_FLOOR:-2.36}
# Shared libraries a prebuilt binary may load: glibc's own and GnuTLS; only
# glibc's when GnuTLS is linked in (TOLVANE_PREBUILD_GLIBC_ONLY=1, as
# scripts/prebuild_root.sh builds).
allowed_needed='^(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2|libgnutls\.so\.30)$'
if [ "${TOLVANE_PREBUILD_GLIBC_ONLY:-0}" = 1 ]; then
  allowed_needed='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2)$'
fi

case "$(uname -s)-$(uname -m)" in
  Linux-x86_64) target=linux-x64 ;;
  *) echo "prebuild: only linux-x64 is prebuilt (this is $(uname -s)-$(uname -m))" >&2; exit 1 ;;
esac
dir=${TOLVANE_PREBUILD_DIR:-build-prebuild}
out=prebuilds/$target

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
# Always configured afresh: a cache from another configuration must not leak in.
rm -rf "$dir"
cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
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
  strip --strip-unneeded -o "$out/$(basename "$f")" "$f"
done

failed=0
for f in "$out"/*; do
  name=$(basename "$f")
  needed=$(objdump -p "$f" | awk '$1 == "NEEDED" { print $2 }')
  for lib in $needed; do
    if ! [[ $lib =~ $allowed_needed ]]; then
      echo "prebuild: $name needs $lib, which is not on every machine" >&2
      failed=1
    fi
  done
  newest=$(objdump -T "$f" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  if [ "$(printf '%s\n%s\n' "$newest" "$glibc_floor" | sort -V | tail -n 1)" != "$glibc_floor" ]; then
    echo "prebuild: $name needs glibc $newest, newer than $glibc_floor" >&2
    failed=1
  fi
  printf '%-26s %9s bytes  glibc >= %-5s needs: %s\n' "$name" "$(stat -c %s "$f")" "$newest" "$(echo $needed)"
done
[ "$failed" -eq 0 ] || exit 1
(cd "$out" && sha256sum -- *) >"$out/SHA256SUMS"
echo "prebuilt binaries in $out"
