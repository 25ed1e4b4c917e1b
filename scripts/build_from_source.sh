#!/usr/bin/env bash
# Builds the add-on and the relay from source into build/, for a platform
# without a prebuilt package (or where it does not load):
#   npm explore tolvane-link -- npm run build-from-source
# The package has no install script, so npm runs nothing at install time;
# this is asked for. It says what it does, and fails (non-zero) with what is
# missing, never reporting a build it did not make.
set -euo pipefail
cd "$(dirname "$0")/.."

# npm shows a script's output; where npm runs from a terminal the progress
# of the build goes there too.
tty_too=0
if [ ! -t 2 ] && [ -n "${npm_lifecycle_event:-}" ] && { : >/dev/tty; } 2>/dev/null; then tty_too=1; fi
export TOLVANE_PROGRESS_TTY=$tty_too
say() {
  echo "tolvane-link: $*" >&2
  if [ "$tty_too" -eq 1 ]; then echo "tolvane-link: $*" >/dev/tty; fi
}

say "building the add-on and the relay from source (a C++20 compiler, CMake and a few -dev packages are needed; about 1-2 minutes)"
if ! bash scripts/setup.sh --build-only; then
  say "the build from source failed (see above; a missing Debian package is named there). After installing what is missing, run again: npm explore tolvane-link -- npm run build-from-source"
  exit 1
fi
for f in build/tolvane_link.node build/tolvane-relay; do
  [ -f "$f" ] || { say "the build finished without $f"; exit 1; }
done
say "built from source into build/"
