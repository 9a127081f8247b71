# SPDX-License-Identifier: MIT
# Run by `cmake --install`: writes the manual page into the install, naming the
# fetch helper and the window's library by their paths under that install's own prefix (the
# one given to --install, or /usr in the package), and compresses it as Debian wants, with no
# time stamp in gzip's header. Set before it runs: RP_MAN_SOURCE, RP_MAN_NAME, RP_MAN_GZIP,
# RP_MAN_LIBEXECDIR and RP_MAN_MANDIR (GNUInstallDirs' relative or absolute directories).

foreach(dir LIBEXECDIR MANDIR)
    if(IS_ABSOLUTE "${RP_MAN_${dir}}")
        set(full_${dir} "${RP_MAN_${dir}}")
    else()
        set(full_${dir} "${CMAKE_INSTALL_PREFIX}/${RP_MAN_${dir}}")
    endif()
endforeach()
set(RP_INSTALLED_LIBEXEC "${full_LIBEXECDIR}/${RP_MAN_NAME}")

set(page "${full_MANDIR}/man1/${RP_MAN_NAME}.1")
set(written "$ENV{DESTDIR}${page}")
message(STATUS "Installing: ${written}.gz")
get_filename_component(directory "${written}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
configure_file("${RP_MAN_SOURCE}" "${written}" @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND "${RP_MAN_GZIP}" -9nf "${written}" RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
    message(FATAL_ERROR "gzip ${written} failed: ${errors}")
endif()
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${page}.gz")
