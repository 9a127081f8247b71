# SPDX-License-Identifier: MIT
# CPack's post-build script: remakes each .deb with dpkg-deb from what CPack packed, so that
# neither its modes depend on the umask nor its installed size on the build's file system.
# dpkg-deb sorts the files, gives them to root and takes SOURCE_DATE_EPOCH for its times.

if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
if(NOT CPACK_RP_DPKG_DEB)
    message(FATAL_ERROR "dpkg-deb is needed to build the package reproducibly")
endif()

function(rp_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed ERROR_VARIABLE errors)
    if(failed)
        message(FATAL_ERROR "${ARGN} failed: ${errors}")
    endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "\\.deb$")
        continue()
    endif()
    get_filename_component(name "${deb}" NAME_WLE)
    set(root "${CPACK_TOPLEVEL_DIRECTORY}/${name}.root")
    file(REMOVE_RECURSE "${root}")
    rp_run("${CPACK_RP_DPKG_DEB}" --raw-extract "${deb}" "${root}")
    # As dh_fixperms leaves them: directories and executables rwxr-xr-x, other files rw-r--r--.
    rp_run(chmod -R u=rwX,go=rX "${root}")
    # CPack counts each directory at its size on the build's file system; count as dpkg-gencontrol
    # does: a file at its size in KiB, rounded up, anything else at 1 KiB.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
    set(kib 1)
    foreach(entry IN LISTS entries)
        if(entry MATCHES "^DEBIAN(/|$)")
            continue()
        elseif(IS_DIRECTORY "${root}/${entry}" OR IS_SYMLINK "${root}/${entry}")
            math(EXPR kib "${kib} + 1")
        else()
            file(SIZE "${root}/${entry}" bytes)
            math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
        endif()
    endforeach()
    file(READ "${root}/DEBIAN/control" control)
    string(REGEX REPLACE "(^|\n)Installed-Size: [0-9]+" "\\1Installed-Size: ${kib}" control "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
    # gzip as CPack's, as xz's output would depend on the number of threads it gets.
    rp_run("${CPACK_RP_DPKG_DEB}" --root-owner-group -Zgzip --build "${root}" "${deb}")
    file(REMOVE_RECURSE "${root}")
endforeach()
