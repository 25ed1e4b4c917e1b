# Compiles through ccache when asked (TOLVANE_CCACHE=ON, or the TOLVANE_CCACHE
# environment variable set to 1, as scripts/setup.sh and scripts/test.sh do in
# a checkout), with its cache in the project's cache folder. Paths under the
# source tree are hashed relative to the build directory and the working
# directory not at all, so another clone of the same commit, or the packed
# package built from source elsewhere, compiles from the cache. An installed
# package's build does not use it unless asked.

set(_tolvane_ccache_default OFF)
if("$ENV{TOLVANE_CCACHE}" STREQUAL "1")
  set(_tolvane_ccache_default ON)
endif()
option(TOLVANE_CCACHE "Compile through ccache, cached in the project's cache folder" ${_tolvane_ccache_default})

if(TOLVANE_CCACHE)
  find_program(TOLVANE_CCACHE_PROGRAM ccache)
  if(NOT TOLVANE_CCACHE_PROGRAM)
    message(STATUS "ccache not found: compiling without a compiler cache")
  else()
    if(NOT "$ENV{TOLVANE_CACHE_DIR}" STREQUAL "")
      set(_tolvane_ccache_dir "$ENV{TOLVANE_CACHE_DIR}/ccache")
    elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(_tolvane_ccache_dir "$ENV{XDG_CACHE_HOME}/tolvane-link/ccache")
    else()
      set(_tolvane_ccache_dir "$ENV{HOME}/.cache/tolvane-link/ccache")
    endif()
    # Enough for every build configuration CI makes, a few times over.
    set(_tolvane_ccache env CCACHE_DIR=${_tolvane_ccache_dir} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=4G ${TOLVANE_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_tolvane_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_tolvane_ccache})
    message(STATUS "Compiling through ccache, cached in ${_tolvane_ccache_dir}")
  endif()
endif()
