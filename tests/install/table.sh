#!/usr/bin/env bash
# Prints the install table: the packed package installed offline in minimal
# Debian 11, 12 and 13 roots without GnuTLS (tests/install/in_roots.sh), and
# in the same run sharp and node-datachannel installed from the npm registry
# on this machine, for comparison: install time, what was compiled, the
# libraries each binary needs (ldd) and its glibc floor (the newest GLIBC_
# symbol version it needs).
#   tests/install/table.sh [DIR]   DIR: the packed tarballs (default: scripts/pack.sh)
# Needs root and mmdebstrap (for the roots) and the npm registry (for the two
# others; left out with a note where it cannot be reached).
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d /tmp/tolvane-table.XXXXXX)
trap 'rm -rf "$work"' EXIT

bash tests/install/in_roots.sh "$@" >"$work/roots.log" 2>&1 || { cat "$work/roots.log" >&2; exit 1; }

# floor FILE: the newest glibc symbol version FILE needs.
floor() { objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1; }
libs() { ldd "$1" | awk '{ print $1 }' | sed 's,.*/,,' | grep -v '^linux-vdso' | tr '\n' ' '; }

echo '| what | where | Node.js | install | compiled | binaries: libraries (ldd, besides the vdso) | glibc floor |'
echo '|---|---|---|---|---|---|---|'
for suite in $(sed -n 's/^table: \([a-z0-9-]*\) install .*/\1/p' "$work/roots.log"); do
  read -r ms node glibc <<<"$(sed -n "s/^table: $suite install \([0-9]*\)ms compiled:nothing size:[0-9]*KiB node:\(v[0-9.]*\) glibc:\([0-9.]*\)/\1 \2 \3/p" "$work/roots.log")"
  bins=$(sed -n "s/^table: $suite ldd \([^:]*\): \(linux-vdso.so.1 \)\{0,1\}\(.*\)/\1: \3/p" "$work/roots.log" | sed 's,/lib64/,,; s,/lib/,,; s, *$,,' | paste -sd ';' | sed 's/;/; /g')
  floors=$(sed -n "s/^table: $suite binary [^ ]* glibc>=\([0-9.]*\) .*/\1/p" "$work/roots.log" | sort -V | tail -n 1)
  case "$suite" in
    bullseye) release=11 ;; bookworm) release=12 ;; trixie) release=13 ;;
    bookworm-arm64) release="12 arm64 under qemu-user" ;; *) release=$suite ;;
  esac
  echo "| tolvane-link | minimal Debian $release (glibc $glibc), no GnuTLS | $node | $(awk "BEGIN { printf \"%.2f s\", $ms / 1000 }") | nothing | $bins | $floors |"
done

# The anchors, installed from the registry with an empty cache, as a new
# user would.
for anchor in sharp node-datachannel; do
  dir=$work/$anchor
  mkdir -p "$dir"
  echo '{"name":"app","version":"1.0.0","private":true}' >"$dir/package.json"
  start=$(date +%s%N)
  if ! (cd "$dir" && timeout 300 npm install --no-audit --no-fund --foreground-scripts --cache "$work/npm-cache" "$anchor" >"$dir/log" 2>&1); then
    echo "| $anchor | this machine | $(node --version) | failed: $(tail -n 1 "$dir/log") | | | |"
    continue
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  compiled=nothing
  grep -qE 'gyp info|cmake|Compiling|CXX' "$dir/log" && compiled=something
  bins=""
  glibc_floor=""
  while read -r f; do
    bins+="$(basename "$f"): $(libs "$f" | sed 's/ *$//'); "
    glibc_floor=$(printf '%s\n%s\n' "$glibc_floor" "$(floor "$f")" | sort -V | tail -n 1)
  done < <(find "$dir/node_modules" \( -name '*.node' -o -name '*.so*' \) -type f | sort)
  echo "| $anchor $(node -p "require('$dir/node_modules/$anchor/package.json').version") | this machine (Debian 12, from the registry) | $(node --version) | $(awk "BEGIN { printf \"%.2f s\", $ms / 1000 }") | $compiled | ${bins%; } | $glibc_floor |"
done
