#!/usr/bin/env bash
# Idempotent set-up on Debian 12: installs missing Debian packages, the npm
# packages, and builds the add-on, the relay and the tests. ngtcp2 and
# nghttp3 are compiled by the build itself from Debian's source packages
# (scripts/fetch_sources.sh, cached in ~/.cache/tolvane-link, where one build
# of each serves every build directory that compiles it alike). In a checkout
# the compiles go through ccache, cached there too. A build directory left
# broken by a failed or interrupted configure is started afresh. Each step
# prints the time it took.
#   scripts/setup.sh               everything
#   scripts/setup.sh --demo        only what the demo runs: the packages the
#                                  build needs, the add-on and the relay
#   scripts/setup.sh --build-only  only the build (npm run build-from-source)
#   scripts/setup.sh --sanitize    also the ASan+UBSan build (clang) of the C++
#                                  tests and the fuzz harnesses, in build-asan
#   scripts/setup.sh --tsan        also the ThreadSanitizer build of the C++ tests and the relay
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
demo=0
sanitize=0
tsan=0
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=1 ;;
    --demo) demo=1 ;;
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

setup_started=$SECONDS
# timed NAME COMMAND...: runs COMMAND and says how long it took.
timed() {
  local name=$1 started=$SECONDS rc=0; shift
  "$@" || rc=$?
  printf '[setup %5ss] %s: %s s%s\n' "$((SECONDS - setup_started))" "$name" "$((SECONDS - started))" \
    "$([ "$rc" -eq 0 ] || echo ", FAILED (exit $rc)")"
  return "$rc"
}

# In a checkout every build compiles through ccache (cmake/CompilerCache.cmake);
# an installed package's build does not.
if [ -d tests/cpp ] && [ "${TOLVANE_CCACHE:-1}" != 0 ]; then
  export TOLVANE_CCACHE=1
fi

# What building the add-on and the relay needs (all the demo needs).
build_packages=(
  build-essential cmake ninja-build pkg-config git patch xz-utils ccache
  libgnutls28-dev libasio-dev libspdlog-dev libfmt-dev
  # The NAT port's header; the relay loads libslirp.so.0 only with --nat.
  libslirp-dev
  nodejs npm
)
# What the tests need besides.
test_packages=(
  gnutls-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  clang
  chromium firefox-esr iproute2 util-linux procps
  mmdebstrap
  # The arm64 package run under emulation by the install test, and the
  # objdump that reads its binaries there.
  qemu-user-static binutils-aarch64-linux-gnu
  # The v86 guest: the BIOS v86 boots (its npm package ships none) and the
  # archiver scripts/guest_image.sh packs the initramfs with.
  seabios cpio
  # udhcpc, the DHCP client the relay's --dhcp is tested with (and ping
  # and httpd in the NAT port's guest).
  busybox
  # The name server of the NAT port's test "outside".
  dnsmasq-base
  # systemd-analyze, which checks the shipped unit and its TAP drop-in.
  systemd
)

# The sanitizers' and libFuzzer's runtime comes in a package named after the
# release's default clang (libclang-rt-14-dev on Debian 12, -19- on 13);
# older releases ship it inside clang itself, so nothing is added there.
clang_runtime_package() {
  local version
  version=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
  [ -n "$version" ] || return 0
  if apt-cache show "libclang-rt-$version-dev" >/dev/null 2>&1; then
    echo "libclang-rt-$version-dev"
  fi
}

install_debian_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js may come from elsewhere than Debian; then npm comes with it.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
  fi
  local wanted=()
  for p in "${missing[@]}"; do [ -n "$p" ] && wanted+=("$p"); done
  [ ${#wanted[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing Debian packages: ${wanted[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get install -y -q "${wanted[@]}" || {
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" apt-get install -y -q "${wanted[@]}"
  }
}

install_npm_packages() {
  if [ ! -f node_modules/.package-lock.json ] || [ package.json -nt node_modules/.package-lock.json ] ||
     { [ -f package-lock.json ] && [ package-lock.json -nt node_modules/.package-lock.json ]; }; then
    echo "Installing npm packages"
    npm install --ignore-scripts --no-audit --no-fund
  fi
}

