#!/usr/bin/env bash
# Idempotent set-up on Debian 12: installs missing Debian packages, the npm
# packages, and builds the add-on, the relay and the tests. ngtcp2 is
# compiled by the build itself from Debian's source package
# (scripts/fetch_sources.sh, cached in ~/.cache/tolvane-link).
#   scripts/setup.sh               everything
#   scripts/setup.sh --build-only  only the build (npm's install hook)
#   scripts/setup.sh --sanitize    also the ASan+UBSan build of the C++ tests
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
sanitize=0
for arg in "$@"; do
  case "$arg" in
    --build-only) build_only=1 ;;
    --sanitize) sanitize=1 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git patch xz-utils
  libnghttp3-dev libgnutls28-dev gnutls-bin
  libasio-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  nodejs npm chromium firefox-esr iproute2 util-linux procps
)

install_debian_packages() {
  local missing=()
  for p in "${packages[@]}"; do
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

build() {
  local dir=$1; shift
  local generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" "${generator[@]}" "$@"
  fi
  cmake --build "$dir" -j "$(nproc)"
}

if [ "$build_only" -eq 0 ]; then
  install_debian_packages
  install_npm_packages
fi
if [ "$build_only" -eq 1 ] && [ ! -d tests/cpp ]; then
  # Installed as a dependency: the add-on and the relay only.
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF
else
  build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [ "$sanitize" -eq 1 ]; then
  build build-asan -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_ADDON=OFF
fi
