#pragma once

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
