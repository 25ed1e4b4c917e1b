# nghttp3, compiled from Debian's source package at configure time
# (scripts/fetch_sources.sh nghttp3 provides the patched sources;
# cmake/StaticDependency.cmake builds it once for every build directory that
# compiles it alike), for its QPACK coder only. Static and position-independent, so the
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

# The source path is mapped away so that the archive does not depend on
# where the cache lives.
set(_nghttp3_c_flags "-ffile-prefix-map=${_nghttp3_source}=nghttp3")
if(TOLVANE_TSAN)
  list(JOIN TOLVANE_TSAN_FLAGS " " _nghttp3_tsan_flags)
  string(APPEND _nghttp3_c_flags " ${_nghttp3_tsan_flags}")
endif()
tolvane_static_dependency(nghttp3 "${_nghttp3_source}" _nghttp3_prefix _nghttp3_build
  C_FLAGS "${_nghttp3_c_flags}"
  OPTIONS -DENABLE_LIB_ONLY=ON)

add_library(nghttp3::nghttp3 STATIC IMPORTED GLOBAL)
set_target_properties(nghttp3::nghttp3 PROPERTIES
  IMPORTED_LOCATION ${_nghttp3_prefix}/lib/libnghttp3.a
  INTERFACE_INCLUDE_DIRECTORIES ${_nghttp3_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
