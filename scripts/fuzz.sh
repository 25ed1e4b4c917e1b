#!/usr/bin/env bash
# Builds the libFuzzer harnesses (tests/fuzz, clang with ASan+UBSan) and runs
# each for SECONDS (default 3: a smoke run) from its seed corpus, dictionary
# and options (tests/fuzz/options/<harness>.options: extra libFuzzer flags,
# one a line). They are built in build-fuzz/, optimised for long runs, or in
# the build directory TOLVANE_FUZZ_BUILD_DIR names, such as the build-asan
# that `scripts/setup.sh --sanitize` makes with the C++ tests and them.
# Exits non-zero on any finding (a sanitizer report, a failed property, a
# crash, a leak, a time-out); the input that caused it is kept in
# <build directory>/findings/<harness>/.
#   bash scripts/fuzz.sh [SECONDS]
# New inputs found during a run go to <build directory>/corpus/<harness>/, never
# into the repository's seeds.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
case "$seconds" in '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found (scripts/setup.sh installs clang and its runtime package)" >&2
  exit 1
fi
dir=${TOLVANE_FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  CC=clang CXX=clang++ cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOLVANE_BUILD_FUZZ=ON -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_ADDON=OFF || exit 1
fi
cmake --build "$dir" -j "$(nproc)" || exit 1

failures=0
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  binary="$dir/fuzz/${name}_fuzz"
  [ -x "$binary" ] || { echo "FAIL  $name: no harness $binary" >&2; failures=$((failures + 1)); continue; }
  work="$dir/corpus/$name" findings="$dir/findings/$name"
  mkdir -p "$work" "$findings"
  dict=()
  [ -f "tests/fuzz/dict/$name.dict" ] && dict=("-dict=tests/fuzz/dict/$name.dict")
  options=()
  [ -f "tests/fuzz/options/$name.options" ] && mapfile -t options < <(grep -Ev '^(#|$)' "tests/fuzz/options/$name.options")
  log="$dir/findings/$name.log"
  # The harnesses log nothing on their own; keep libFuzzer's report for a finding.
  if timeout --kill-after=10 $((seconds + 60)) "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/" "${dict[@]}" "${options[@]}" "$work" "$seeds" >"$log" 2>&1; then
    echo "ok    $name: $(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1), $(grep -Eo '^Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+') runs"
  else
    echo "FAIL  $name (see $log):" >&2
    grep -E 'ERROR|property failed|SUMMARY' "$log" | head -5 >&2
    failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures harness(es) failed" >&2; exit 1; }
echo "all harnesses passed"
