#!/usr/bin/env bash
# Prints the Debian archive the machine's apt already uses, from its deb822
# or one-line sources: the first entry of type deb whose suites include
# bookworm or trixie. What the build fetches from Debian, and the test roots,
# come from there, so no other host is ever contacted.
set -euo pipefail
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS="";FS="\n"}
         /(^|\n)Types:[^\n]*deb/ && /(^|\n)Suites:[^\n]*(bookworm|trixie)([ \n]|$)/ {
           for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); print a[2]; exit }
         }' "$f"
  done | head -n 1
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ / (bookworm|trixie) / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f"
  done | head -n 1
} | head -n 1 | grep . || { echo "debian_archive: no Debian archive found in the apt configuration" >&2; exit 1; }
