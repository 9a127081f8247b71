// SPDX-License-Identifier: MIT
// An rtld-audit library (LD_AUDIT) that notes which children the process has when it maps
// its first Qt library: whether the fetch helper was started before the toolkit loads.

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool noted = false;

// The log named by RP_LOAD_AUDIT_LOG gets two lines: the library's path, then the main
// thread's children as /proc lists them (empty when it has none).
void note(const char* library)
{
    const char* logName = std::getenv("RP_LOAD_AUDIT_LOG");
    if (!logName)
        return;
    char childrenFile[64];
    std::snprintf(childrenFile, sizeof childrenFile, "/proc/self/task/%d/children", int(getpid()));
    char children[256] = {};
    const int source = open(childrenFile, O_RDONLY | O_CLOEXEC);
    const ssize_t count = source < 0 ? -1 : read(source, children, sizeof children - 1);
    if (source >= 0)
        close(source);
    const int log = open(logName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        return;
    dprintf(log, "%s\n%s\n", library, count < 0 ? "unreadable" : children);
    close(log);
}

}  // namespace

extern "C" unsigned int la_version(unsigned int)
{
    return LAV_CURRENT;
}

// Called once an object is mapped, before it is relocated or any of its code runs.
extern "C" unsigned int la_objopen(link_map* map, Lmid_t, uintptr_t*)
{
    if (!noted && map->l_name && std::strstr(map->l_name, "/libQt6")) {
        noted = true;
        note(map->l_name);
    }
    return 0;
}
