// SPDX-License-Identifier: MIT
// In the program: loads the window's part, which links the toolkit, by its full path.

#include "load_window.h"

#include "fatal.h"
#include "program_path.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

ShowWindow loadWindow()
{
    const std::filesystem::path library = besideProgram(RP_WINDOW_FROM_PROGRAM, "the window's library");

    // Every symbol bound now, so that a library that does not fit fails here with its reason.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fatal("cannot load the window's library: " + std::string(dlerror()));
    void* entry = dlsym(handle, "showWindow");
    if (!entry)
        fatal("cannot load the window's library: " + std::string(dlerror()));
    return reinterpret_cast<ShowWindow>(entry);
}
