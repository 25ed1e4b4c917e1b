# Finds what a build from source needs from the system and, when something is
# missing, stops with one message that names every Debian package to install,
# instead of CMake's own errors, which name none.
#
#   tolvane_require_package(<what> <debian package> <found variable>)
#   tolvane_check_requirements()   fails once, listing all that were missing

set(_tolvane_missing_what "")
set(_tolvane_missing_packages "")

macro(tolvane_require_package what package found)
  if(NOT ${found})
    list(APPEND _tolvane_missing_what "${what} (${package})")
    list(APPEND _tolvane_missing_packages "${package}")
  endif()
endmacro()

function(tolvane_check_requirements)
  if(_tolvane_missing_packages)
    list(REMOVE_DUPLICATES _tolvane_missing_packages)
    list(JOIN _tolvane_missing_what ", " _what)
    list(JOIN _tolvane_missing_packages " " _packages)
    message(FATAL_ERROR
      "Missing what the build needs: ${_what}.\n"
      "Install it on Debian or Ubuntu with:\n"
      "  apt-get install ${_packages}\n"
      "then build again: `npm explore tolvane-link -- npm run build-from-source` in a project that uses the package, "
      "or `bash scripts/setup.sh` in a checkout (which installs these itself).")
  endif()
endfunction()
