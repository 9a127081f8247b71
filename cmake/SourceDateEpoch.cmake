# SPDX-License-Identifier: MIT
# CPack's project configuration: SOURCE_DATE_EPOCH, the time of every file and member of the
# package, from the environment, else from the last commit of a git checkout, else from the
# newest file of the source tree.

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

# A tarball: `git archive` gives every file the commit's time, so the newest file is the
# commit's too. What builds and tests write into the tree is left out: build/ and __pycache__/,
# as .gitignore has them, and any other build tree.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${CPACK_RP_SOURCE_DIR}" "${CPACK_RP_SOURCE_DIR}/*")
list(FILTER files EXCLUDE REGEX "^build/|(^|/)__pycache__/")
set(trees ${files})
list(FILTER trees INCLUDE REGEX "/CMakeCache\\.txt$")
list(TRANSFORM trees REPLACE "CMakeCache\\.txt$" "")
set(epoch 0)
foreach(file IN LISTS files)
    set(built FALSE)
    foreach(tree IN LISTS trees)
        string(FIND "${file}" "${tree}" at)
        if(at EQUAL 0)
            set(built TRUE)
            break()
        endif()
    endforeach()
    if(NOT built)
        file(TIMESTAMP "${CPACK_RP_SOURCE_DIR}/${file}" time "%s" UTC)
        if(time GREATER epoch)
            set(epoch ${time})
        endif()
    endif()
endforeach()
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
