#!/usr/bin/env bash
# The release build (npm run prebuild): the binaries the npm package ships,
# built in a Debian 11 root with GnuTLS and GMP linked in
# (scripts/prebuild_root.sh, which runs scripts/prebuild_build.sh there and
# fails above glibc 2.31 or for any library but glibc's), then the sources
# companion that GnuTLS's licence asks for beside them
# (scripts/sources_companion.sh).
#   scripts/prebuild.sh        binaries into prebuilds/linux-x64/, the
#                              companion into prebuilds/
# Needs root and mmdebstrap (the root is made once and cached).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/prebuild_root.sh
bash scripts/sources_companion.sh
