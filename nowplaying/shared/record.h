// SPDX-License-Identifier: MIT
#pragma once

// The now-playing record, as the station's answer gives it.

#include <cstdint>
#include <string>
#include <string_view>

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

// The text fields with their JSON keys, in the order the helper's answer carries them.
// An alias, because clang-format 14 and 19 space a declarator `std::string Record::*name` differently.
using TextMember = std::string Record::*;

struct RecordText {
    std::string_view Key;
    TextMember Field;
};

inline constexpr RecordText recordTexts[] = {
    {"artist", &Record::Artist}, {"title", &Record::Title}, {"album", &Record::Album},
    {"year", &Record::Year},     {"cover", &Record::Cover},
};
