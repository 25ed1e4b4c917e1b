#!/usr/bin/env bash
# The project's test command. Sets up and builds (scripts/setup.sh), then runs
# the C++ tests, a smoke run of the fuzz harnesses, builds the prebuilt
# binaries (scripts/prebuild.sh) and the v86 guest image, runs the JavaScript
# tests and the browser interop tests, and installs the packed package: built
# from source, and from its prebuilt binaries in minimal Debian 11, 12 and 13 roots and an arm64 one
# (as root; skipped otherwise, required in CI). Every stage runs even if an
# earlier one failed; the exit status is non-zero if any failed, and a summary
# comes last.
#   bash scripts/test.sh             all of the above
#   bash scripts/test.sh --sanitize  also the C++ tests under ASan+UBSan
#   bash scripts/test.sh --tsan      also the C++ tests and the relay under ThreadSanitizer
set -uo pipefail
cd "$(dirname "$0")/.."

# An installed package (node_modules/tolvane-link, `npm test` there) carries
# no tests and no means to build them: it checks the installation instead,
# installing and compiling nothing.
if [ ! -d tests/cpp ]; then
  echo "tolvane-link: an installed package: checking the installation (the project's tests run in its checkout)"
  node -e '
    const link = require("tolvane-link");
    const { connect } = require("tolvane-link/link");
    if (typeof link.WebTransportClient !== "function" || typeof connect !== "function") throw new Error("incomplete exports");
    console.log("require: " + Object.keys(link).join(", ") + "; tolvane-link/link: connect");' || exit 1
  node --input-type=module -e 'import { WebTransportClient } from "tolvane-link"; import { connect } from "tolvane-link/link";
    console.log("import: " + [WebTransportClient.name, connect.name].join(", "));' || exit 1
  echo "relay: $(node bin/tolvane-relay.js --version)" || exit 1
  exec node examples/demo.js --count 3
fi

sanitize=0
tsan=0
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

# Upper bounds per stage, so a hang ends as a failure instead of a stuck run.
SETUP_TIMEOUT=${TOLVANE_SETUP_TIMEOUT:-1800}
STAGE_TIMEOUT=${TOLVANE_STAGE_TIMEOUT:-900}
NODE_TEST_TIMEOUT_MS=${TOLVANE_NODE_TEST_TIMEOUT_MS:-120000}

summary=()
failures=0
run_started=$SECONDS

# stage NAME SECONDS COMMAND...: runs COMMAND under `timeout`, records the
# outcome and the time it took.
stage() {
  local name=$1 limit=$2; shift 2
  local started=$SECONDS rc=0
  printf '\n==> %s\n' "$name"
  timeout --kill-after=30 "$limit" "$@" || rc=$?
  local took=$((SECONDS - started))
  if [ "$rc" -eq 0 ]; then
    summary+=("PASS|$took|$name")
  else
    [ "$rc" -eq 124 ] && echo "$name: stopped after ${limit} s" >&2
    summary+=("FAIL|$took|$name (exit $rc)")
    failures=$((failures + 1))
  fi
  printf '<== %s: %s after %s s (%s s into the run)\n' "$name" "$([ "$rc" -eq 0 ] && echo passed || echo "FAILED, exit $rc")" \
    "$took" "$((SECONDS - run_started))"
}

# Records a stage that could not run at all.
missing() {
  printf '\n==> %s\n%s\n' "$1" "$2" >&2
  summary+=("FAIL|0|$1 ($2)")
  failures=$((failures + 1))
}

# Decided after set-up, which may be what installs Node.js.
node_flags=(--test)
node_test_flags() {
  # Node 18 before 18.19 has no per-test timeout; the tests bound their own waits.
  if node --help 2>/dev/null | grep -q -- '--test-timeout'; then
    node_flags+=("--test-timeout=$NODE_TEST_TIMEOUT_MS")
  fi
}
# Test files at once: node's own choice (one fewer than the processors), but
# at least 2. Most files spend their time waiting for back-offs, heartbeats
# and restarts, so with 2 processors two at a time take 200 s where one at a
# time took 390, and all pass with a busy loop on one of the two.
js_flags=()
js_test_flags() {
  local n=$(( $(nproc) - 1 ))
  [ "$n" -lt 2 ] && n=2
  if node --help 2>/dev/null | grep -q -- '--test-concurrency'; then
    js_flags+=("--test-concurrency=$n")
  fi
}

# Every build of this run compiles through ccache, cached in the project's
# cache folder (cmake/CompilerCache.cmake): the package's build from source
# and a later run take from it what an earlier build compiled.
if [ "${TOLVANE_CCACHE:-1}" != 0 ]; then export TOLVANE_CCACHE=1; fi

