# Cross-compiling for linux-arm64 with Debian's aarch64-linux-gnu compilers
# (scripts/prebuild_root.sh, TOLVANE_PREBUILD_ARCH=arm64). Headers and
# libraries of the target come from its multiarch folders; the header-only
# packages are architecture-independent and found where they are.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE pkg-config)
