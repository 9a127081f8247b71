#pragma once

#include "nowplaying/record.h"

#include <string>
#include <string_view>

inline constexpr const char* stationAddress = "https://api.radioparadise.com/api/now_playing";

// Fetches and decodes what is on air. Returns only on success: any failure is fatal.
Record readAPI(const std::string& address);

// The status text of a response head: the code, a space and the reason phrase as the
// server sent it. HTTP/2 and later carry no phrase, so the standard one stands in.
std::string statusText(std::string_view statusLine);
