# nghttp3, compiled from Debian's source package into this build tree at
# configure time (scripts/fetch_sources.sh nghttp3 provides the patched
# sources), for its QPACK coder only. Static and position-independent, so the
# add-on and the relay carry it: a shared libnghttp3 exists in a different
# version on every Debian release, so linking one ties a binary to one
# release. Defines nghttp3::nghttp3.

set(TOLVANE_NGHTTP3_SOURCE_DIR "" CACHE PATH "nghttp3 source tree to build (default: from scripts/fetch_sources.sh)")

if(NOT TOLVANE_NGHTTP3_SOURCE_DIR)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch_sources.sh nghttp3
    OUTPUT_VARIABLE _nghttp3_source OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _nghttp3_fetch_result)
  if(NOT _nghttp3_fetch_result EQUAL 0 OR NOT EXISTS "${_nghttp3_source}/CMakeLists.txt")
    message(FATAL_ERROR "Could not provide the nghttp3 sources (scripts/fetch_sources.sh nghttp3 failed)")
  endif()
else()
  set(_nghttp3_source "${TOLVANE_NGHTTP3_SOURCE_DIR}")
endif()

set(_nghttp3_prefix ${CMAKE_BINARY_DIR}/_deps/nghttp3)
set(_nghttp3_build ${CMAKE_BINARY_DIR}/_deps/nghttp3-build)
# Rebuilt only when the source tree (its version and Debian revision), the
# compiler or the sanitizer it is instrumented for changes.
set(_nghttp3_identity "${_nghttp3_source} ${CMAKE_C_COMPILER}")
set(_nghttp3_c_flags "-ffile-prefix-map=${_nghttp3_source}=nghttp3")
if(TOLVANE_TSAN)
  list(JOIN TOLVANE_TSAN_FLAGS " " _nghttp3_tsan_flags)
  string(APPEND _nghttp3_identity " ${_nghttp3_tsan_flags}")
  string(APPEND _nghttp3_c_flags " ${_nghttp3_tsan_flags}")
endif()
set(_nghttp3_stamp ${_nghttp3_prefix}/.built-from)
set(_nghttp3_built "")
if(EXISTS ${_nghttp3_stamp})
  file(READ ${_nghttp3_stamp} _nghttp3_built)
endif()

if(NOT _nghttp3_built STREQUAL _nghttp3_identity)
  message(STATUS "Building nghttp3 from ${_nghttp3_source}")
  file(REMOVE_RECURSE ${_nghttp3_build} ${_nghttp3_prefix})
  # Optimised whatever our build type, like ngtcp2. The source path is mapped
  # away so that the archive does not depend on where the cache lives.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${_nghttp3_source} -B ${_nghttp3_build} -G ${CMAKE_GENERATOR}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${_nghttp3_prefix} -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON
      "-DCMAKE_C_FLAGS=${_nghttp3_c_flags}"
      -DENABLE_LIB_ONLY=ON -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON
      -DBUILD_TESTING=OFF
    OUTPUT_QUIET
    RESULT_VARIABLE _nghttp3_result)
  if(NOT _nghttp3_result EQUAL 0)
    message(FATAL_ERROR "Configuring nghttp3 failed")
  endif()
  include(ProcessorCount)
  ProcessorCount(_nghttp3_jobs)
  if(_nghttp3_jobs EQUAL 0)
    set(_nghttp3_jobs 2)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} --build ${_nghttp3_build} --target install -j ${_nghttp3_jobs}
    OUTPUT_QUIET
    RESULT_VARIABLE _nghttp3_result)
  if(NOT _nghttp3_result EQUAL 0)
    message(FATAL_ERROR "Building nghttp3 failed")
  endif()
  file(WRITE ${_nghttp3_stamp} "${_nghttp3_identity}")
endif()

add_library(nghttp3::nghttp3 STATIC IMPORTED GLOBAL)
set_target_properties(nghttp3::nghttp3 PROPERTIES
  IMPORTED_LOCATION ${_nghttp3_prefix}/lib/libnghttp3.a
  INTERFACE_INCLUDE_DIRECTORIES ${_nghttp3_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