# What a build from source needs before CMake can say more itself.
check_build_tools() {
  local missing=()
  command -v cmake >/dev/null || missing+=(cmake)
  command -v c++ >/dev/null || command -v g++ >/dev/null || missing+=(g++)
  command -v make >/dev/null || command -v ninja >/dev/null || missing+=(make)
  command -v pkg-config >/dev/null || missing+=(pkg-config)
  command -v xz >/dev/null || missing+=(xz-utils)
  command -v patch >/dev/null || missing+=(patch)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Building from source needs: ${missing[*]}. Install them on Debian or Ubuntu with:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# A directory a configure can go on from: one that finished generating for
# this source tree with this generator. Anything else (a configure that
# failed or was interrupted, a moved checkout, another generator) is
# removed, since CMake would otherwise fail on it for ever.
usable_build_dir() {
  local dir=$1 generator=$2 cache=$1/CMakeCache.txt
  [ -f "$cache" ] || return 1
  grep -qxF -e "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" -e "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd -P)" "$cache" || return 1
  grep -qxF "CMAKE_GENERATOR:INTERNAL=$generator" "$cache" || return 1
  case "$generator" in
    Ninja) [ -f "$dir/build.ninja" ] ;;
    *) [ -f "$dir/Makefile" ] ;;
  esac
}

# Shows the compile's progress. Under npm (which shows a script's output only
# when it fails) it goes to the terminal npm runs from as one updating line.
show_progress() {
  if [ "${TOLVANE_PROGRESS_TTY:-0}" = 1 ]; then
    local line
    while IFS= read -r line; do
      printf '%s\n' "$line"
      case "$line" in
        \[*/*\]*) printf '\rtolvane-link: compiling %s' "${line%%]*}]" >/dev/tty ;;
      esac
    done
    printf '\n' >/dev/tty
  else
    cat
  fi
}

# build DIR [CMAKE_ARGS...]: configures and builds DIR; only the targets in
# build_targets when it is set. build_cc and build_cxx, when set, are the
# compilers DIR must be made with: a directory made with others is started
# afresh, as CMake cannot change a build directory's compiler.
build_targets=()
build_cc=""
build_cxx=""
build() {
  local dir=$1; shift
  local generator="Unix Makefiles"
  command -v ninja >/dev/null && generator=Ninja
  if [ -e "$dir" ] && ! usable_build_dir "$dir" "$generator"; then
    echo "Starting $dir afresh (left from a configure that did not finish, or made elsewhere)"
    rm -rf "$dir"
  fi
  local compilers=()
  if [ -n "$build_cxx" ]; then
    compilers=(CC="$build_cc" CXX="$build_cxx")
    if [ -f "$dir/CMakeCache.txt" ] && ! grep -qxF "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$build_cxx")" "$dir/CMakeCache.txt"; then
      echo "Starting $dir afresh (made with another compiler than $build_cxx)"
      rm -rf "$dir"
    fi
  fi
  # Configured every time: cheap when nothing changed, and it takes up
  # changed options.
  if ! env "${compilers[@]}" cmake -S . -B "$dir" -G "$generator" "$@"; then
    # The next run must not start from this half-written cache.
    rm -f "$dir/CMakeCache.txt"
    return 1
  fi
  local targets=()
  [ ${#build_targets[@]} -gt 0 ] && targets=(--target "${build_targets[@]}")
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" 2>&1 | show_progress
}

if [ "$build_only" -eq 0 ]; then
  if [ "$demo" -eq 1 ]; then
    timed "Debian packages for the build" install_debian_packages "${build_packages[@]}"
  else
    mapfile -t clang_runtime < <(clang_runtime_package)
    timed "Debian packages" install_debian_packages "${build_packages[@]}" "${test_packages[@]}" "${clang_runtime[@]}"
  fi
  timed "npm packages" install_npm_packages
fi
check_build_tools
if [ "$build_only" -eq 1 ] && [ ! -d tests/cpp ]; then
  # Installed as a dependency: the add-on and the relay only.
  timed "build (add-on and relay)" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF
elif [ "$demo" -eq 1 ]; then
  # The same build directory as the tests', so their build takes these up;
  # a new one leaves the tests out until they are asked for.
  tests=()
  [ -f build/CMakeCache.txt ] || tests=(-DTOLVANE_BUILD_TESTS=OFF)
  build_targets=(tolvane_link tolvane_link_events tolvane-relay)
  timed "build (add-on and relay)" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}"
  build_targets=()
else
  timed "build" build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=ON
fi
if [ "$sanitize" -eq 1 ]; then
  # One clang build with AddressSanitizer and UndefinedBehaviorSanitizer for
  # both the C++ tests and the libFuzzer harnesses (scripts/fuzz.sh), so the
  # libraries are compiled once for the two. Unoptimised, with assertions, as
  # the tests want; the harnesses' smoke run needs no speed.
  build_cc=clang build_cxx=clang++
  timed "build-asan (ASan+UBSan, clang: C++ tests and fuzz harnesses)" \
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_BUILD_FUZZ=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_ADDON=OFF
  build_cc="" build_cxx=""
fi
if [ "$tsan" -eq 1 ]; then
  # Optimised as the shipped code is, so races are looked for in code as it runs.
  timed "build-tsan (ThreadSanitizer)" \
    build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_TSAN=ON -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_ADDON=OFF
fi
printf '[setup %5ss] done\n' "$((SECONDS - setup_started))"
