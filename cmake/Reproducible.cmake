# SPDX-License-Identifier: MIT
# Reproducible builds: the same source gives the same executables, byte for byte, whatever the
# directory of the source and of the build.

# No absolute path of the source or the build tree in the objects, whether in the debug
# information (and so the build id, which hashes it) or through __FILE__. GCC and Clang apply
# the last map that matches, so the build tree's wins where it lies inside the source tree.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=." "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
