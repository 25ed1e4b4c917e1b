#!/usr/bin/env bash
# Runs the two-host demo: ARP and ping between two clients through a relay on
# loopback. In a checkout it first installs what is missing and builds; an
# installed package already has its binaries (prebuilt, or built when it was
# installed).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -d tests/cpp ]; then
  bash scripts/setup.sh
fi
exec node examples/demo.js "$@"
