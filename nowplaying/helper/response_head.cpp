// SPDX-License-Identifier: MIT
// In the helper: what makes a response head valid, and what its status line and headers say.

#include "response_head.h"

#include "exchange.h"
#include "text.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

// Protocol text is ASCII and its case rules are ASCII's, whatever the locale says: under a
// Turkish one std::tolower('I') is not 'i'.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// An unlisted code gives an empty phrase, which statusText turns into the number alone. The views
// point to string literals, so they stay valid for good.
std::string_view standardReasonPhrase(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

}  // namespace

// Only the text is folded, so the prefix must already be in lower case: a capital in it would
// never match.
bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix)
{
    if (text.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (asciiLower(text[i]) != lowerPrefix[i])
            return false;
    return true;
}

std::optional<std::string_view> headerValue(std::string_view line, std::string_view lowerName)
{
    // The size check comes first, as it makes the index of the colon valid. The colon must follow
    // the name directly, so "content-length" matches neither "Content-Length-X: 5" nor a name with
    // a space before its colon.
    if (line.size() <= lowerName.size() || line[lowerName.size()] != ':' || !startsWithIgnoringCase(line, lowerName))
        return std::nullopt;
    // The result is a view into the line, whose buffer must outlive it. A header with nothing
    // after the colon gives an empty value, which is not the same as nullopt.
    return trimmed(line.substr(lowerName.size() + 1));
}

// The length seen so far is kept in the exchange, so a second header line is compared with the
// first just as a second item in one list is. "5, 5" leaves 5 and no conflict; "5, 7" sets
// conflictingLengths and leaves 7. The flag is never cleared here.
void noteContentLength(Exchange& exchange, std::string_view value)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view item = trimmed(value.substr(0, comma));
        // Without a comma the rest becomes empty, which ends the loop; otherwise each round drops
        // at least the comma.
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
        // from_chars stops at the first character that is no digit and would read "12abc" as 12,
        // so the end is checked as well. A sign, an empty item or a number past 64 bits is skipped
        // too, and leaves the exchange as it was.
        if (item.empty() || error != std::errc() || end != item.data() + item.size())
            continue;
        // Compared before the assignment below, which would otherwise hide the difference.
        if (exchange.contentLength && *exchange.contentLength != length)
            exchange.conflictingLengths = true;
        exchange.contentLength = length;
    }
}

// Gives 0 when the line has no space or no number after it, so callers can't take 0 for a code the
// server sent.
int statusCode(std::string_view statusLine)
{
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos)
        return 0;
    const std::string_view rest = trimmed(statusLine.substr(space));
    int code = 0;
    // Parsing stops at the space after the digits: "404 Not Found" gives 404. The result needs no
    // check, because from_chars leaves code at 0 when it fails.
    std::from_chars(rest.data(), rest.data() + rest.size(), code);
    return code;
}

// Not every 3xx code counts: 300, 304 and 305 are answers in their own right here.
bool isRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string statusText(std::string_view statusLine)
{
    statusLine = trimmed(statusLine);
    const auto space = statusLine.find(' ');
    const std::string_view version = statusLine.substr(0, space);
    // A line of one word has no status to show.
    if (space == std::string_view::npos)
        return {};
    // Skips a run of several spaces before the code. substr throws if only spaces follow, so this
    // relies on the trim above having removed them from the end.
    const std::string_view status = statusLine.substr(statusLine.find_first_not_of(' ', space));
    // The version must match exactly. "HTTP/2 404" becomes "404 Not Found", and any phrase that
    // did come with it is replaced.
    if (version == "HTTP/2" || version == "HTTP/3") {
        const int code = statusCode(statusLine);
        const std::string_view phrase = standardReasonPhrase(code);
        // The space is added only before a phrase, so an unlisted code such as 299 gives "299"
        // with nothing trailing.
        return std::to_string(code) + (phrase.empty() ? "" : " ") + std::string(phrase);
    }
    // As the server sent it: the fatal line escapes what a terminal would act on, as it does
    // every other text it shows.
    return std::string(status);
}
