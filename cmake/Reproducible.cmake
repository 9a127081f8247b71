# SPDX-License-Identifier: MIT
# Reproducible builds: the same source gives the same executables and the same .deb, byte for
# byte, whatever the directory, the time and the umask of the build.

# No absolute path of the source or the build tree in the objects, whether in the debug
# information (and so the build id, which hashes it) or through __FILE__. GCC and Clang apply
# the last map that matches, so the build tree's wins where it lies inside the source tree.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")

# CPack honours SOURCE_DATE_EPOCH for every time in the .deb; this sets it, at cpack time, from
# the last commit, or outside a checkout the newest source file, unless the packager has set it.
find_package(Git QUIET)
set(CPACK_RP_GIT "${GIT_EXECUTABLE}")
set(CPACK_RP_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/SourceDateEpoch.cmake")

# CPack takes the modes of its staged directories and of the .deb's ar members from the umask;
# dpkg-deb remakes the .deb from CPack's, with modes of its own.
find_program(RP_DPKG_DEB dpkg-deb)
set(CPACK_RP_DPKG_DEB "${RP_DPKG_DEB}")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/RebuildDeb.cmake")
