#!/usr/bin/env bash
# Packs what a release publishes to npm into DIR: the main package
# (tolvane-link-VERSION.tgz, no binaries) and one package a platform for each
# prebuilds/<platform>/ that scripts/prebuild.sh made
# (tolvane-link-linux-x64-gnu-VERSION.tgz: @tolvane/link-linux-x64-gnu, with
# "os", "cpu" and "libc" so npm installs only the one that fits, and no
# script). The main package lists them all in optionalDependencies at its
# own version.
#   scripts/pack.sh DIR
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: scripts/pack.sh DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(node -p 'require("./package.json").version')

work=$(mktemp -d /tmp/tolvane-pack.XXXXXX)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
platforms=(prebuilds/linux-*/)
shopt -u nullglob
[ ${#platforms[@]} -gt 0 ] || { echo "pack: no prebuilt binaries in prebuilds/: run npm run prebuild first" >&2; exit 1; }
for dir in "${platforms[@]}"; do
  target=$(basename "$dir")            # linux-x64
  arch=${target#linux-}
  name=@tolvane/link-$target-gnu
  node -e '
    const [name, version, arch] = process.argv.slice(1);
    const optional = require("./package.json").optionalDependencies ?? {};
    if (optional[name] !== version) {
      console.error(`pack: package.json lists no ${name}@${version} in optionalDependencies`);
      process.exit(1);
    }' "$name" "$version" "$arch"
  pkg=$work/$target
  mkdir -p "$pkg/licenses"
  cp "$dir"/*.node "$dir"/tolvane-relay "$pkg/"
  cp LICENSE THIRD_PARTY_NOTICES.md "$pkg/"
  cp licenses/* "$pkg/licenses/"
  node -e '
    const [name, version, arch, target] = process.argv.slice(1);
    const main = require("./package.json");
    const pkg = {
      name, version,
      description: `The prebuilt add-on and relay of tolvane-link for ${target} (glibc 2.31 and newer)`,
      license: "MIT AND LGPL-2.1-or-later AND (LGPL-3.0-or-later OR GPL-2.0-or-later)",
      os: ["linux"], cpu: [arch], libc: ["glibc"],
      engines: main.engines,
      files: ["*.node", "tolvane-relay", "LICENSE", "THIRD_PARTY_NOTICES.md", "licenses"],
      preferUnplugged: true,
    };
    require("node:fs").writeFileSync(process.argv[5], JSON.stringify(pkg, null, 2) + "\n");' \
    "$name" "$version" "$arch" "$target" "$pkg/package.json"
  printf '%s\n\nThe prebuilt binaries of [tolvane-link](https://www.npmjs.com/package/tolvane-link) for %s; installed by it, not used alone.\nThey carry GnuTLS, Nettle and GMP statically: see THIRD_PARTY_NOTICES.md for their licences and sources.\n' \
    "$name" "$target" >"$pkg/README.md"
  (cd "$pkg" && npm pack --silent --pack-destination "$out" >/dev/null)
  echo "$out/tolvane-link-$target-gnu-$version.tgz"
done
echo "$out/$(npm pack --silent --pack-destination "$out" | tail -n 1)"
