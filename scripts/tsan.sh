#!/usr/bin/env bash
# The C++ tests under ThreadSanitizer, from build-tsan (made by
# `scripts/setup.sh --tsan`; ngtcp2 and nghttp3 are instrumented too, GnuTLS
# is Debian's): every test once, then the multi-threaded ones again until one
# fails, then the relay built there under the end-to-end tests of its
# forwarding threads and of SIGHUP in a loop while clients connect (which
# need Node.js and the add-on in build/). A race or
# lock-order report fails the test it shows in. No suppressions: none has been
# needed.
#   bash scripts/tsan.sh
#   TOLVANE_TSAN_REPEAT=N   runs of each multi-threaded test (default 20)
#   TOLVANE_TSAN_SCOPE=threaded  leaves out the run of every test: only the
#                           multi-threaded ones and the relay (what a machine
#                           with few processors has time for; the others
#                           run one thread, where there is no race to find)
set -uo pipefail
cd "$(dirname "$0")/.."

dir=${TOLVANE_TSAN_BUILD_DIR:-build-tsan}
repeat=${TOLVANE_TSAN_REPEAT:-20}
# The tests that run threads of their own, or a relay of several forwarding
# threads, or a worker beside its JavaScript side.
threaded='Thread|Relay|Channel|HandOver|Link|Worker|SessionLoop\.|RelaxedCounter|Supervisor|WakeEvent|NatPort'
# Both stacks of a lock-order inversion; the caller's options come last and win.
export TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

if [ ! -f "$dir/CTestTestfile.cmake" ]; then
  echo "no ThreadSanitizer build in $dir: run scripts/setup.sh --tsan first" >&2
  exit 1
fi

failures=0
step() {
  local name=$1 started=$SECONDS rc=0; shift
  printf -- '--- %s\n' "$name"
  "$@" || rc=$?
  printf -- '--- %s: %s (%s s)\n' "$name" "$([ "$rc" -eq 0 ] && echo passed || echo "FAILED, exit $rc")" "$((SECONDS - started))"
  [ "$rc" -eq 0 ] || failures=$((failures + 1))
}

if [ "${TOLVANE_TSAN_SCOPE:-all}" = threaded ]; then
  echo "--- every C++ test: left out (TOLVANE_TSAN_SCOPE=threaded)"
else
  step "every C++ test" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j4
fi
step "multi-threaded C++ tests, up to $repeat runs each" \
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j6 -R "$threaded" --repeat "until-fail:$repeat"

# The relay's reports go to files: the test reads the relay's output for
# itself, and a report must fail the run even where the test passes.
relay_under_e2e() {
  local reports rc=0
  reports=$(mktemp -d)
  TOLVANE_RELAY_BIN="$PWD/$dir/tolvane-relay" TSAN_OPTIONS="$TSAN_OPTIONS log_path=$reports/relay" \
    node --test tests/js/e2e/relay_threads.test.js tests/js/e2e/relay_reload.test.js tests/js/e2e/relay_nat.test.js || rc=$?
  if grep -l "WARNING: ThreadSanitizer" "$reports"/relay.* 2>/dev/null; then
    cat "$reports"/relay.*
    rc=1
  fi
  rm -rf "$reports"
  return "$rc"
}

if command -v node >/dev/null && [ -f build/tolvane_link.node ] && [ -x "$dir/tolvane-relay" ]; then
  step "relay under tests/js/e2e/relay_threads.test.js, relay_reload.test.js and relay_nat.test.js" relay_under_e2e
elif [ -n "${CI:-}" ]; then
  echo "cannot run the relay's end-to-end test: needs node, build/tolvane_link.node and $dir/tolvane-relay" >&2
  failures=$((failures + 1))
else
  echo "skipped the relay's end-to-end test: needs node, build/tolvane_link.node and $dir/tolvane-relay" >&2
fi

[ "$failures" -eq 0 ]
