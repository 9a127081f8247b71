// SPDX-License-Identifier: MIT
#include "url.h"

CurlUrl parseUrl(const std::string& address, unsigned flags, const std::string& base)
{
    CurlUrl url(curl_url(), curl_url_cleanup);
    // The base is set first because libcurl resolves a later relative address against it: base
    // path /a/b with address c gives /a/c. The flags apply to the address alone.
    if (!url || (!base.empty() && curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), flags) != CURLUE_OK)
        return {nullptr, curl_url_cleanup};
    return url;
}

std::optional<std::string> urlPart(const CurlUrl& url, CURLUPart part, unsigned flags)
{
    char* value = nullptr;
    if (!url || curl_url_get(url.get(), part, &value, flags) != CURLUE_OK)
        return std::nullopt;
    // libcurl allocates the value for the caller, so it is copied before curl_free releases it.
    std::string text(value);
    curl_free(value);
    return text;
}
