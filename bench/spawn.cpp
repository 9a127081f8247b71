// SPDX-License-Identifier: MIT
// Runs a program with its standard output into a file and prints its time from fork to exit
// and its peak RSS. Small itself, so that the peak is the program's: the kernel counts the
// forked copy's memory too, which from Python would be Python's.
//
//   spawn OUTPUT PROGRAM ARGS...
//
// Prints "wall_us N", "maxrss_kib N" and "status N".

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: spawn OUTPUT PROGRAM ARGS...\n");
        return 2;
    }
    const int output = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0) {
        std::perror(argv[1]);
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        if (dup2(output, STDOUT_FILENO) < 0)
            _exit(127);
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 2;
    }
    const auto wall = std::chrono::steady_clock::now() - started;
    std::printf("wall_us %lld\nmaxrss_kib %ld\nstatus %d\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()),
                usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
