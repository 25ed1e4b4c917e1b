# ngtcp2 1.x, compiled from Debian's source package at configure time
# (scripts/fetch_sources.sh provides the patched sources;
# cmake/StaticDependency.cmake builds it once for every build directory
# that compiles it alike).
# Static and position-independent, so the add-on and the relay carry it and
# need no ngtcp2 on the machine they run on. Defines ngtcp2::ngtcp2 and
# ngtcp2::crypto_gnutls.

set(TOLVANE_NGTCP2_SOURCE_DIR "" CACHE PATH "ngtcp2 source tree to build (default: from scripts/fetch_sources.sh)")

if(NOT TOLVANE_NGTCP2_SOURCE_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch_sources.sh
    OUTPUT_VARIABLE _ngtcp2_source OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _ngtcp2_fetch_result)
  if(NOT _ngtcp2_fetch_result EQUAL 0 OR NOT EXISTS "${_ngtcp2_source}/CMakeLists.txt")
    message(FATAL_ERROR "Could not provide the ngtcp2 sources (scripts/fetch_sources.sh failed)")
  endif()
else()
  set(_ngtcp2_source "${TOLVANE_NGTCP2_SOURCE_DIR}")
endif()

# Instrumented too under ThreadSanitizer, so races through its state show.
set(_ngtcp2_c_flags "")
if(TOLVANE_TSAN)
  list(JOIN TOLVANE_TSAN_FLAGS " " _ngtcp2_c_flags)
endif()
tolvane_static_dependency(ngtcp2 "${_ngtcp2_source}" _ngtcp2_prefix _ngtcp2_build
  C_FLAGS "${_ngtcp2_c_flags}"
  OPTIONS -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF)

add_library(ngtcp2::ngtcp2 STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2::ngtcp2 PROPERTIES
  IMPORTED_LOCATION ${_ngtcp2_prefix}/lib/libngtcp2.a
  INTERFACE_INCLUDE_DIRECTORIES ${_ngtcp2_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
add_library(ngtcp2::crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2::crypto_gnutls PROPERTIES
  IMPORTED_LOCATION ${_ngtcp2_prefix}/lib/libngtcp2_crypto_gnutls.a
  INTERFACE_INCLUDE_DIRECTORIES ${_ngtcp2_prefix}/include
  INTERFACE_LINK_LIBRARIES "ngtcp2::ngtcp2;PkgConfig::GNUTLS")

# The internal headers of the same tree and its generated config.h, for the
# one source file of the transport that reaches past ngtcp2's public API.
set(TOLVANE_NGTCP2_INTERNAL_INCLUDES ${_ngtcp2_source}/lib ${_ngtcp2_build} CACHE INTERNAL "")
