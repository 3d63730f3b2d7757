cmake_minimum_required(VERSION 3.25)
# Mirrors the repository's python_service/ beside the built binaries (without its tests and
# byte-code), so a built tree finds the service script the way an installed one does.
# Usage: cmake -DSOURCE=<dir> -DDESTINATION=<dir> -P sync_python_service.cmake
if(NOT IS_DIRECTORY "${SOURCE}")
    # Nothing to ship yet; drop any stale copy rather than run an outdated script.
    file(REMOVE_RECURSE "${DESTINATION}")
    return()
endif()

file(GLOB_RECURSE candidates LIST_DIRECTORIES false RELATIVE "${SOURCE}" "${SOURCE}/*")
set(wanted "")
foreach(relative IN LISTS candidates)
    if(relative MATCHES "(^|/)(tests|__pycache__)/" OR relative MATCHES "\\.py[co]$")
        continue()
    endif()
    list(APPEND wanted "${relative}")
    get_filename_component(parent "${DESTINATION}/${relative}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY_FILE "${SOURCE}/${relative}" "${DESTINATION}/${relative}" ONLY_IF_DIFFERENT)
endforeach()

# Files removed from the repository must not linger in the copy.
if(IS_DIRECTORY "${DESTINATION}")
    file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${DESTINATION}" "${DESTINATION}/*")
    foreach(relative IN LISTS present)
        if(NOT relative IN_LIST wanted)
            file(REMOVE "${DESTINATION}/${relative}")
        endif()
    endforeach()
endif()
