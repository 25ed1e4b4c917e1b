#!/usr/bin/env bash
# Runs the two-host demo: ARP and ping between two clients through a relay on
# loopback. In a checkout it first installs what the build is missing and
# builds the add-on and the relay (not the tests: scripts/setup.sh --demo);
# an installed package already has its binaries (prebuilt, or built when it
# was installed).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -d tests/cpp ]; then
  bash scripts/setup.sh --demo
fi
exec node examples/demo.js "$@"
