#!/usr/bin/env bash
# npm's install hook (also run by `npm rebuild tolvane-link`). Takes the
# prebuilt binaries for this platform when every add-on module of them loads
# in this Node.js; otherwise, or when asked to (npm's --build-from-source, or
# TOLVANE_BUILD_FROM_SOURCE=1, for npm versions that drop unknown options),
# builds from source. Says which, either way.
# In a checkout (tests/ present) it always builds, as development needs.
set -euo pipefail
cd "$(dirname "$0")/.."

# npm shows an install script's output only when it fails; where npm runs
# from a terminal, the messages go there too, so the choice and the progress
# of a build are seen.
tty_too=0
if [ ! -t 2 ] && [ -n "${npm_lifecycle_event:-}" ] && { : >/dev/tty; } 2>/dev/null; then tty_too=1; fi
export TOLVANE_PROGRESS_TTY=$tty_too
say() {
  echo "tolvane-link: $*" >&2
  if [ "$tty_too" -eq 1 ]; then echo "tolvane-link: $*" >/dev/tty; fi
}

from_source=0
for wish in "${npm_config_build_from_source:-}" "${TOLVANE_BUILD_FROM_SOURCE:-}"; do
  case "$wish" in true | 1) from_source=1 ;; esac
done
[ -d tests/cpp ] && from_source=1

if [ "$from_source" -eq 0 ]; then
  # Each module is loaded in a child, so a failure is a message, not a crash.
  if reason=$(node -e '
      const { prebuiltDir, platform, loadFailureHint } = require("./lib/native.js");
      const fs = require("node:fs"), path = require("node:path");
      const modules = fs.existsSync(prebuiltDir) ? fs.readdirSync(prebuiltDir).filter((f) => f.endsWith(".node")) : [];
      if (modules.length === 0) { console.log(`no prebuilt add-on for ${platform}`); process.exit(1); }
      if (!fs.existsSync(path.join(prebuiltDir, "tolvane-relay"))) { console.log(`no prebuilt relay for ${platform}`); process.exit(1); }
      for (const m of modules) {
        try { require(path.join(prebuiltDir, m)); } catch (e) {
          const why = loadFailureHint(e.message);
          console.log(`${m}: ${e.message}${why ? `; ${why}, then run: npm rebuild tolvane-link` : ""}`);
          process.exit(1);
        }
      }' 2>&1); then
    say "using the prebuilt add-on and relay for $(node -p 'process.platform + "-" + process.arch') (prebuilds/); nothing to compile"
    # A source build left from before would be preferred by the loader.
    rm -rf build
    exit 0
  fi
  say "the prebuilt add-on does not fit here ($reason); building from source instead"
fi

say "building the add-on and the relay from source (a C++20 compiler, CMake and a few -dev packages are needed; about 1-2 minutes)"
if ! bash scripts/setup.sh --build-only; then
  say "the build from source failed (see above; a missing Debian package is named there). After installing what is missing, run: npm rebuild tolvane-link"
  exit 1
fi
say "built from source into build/"
