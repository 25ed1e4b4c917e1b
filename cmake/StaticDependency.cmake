# Builds a C library from its source tree at configure time, static and
# position-independent, and installs it into a folder of the project's cache
# named for everything that shapes its objects: the source tree (its version
# and Debian revision), the C compiler and its version, the flags and options.
# Build directories that agree on those (the plain build, the prebuilt
# binaries, a source install of the package) share one build of it instead of
# compiling it each; one that differs (ThreadSanitizer, clang for the ASan
# build and the fuzz harnesses) gets its own. A lock keeps two configures from building
# the same one at once.
#
#   tolvane_static_dependency(NAME SOURCE_DIR PREFIX_VAR BUILD_VAR
#                             [C_FLAGS flags] [OPTIONS -DX=Y ...]
#                             [PATCHES file.patch ...])
# sets PREFIX_VAR to the install prefix (include/, lib/) and BUILD_VAR to its
# build tree (for generated headers). PATCHES (-p1, in order) are applied to
# a copy of SOURCE_DIR beside the build, so the shared source tree stays as
# it was fetched; their contents are part of what the build is named for.

set(TOLVANE_DEPS_DIR "" CACHE PATH
  "Where the static dependencies are built (default: the project's cache folder, deps/)")

function(tolvane_static_dependency name source prefix_var build_var)
  cmake_parse_arguments(PARSE_ARGV 4 dep "" "C_FLAGS" "OPTIONS;PATCHES")
  set(root "${TOLVANE_DEPS_DIR}")
  if(NOT root)
    # The same folder scripts/fetch_sources.sh caches the sources in.
    if(DEFINED ENV{TOLVANE_CACHE_DIR} AND NOT "$ENV{TOLVANE_CACHE_DIR}" STREQUAL "")
      set(root "$ENV{TOLVANE_CACHE_DIR}/deps")
    elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
      set(root "$ENV{XDG_CACHE_HOME}/tolvane-link/deps")
    elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
      set(root "$ENV{HOME}/.cache/tolvane-link/deps")
    else()
      set(root "${CMAKE_BINARY_DIR}/_deps")
    endif()
  endif()

  set(patches "")
  foreach(patch_file IN LISTS dep_PATCHES)
    file(SHA256 "${patch_file}" patch_sum)
    string(APPEND patches "\n${patch_sum}")
  endforeach()
  set(identity "${source}\n${CMAKE_C_COMPILER} ${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}\n"
               "${dep_C_FLAGS}\n${dep_OPTIONS}\n${CMAKE_GENERATOR}${patches}")
  string(SHA256 key "${identity}")
  string(SUBSTRING "${key}" 0 16 key)
  set(dir "${root}/${name}-${key}")
  set(prefix "${dir}/install")
  set(build "${dir}/build")
  set(stamp "${dir}/.built-from")

  file(MAKE_DIRECTORY "${root}")
  file(LOCK "${dir}.lock" GUARD FUNCTION TIMEOUT 1800 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "Could not lock ${dir}.lock: ${locked}")
  endif()
  set(built "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" built)
  endif()
  if(built STREQUAL identity)
    message(STATUS "Using ${name} built in ${dir}")
  else()
    message(STATUS "Building ${name} from ${source} into ${dir}")
    string(TIMESTAMP started "%s")
    file(REMOVE_RECURSE "${dir}")
    set(tree "${source}")
    if(dep_PATCHES)
      find_program(TOLVANE_PATCH_PROGRAM patch REQUIRED)
      set(tree "${dir}/source")
      file(COPY "${source}/" DESTINATION "${tree}")
      foreach(patch_file IN LISTS dep_PATCHES)
        execute_process(
          COMMAND ${TOLVANE_PATCH_PROGRAM} -d ${tree} -p1 --batch --forward --quiet -i ${patch_file}
          RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
          message(FATAL_ERROR "Applying ${patch_file} to ${name} (${source}) failed")
        endif()
      endforeach()
    endif()
    # Optimised whatever our build type: sanitizer and debug builds of this
    # project need not slow down the library's own work.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${CMAKE_GENERATOR}
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${prefix} -DCMAKE_INSTALL_LIBDIR=lib
        -DCMAKE_POSITION_INDEPENDENT_CODE=ON
        "-DCMAKE_C_FLAGS=${dep_C_FLAGS}"
        ${dep_OPTIONS}
        -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DBUILD_TESTING=OFF
      OUTPUT_QUIET
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Configuring ${name} failed")
    endif()
    include(ProcessorCount)
    ProcessorCount(jobs)
    if(jobs EQUAL 0)
      set(jobs 2)
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} --build ${build} --target install -j ${jobs}
      OUTPUT_QUIET
      RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Building ${name} failed")
    endif()
    # Written last: a build that was cut short is never taken for a whole one.
    file(WRITE "${stamp}" "${identity}")
    string(TIMESTAMP ended "%s")
    math(EXPR took "${ended} - ${started}")
    message(STATUS "Built ${name} in ${took} s")
  endif()
  set(${prefix_var} "${prefix}" PARENT_SCOPE)
  set(${build_var} "${build}" PARENT_SCOPE)
endfunction()
