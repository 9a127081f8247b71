// SPDX-License-Identifier: MIT
#pragma once

// The now-playing record, as the station's answer gives it.

#include <cstdint>
#include <string>

// What the station says is on air. A fresh record is all-empty.
struct Record {
    std::int64_t Time = 0;
    std::string Artist;
    std::string Title;
    std::string Album;
    std::string Year;
    std::string Cover;

    bool operator==(const Record&) const = default;
};
