#!/usr/bin/env bash
# Fails on any project include under src/ that points up the layering:
#   napi_bindings -> worker, relay -> protocol -> transport -> common
# and, inside the transport, h3 -> quic -> tls -> the interface
# (transport/*.h). worker and relay are siblings: neither includes the other.
#   check_includes.sh [SRC_DIR]   (default: src/ next to this script's repo)
set -uo pipefail
src=${1:-"$(dirname "$0")/../../src"}

# The rank of the layer a path (relative to src/) belongs to; siblings share
# a rank and may not include one another.
rank() {
  case $1 in
    common/*) echo 0 ;;
    transport/tls/*) echo 2 ;;
    transport/quic/*) echo 3 ;;
    transport/h3/*) echo 4 ;;
    transport/*) echo 1 ;;
    protocol/*) echo 5 ;;
    worker/* | relay/*) echo 6 ;;
    napi_bindings/*) echo 7 ;;
    *) echo unknown ;;
  esac
}
# The folder naming the layer: "relay", "transport/quic", or "transport" for
# the interface itself.
layer() {
  case $1 in
    transport/*/*) local rest=${1#transport/}; echo "transport/${rest%%/*}" ;;
    */*) echo "${1%%/*}" ;;
    *) echo "$1" ;;
  esac
}

upward=0
while IFS=: read -r file line text; do
  from=${file#"$src"/}
  to=$(sed -E 's/^[[:space:]]*#include "([^"]+)".*/\1/' <<<"$text")
  [[ -e $src/$to ]] || continue  # a header from outside src/
  from_rank=$(rank "$from") to_rank=$(rank "$to")
  if [[ $from_rank == unknown || $to_rank == unknown ]]; then
    echo "unranked: $from:$line includes $to" >&2
    upward=$((upward + 1))
  elif ((to_rank > from_rank)) || { ((to_rank == from_rank)) && [[ $(layer "$from") != $(layer "$to") ]]; }; then
    echo "upward: $from:$line includes $to"
    upward=$((upward + 1))
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#include "' "$src" | sort)

if ((upward > 0)); then
  echo "$upward include(s) against the layering" >&2
  exit 1
fi
echo "all includes run downward"