setup_flags=()
[ "$sanitize" -eq 1 ] && setup_flags+=(--sanitize)
[ "$tsan" -eq 1 ] && setup_flags+=(--tsan)
if [ ${#setup_flags[@]} -gt 0 ]; then
  stage "set-up and build (with ${setup_flags[*]} build)" "$SETUP_TIMEOUT" bash scripts/setup.sh "${setup_flags[@]}"
else
  stage "set-up and build" "$SETUP_TIMEOUT" bash scripts/setup.sh
fi

stage "C++ tests" "$STAGE_TIMEOUT" ctest --test-dir build --output-on-failure --no-tests=error -j4

if [ "$sanitize" -eq 1 ]; then
  stage "C++ tests under ASan+UBSan" "$STAGE_TIMEOUT" \
    env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure --no-tests=error -j4
fi

if [ "$tsan" -eq 1 ]; then
  # With few processors the tests that run one thread are left out: the
  # ThreadSanitizer has nothing to find in them (scripts/tsan.sh).
  if [ "$(nproc)" -lt "${TOLVANE_TSAN_ALL_FROM_CPUS:-4}" ]; then
    stage "C++ tests and the relay under ThreadSanitizer (the multi-threaded tests only: $(nproc) CPUs)" "$STAGE_TIMEOUT" \
      env TOLVANE_TSAN_SCOPE=threaded bash scripts/tsan.sh
  else
    stage "C++ tests and the relay under ThreadSanitizer" "$STAGE_TIMEOUT" env TOLVANE_TSAN_SCOPE=all bash scripts/tsan.sh
  fi
fi

# A harness that no longer builds or fails at once on its seeds fails here;
# long runs are `bash scripts/fuzz.sh SECONDS` by hand.
# With --sanitize the harnesses are in the ASan+UBSan build already made.
fuzz_dir=()
[ "$sanitize" -eq 1 ] && fuzz_dir=(TOLVANE_FUZZ_BUILD_DIR=build-asan)
stage "fuzz harnesses (smoke run)" "$STAGE_TIMEOUT" env "${fuzz_dir[@]}" bash scripts/fuzz.sh 3

# The package's tests check that the tarball carries these.
# linux-x64 and linux-arm64, each built in a Debian 11 root (made once and
# cached, as GnuTLS built for it is): with 2 processors about 16 minutes on a
# clean machine, about 8 with the roots cached.
stage "prebuilt binaries (npm run prebuild)" "$SETUP_TIMEOUT" bash scripts/prebuild.sh

# The Linux guest the v86 test boots (Debian's i386 packages; cached after
# the first run). Made here, not within the test's time bound. Where it
# cannot be made the test skips, except under CI.
stage "guest image for the v86 test (scripts/guest_image.sh)" "$STAGE_TIMEOUT" bash -c \
  'dir=$(bash scripts/guest_image.sh) && cat "$dir/versions" ||
   { [ -n "${CI:-}" ] && exit 1; echo "no guest image: the v86 test will be skipped" >&2; }'

# Files are passed explicitly: how `node --test DIR` finds files differs
# between Node versions.
shopt -s globstar nullglob
js_tests=(tests/js/**/*.test.js)
interop_tests=(tests/interop/*.test.js)
shopt -u globstar nullglob
node_test_flags
js_test_flags

if [ ${#js_tests[@]} -gt 0 ]; then
  stage "JavaScript tests (${#js_tests[@]} files)" "$STAGE_TIMEOUT" node "${node_flags[@]}" "${js_flags[@]}" "${js_tests[@]}"
else
  missing "JavaScript tests" "no tests/js/**/*.test.js found"
fi

if [ ${#interop_tests[@]} -gt 0 ]; then
  stage "browser interop tests (Chromium, Firefox)" "$STAGE_TIMEOUT" node "${node_flags[@]}" "${interop_tests[@]}"
else
  missing "browser interop tests" "no tests/interop/*.test.js found"
fi

stage "package built from source (npm run build-from-source)" "$STAGE_TIMEOUT" bash tests/install/from_source.sh
stage "package installed in Debian 11, 12 and 13 roots without GnuTLS, and arm64 under emulation" "$STAGE_TIMEOUT" bash tests/install/in_roots.sh

# Each stage with its time and its share of the whole run.
total=$((SECONDS - run_started))
printf '\n==> summary (%s CPUs, %s s in all)\n' "$(nproc)" "$total"
for line in "${summary[@]}"; do
  IFS='|' read -r outcome took name <<<"$line"
  printf '  %s  %5s s  %3s %%  %s\n' "$outcome" "$took" "$(( total > 0 ? took * 100 / total : 0 ))" "$name"
done
if [ "$failures" -gt 0 ]; then
  echo "$failures stage(s) failed"
  exit 1
fi
echo "all stages passed"
