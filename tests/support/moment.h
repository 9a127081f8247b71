// SPDX-License-Identifier: MIT
#pragma once

// A broken-down local time for the tables of the clock's and the fatal line's texts.

#include <ctime>

inline std::tm moment(int year, int month, int day, int hour, int minute, int second)
{
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}
