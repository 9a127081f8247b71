// SPDX-License-Identifier: MIT
#pragma once

// A descriptor of the test's own, closed with it.

#include <unistd.h>

#include <utility>

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int descriptor)
        : fd(descriptor)
    { }
    Descriptor(Descriptor&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    { }
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};
