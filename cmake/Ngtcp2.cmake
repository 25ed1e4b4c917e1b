# ngtcp2 1.x, compiled from Debian's source package at configure time
# (scripts/fetch_sources.sh provides the patched sources;
# cmake/StaticDependency.cmake builds it once for every build directory
# that compiles it alike).
# Static and position-independent, so the add-on and the relay carry it and
# need no ngtcp2 on the machine they run on. Defines ngtcp2::ngtcp2 and
# ngtcp2::crypto_gnutls.
#
# The transport reads a few of the connection's timers, its largest
# received packet number and the largest one the peer acknowledged, which
# 1.11 keeps internal: the patches in
# cmake/ngtcp2-*.patch export them, and are written for exactly the Debian
# revision below. Debian's next fix of the same release is built with a
# warning (the patches must still apply); any other version is refused until
# the patches have been checked against it and the pin moved, together with
# the one in scripts/fetch_sources.sh.
set(TOLVANE_NGTCP2_DEBIAN_VERSION "1.11.0-1+deb13u1")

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

set(_ngtcp2_changelog "${_ngtcp2_source}/.debian/debian/changelog")
set(_ngtcp2_revision "")
if(EXISTS "${_ngtcp2_changelog}")
  file(STRINGS "${_ngtcp2_changelog}" _ngtcp2_revision LIMIT_COUNT 1 REGEX "^ngtcp2 \\(")
  string(REGEX REPLACE "^ngtcp2 \\(([^)]*)\\).*" "\\1" _ngtcp2_revision "${_ngtcp2_revision}")
endif()
if(NOT _ngtcp2_revision STREQUAL TOLVANE_NGTCP2_DEBIAN_VERSION)
  if(_ngtcp2_revision STREQUAL "")
    set(_ngtcp2_revision "none: no .debian/debian/changelog")
  endif()
  string(REGEX REPLACE "-.*" "" _ngtcp2_pinned_upstream "${TOLVANE_NGTCP2_DEBIAN_VERSION}")
  if(_ngtcp2_revision MATCHES "^${_ngtcp2_pinned_upstream}-")
    # Debian's next fix of the same release, taken when the pinned one is no
    # longer served: built only if the patches apply, and said loudly.
    message(WARNING "ngtcp2 in ${_ngtcp2_source} is Debian's ${_ngtcp2_revision}, "
      "but cmake/ngtcp2-*.patch was checked against ${TOLVANE_NGTCP2_DEBIAN_VERSION}: "
      "check the patches against it and move both pins (cmake/Ngtcp2.cmake, scripts/fetch_sources.sh)")
  else()
    message(FATAL_ERROR "ngtcp2 in ${_ngtcp2_source} is Debian's ${_ngtcp2_revision}, "
      "but cmake/ngtcp2-*.patch is written for ${TOLVANE_NGTCP2_DEBIAN_VERSION}: "
      "check the patches against it and move both pins (cmake/Ngtcp2.cmake, scripts/fetch_sources.sh)")
  endif()
endif()
file(GLOB _ngtcp2_patches ${PROJECT_SOURCE_DIR}/cmake/ngtcp2-*.patch)
list(SORT _ngtcp2_patches)

# Instrumented too under ThreadSanitizer, so races through its state show.
set(_ngtcp2_c_flags "")
if(TOLVANE_TSAN)
  list(JOIN TOLVANE_TSAN_FLAGS " " _ngtcp2_c_flags)
endif()
tolvane_static_dependency(ngtcp2 "${_ngtcp2_source}" _ngtcp2_prefix _ngtcp2_build
  C_FLAGS "${_ngtcp2_c_flags}"
  OPTIONS -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF
  PATCHES ${_ngtcp2_patches})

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
