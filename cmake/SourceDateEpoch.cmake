# SPDX-License-Identifier: MIT
# CPack's project configuration: SOURCE_DATE_EPOCH, the time of every file and member of the
# package, from the environment or else from the last commit of a git checkout.

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    return()
endif()
if(CPACK_RP_GIT)
    execute_process(
        COMMAND "${CPACK_RP_GIT}" -C "${CPACK_RP_SOURCE_DIR}" log -1 --format=%ct
        OUTPUT_VARIABLE epoch
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE failed)
    if(NOT failed AND epoch MATCHES "^[0-9]+$")
        set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
        return()
    endif()
endif()
message(STATUS "No SOURCE_DATE_EPOCH and no git history: the package takes the current time")
