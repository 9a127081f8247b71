// SPDX-License-Identifier: MIT
#pragma once

// In the helper: addresses as libcurl parses them, for the fetch's rules to agree with the
// fetch itself.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The address parsed with libcurl's flags, as a reference resolved against `base` where one
// is given; null where libcurl cannot parse either.
CurlUrl parseUrl(const std::string& address, unsigned flags, const std::string& base = "");

// One part of a parsed address; nothing where the address is null or lacks the part.
std::optional<std::string> urlPart(const CurlUrl& url, CURLUPart part, unsigned flags = 0);
