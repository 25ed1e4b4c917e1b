#!/usr/bin/env bash
# The release build (npm run prebuild): the binaries the npm packages ship,
# for linux-x64 and, cross-compiled, linux-arm64, each built in a Debian 11
# root with GnuTLS and GMP linked in (scripts/prebuild_root.sh, which runs
# scripts/prebuild_build.sh there and fails above glibc 2.31 or for any
# library but glibc's), then the sources companion that GnuTLS's licence
# asks for beside them (scripts/sources_companion.sh).
#   scripts/prebuild.sh        binaries into prebuilds/linux-x64/ and
#                              prebuilds/linux-arm64/, the companion into
#                              prebuilds/
#   TOLVANE_PREBUILD_ARCHES=amd64 scripts/prebuild.sh   linux-x64 only
# Needs root and mmdebstrap (the roots are made once and cached).
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in ${TOLVANE_PREBUILD_ARCHES:-amd64 arm64}; do
  TOLVANE_PREBUILD_ARCH=$arch bash scripts/prebuild_root.sh
done
bash scripts/sources_companion.sh
