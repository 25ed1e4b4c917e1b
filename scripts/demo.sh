#!/usr/bin/env bash
# Installs what is missing, builds, and runs the two-host demo: ARP and ping
# between two clients through a relay on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec node examples/demo.js "$@"
