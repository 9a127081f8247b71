// SPDX-License-Identifier: MIT
// In the program: loads the window's part, which links the toolkit, by its full path.

#include "ui/window.h"

#include "nowplaying/fatal.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

ShowWindow loadWindow()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        fatal("cannot find the window's library: /proc/self/exe: " + error.message());
    const std::filesystem::path library = (program.parent_path() / RP_WINDOW_FROM_PROGRAM).lexically_normal();

    // Every symbol bound now, so that a library that does not fit fails here with its reason.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fatal("cannot load the window's library: " + std::string(dlerror()));
    void* entry = dlsym(handle, "showWindow");
    if (!entry)
        fatal("cannot load the window's library: " + std::string(dlerror()));
    return reinterpret_cast<ShowWindow>(entry);
}
