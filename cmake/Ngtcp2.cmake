# ngtcp2 1.x, compiled from Debian's source package into this build tree at
# configure time (scripts/fetch_sources.sh provides the patched sources).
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

set(_ngtcp2_prefix ${CMAKE_BINARY_DIR}/_deps/ngtcp2)
set(_ngtcp2_build ${CMAKE_BINARY_DIR}/_deps/ngtcp2-build)
# Rebuilt only when the source tree (its version and Debian revision) or the
# sanitizer it is instrumented for changes.
set(_ngtcp2_identity "${_ngtcp2_source}")
set(_ngtcp2_instrument "")
if(TOLVANE_TSAN)
  list(JOIN TOLVANE_TSAN_FLAGS " " _ngtcp2_c_flags)
  string(APPEND _ngtcp2_identity " ${_ngtcp2_c_flags}")
  set(_ngtcp2_instrument "-DCMAKE_C_FLAGS=${_ngtcp2_c_flags}")
endif()
set(_ngtcp2_stamp ${_ngtcp2_prefix}/.built-from)
set(_ngtcp2_built "")
if(EXISTS ${_ngtcp2_stamp})
  file(READ ${_ngtcp2_stamp} _ngtcp2_built)
endif()

if(NOT _ngtcp2_built STREQUAL _ngtcp2_identity)
  message(STATUS "Building ngtcp2 from ${_ngtcp2_source}")
  file(REMOVE_RECURSE ${_ngtcp2_build} ${_ngtcp2_prefix})
  # Optimised whatever our build type: sanitizers and debug builds of this
  # project need not slow down the library's packet processing.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_ngtcp2_source} -B ${_ngtcp2_build} -G ${CMAKE_GENERATOR}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${_ngtcp2_prefix} -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      ${_ngtcp2_instrument}
      -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
      -DBUILD_TESTING=OFF
    OUTPUT_QUIET
    RESULT_VARIABLE _ngtcp2_result)
  if(NOT _ngtcp2_result EQUAL 0)
    message(FATAL_ERROR "Configuring ngtcp2 failed")
  endif()
  include(ProcessorCount)
  ProcessorCount(_ngtcp2_jobs)
  if(_ngtcp2_jobs EQUAL 0)
    set(_ngtcp2_jobs 2)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${_ngtcp2_build} --target install -j ${_ngtcp2_jobs}
    OUTPUT_QUIET
    RESULT_VARIABLE _ngtcp2_result)
  if(NOT _ngtcp2_result EQUAL 0)
    message(FATAL_ERROR "Building ngtcp2 failed")
  endif()
  file(WRITE ${_ngtcp2_stamp} "${_ngtcp2_identity}")
endif()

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
