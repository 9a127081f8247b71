// SPDX-License-Identifier: MIT
// In the helper: the one HTTPS request to the station, on libcurl: redirects, proxies, trust
// and bounds.

#include "nowplaying/helper_fetch.h"

#include "nowplaying/decode.h"
#include "nowplaying/fetch_ports.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#ifndef RP_VERSION
#error "RP_VERSION, the program's version, comes from the build"
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto stallLimit = 15s;  // to receive the next 15 bytes, head or body
constexpr curl_off_t stallBytes = 15;

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One request of the redirect chain, as seen by libcurl's callbacks. Its moments are those
// that libcurl 7.88 and 8 both show: the socket's own connected state, the CONNECT request and
// its answer's head, and the request going out once TLS is done.
struct Exchange {
    std::string address;
    std::string proxy;                             // host and port, when the address goes through one
    Clock::time_point fetchStarted;                // of the whole chain
    Clock::time_point started = Clock::now();      // of this request
    std::vector<curl_socket_t> sockets;            // TCP connections being made
    std::optional<Clock::time_point> connected;    // TCP is up
    std::optional<Clock::time_point> tunnelAsked;  // a CONNECT went to the proxy
    std::optional<Clock::time_point> tunnelUp;     // and the head of its 2xx answer has arrived
    std::string tunnelStatusLine;
    std::optional<Clock::time_point> sent;      // the request went out, TLS done
    std::optional<Clock::time_point> headDone;  // a final (non-1xx) head has arrived
    // The stall check counts the bytes since the last time stallBytes had arrived.
    Clock::time_point stallWindowStart;
    curl_off_t stallWindowBytes = 0;
    curl_off_t receivedBodyBytes = 0;  // as received, before gzip decoding
    std::string statusLine;
    // Of the latest head, interim ones included.
    std::string location;
    std::optional<std::uint64_t> contentLength;
    bool conflictingLengths = false;
    bool contentEncoded = false;
    std::string redirectTo;
    std::string body;
    std::string stopReason;  // why we stopped the transfer, when we did
};

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Protocol text is ASCII and its case rules are ASCII's, whatever the locale says: under a
// Turkish one std::tolower('I') is not 'i'.
char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix)
{
    if (text.size() < lowerPrefix.size())
        return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (asciiLower(text[i]) != lowerPrefix[i])
            return false;
    return true;
}

// The value of a header line, when the header has the name given in lower case.
std::optional<std::string_view> headerValue(std::string_view line, std::string_view lowerName)
{
    if (line.size() <= lowerName.size() || line[lowerName.size()] != ':' || !startsWithIgnoringCase(line, lowerName))
        return std::nullopt;
    return trimmed(line.substr(lowerName.size() + 1));
}

// Content-Length holds one decimal number, or a list of them (RFC 9112 section 6.3), which
// must then all be the same. Items that are no number are left to libcurl, which refuses a
// value made of nothing else.
void noteContentLength(Exchange& exchange, std::string_view value)
{
    while (!value.empty()) {
        const auto comma = value.find(',');
        const std::string_view item = trimmed(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        std::uint64_t length = 0;
        const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
        if (item.empty() || error != std::errc() || end != item.data() + item.size())
            continue;
        if (exchange.contentLength && *exchange.contentLength != length)
            exchange.conflictingLengths = true;
        exchange.contentLength = length;
    }
}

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

int statusCode(std::string_view statusLine)
{
    const auto space = statusLine.find(' ');
    if (space == std::string_view::npos)
        return 0;
    const std::string_view rest = trimmed(statusLine.substr(space));
    int code = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), code);
    return code;
}

bool isRedirect(int code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference)
{
    CurlUrl url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* resolved = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK)
        return std::nullopt;
    std::string result(resolved);
    curl_free(resolved);
    return result;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (!exchange.sent) {
        // Before the request, only the proxy answers: to CONNECT.
        if (line.starts_with("HTTP/"))
            exchange.tunnelStatusLine = trimmed(line);
        else if (const int code = statusCode(exchange.tunnelStatusLine); trimmed(line).empty() && code / 100 == 2)
            exchange.tunnelUp = Clock::now();
        return length;
    }
    exchange.stallWindowBytes += curl_off_t(length);
    if (exchange.headDone)
        return length;  // trailers
    if (line.starts_with("HTTP/")) {
        exchange.statusLine = trimmed(line);
        exchange.location.clear();
        exchange.contentLength.reset();
        exchange.conflictingLengths = exchange.contentEncoded = false;
        return length;
    }
    if (const auto value = headerValue(line, "location")) {
        exchange.location = *value;
        return length;
    }
    if (const auto value = headerValue(line, "content-length")) {
        noteContentLength(exchange, *value);
        return length;
    }
    if (headerValue(line, "content-encoding")) {
        exchange.contentEncoded = true;
        return length;
    }
    if (!trimmed(line).empty())
        return length;

    const int code = statusCode(exchange.statusLine);
    if (code >= 100 && code < 200)
        return length;  // interim answer; the real one follows
    if (isRedirect(code) && !exchange.location.empty()) {
        exchange.redirectTo = resolveReference(exchange.address, exchange.location).value_or("");
        if (exchange.redirectTo.empty())
            exchange.stopReason = "failed to resolve the redirect address";
        return 0;  // the next request follows it; this body is of no use
    }
    exchange.headDone = Clock::now();
    if (code != 200) {
        // Stopped here, before a single byte of the body is read.
        exchange.stopReason = "status code error: " + std::to_string(code) + " " + statusText(exchange.statusLine);
        return 0;
    }
    if (exchange.conflictingLengths) {
        // libcurl would use the last one; no one can tell where such a body ends.
        exchange.stopReason = "conflicting Content-Length values in the response";
        return 0;
    }
    return length;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context)
{
    auto& exchange = *static_cast<Exchange*>(context);
    const std::size_t length = size * count;
    if (exchange.body.size() + length > bodyCap) {
        exchange.stopReason = "response body larger than " + std::to_string(bodyCap) + " bytes";
        return 0;
    }
    exchange.body.append(data, length);
    return length;
}

int onRequestSent(void* context, char*, char*, int, int)
{
    auto& exchange = *static_cast<Exchange*>(context);
    exchange.sent = exchange.stallWindowStart = Clock::now();
    exchange.stallWindowBytes = 0;
    return CURL_PREREQFUNC_OK;
}

// libcurl names the peer only once the whole connection is made (libcurl 8), or once TCP is
// up (7.88); the sockets it is connecting tell the same on both.
int onSocketMade(void* context, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<Exchange*>(context)->sockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

// libcurl may close a connection's socket long after its request, in curl_easy_cleanup too.
int onSocketClosed(void* context, curl_socket_t socket)
{
    std::erase(static_cast<Exchange*>(context)->sockets, socket);
    return close(socket);
}

int onDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* context)
{
    auto& exchange = *static_cast<Exchange*>(context);
    if (type == CURLINFO_HEADER_OUT && !exchange.sent && std::string_view(data, size).starts_with("CONNECT ")) {
        exchange.tunnelAsked = Clock::now();
        if (!exchange.connected)
            exchange.connected = exchange.tunnelAsked;
    }
    return 0;
}

bool anyConnected(const std::vector<curl_socket_t>& sockets)
{
    for (const curl_socket_t socket : sockets) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
            return true;
    }
    return false;
}

std::string inSeconds(std::chrono::seconds bound)
{
    return std::to_string(bound.count()) + " seconds";
}

// Which of our bounds, if any, the transfer has overstepped by now.
std::string overstepped(Exchange& exchange, Clock::time_point now)
{
    if (now - exchange.fetchStarted > fetchTimeLimit)
        return "fetch took longer than " + inSeconds(fetchTimeLimit) + ", redirects included";
    if (!exchange.sent) {
        if (!exchange.connected && anyConnected(exchange.sockets))
            exchange.connected = now;
        // Through a proxy, the connection is made once the proxy has opened its tunnel.
        const bool tunnelled = exchange.tunnelAsked.has_value();
        if (!exchange.connected || (tunnelled && !exchange.tunnelUp)) {
            if (now - exchange.started <= connectLimit)
                return "";
            if (!exchange.connected)
                return "connection timed out after " + inSeconds(connectLimit);
            return "proxy " + exchange.proxy + " opened no tunnel within " + inSeconds(connectLimit);
        }
        const Clock::time_point handshakeStarted = tunnelled ? *exchange.tunnelUp : *exchange.connected;
        return now - handshakeStarted > handshakeLimit ? "TLS handshake timeout" : "";
    }
    if (exchange.stallWindowBytes >= stallBytes) {
        exchange.stallWindowStart = now;
        exchange.stallWindowBytes = 0;
    } else if (now - exchange.stallWindowStart > stallLimit) {
        return "transfer stalled: under 15 bytes in 15 seconds";
    }
    if (!exchange.headDone)
        return now - *exchange.sent > responseHeadLimit ? "timeout awaiting response headers" : "";
    return now - *exchange.headDone > bodyLimit ? "response body took longer than 60 seconds" : "";
}

// libcurl calls this at least once a second in every phase: the place to enforce our bounds.
int onProgress(void* context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t)
{
    auto& exchange = *static_cast<Exchange*>(context);
    exchange.stallWindowBytes += received - exchange.receivedBodyBytes;
    exchange.receivedBodyBytes = received;
    if (exchange.stopReason.empty())
        exchange.stopReason = overstepped(exchange, Clock::now());
    return exchange.stopReason.empty() ? 0 : 1;
}

// OpenSSL's hashed names: eight hex digits, a dot and a number, as openssl rehash and
// update-ca-certificates leave them.
bool isHashName(std::string_view name)
{
    const auto dot = name.find('.');
    if (dot != 8 || name.size() == 9)
        return false;
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, isHex) && std::all_of(name.begin() + 9, name.end(), isDigit);
}

bool isHashedDirectory(const char* path)
{
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error))
        if (isHashName(entry->path().filename().native()))
            return true;
    return false;
}

// Where the certificates to trust are: a bundle (empty for none) and a colon-separated list of
// hashed directories.
struct TrustPaths {
    std::string Bundle;
    std::string Directories;
};

// OpenSSL's convention, with the defaults the OpenSSL in use was built with: SSL_CERT_FILE
// names a bundle read instead of the default one, and SSL_CERT_DIR a list of hashed
// directories read instead of the default one. A hashed default directory holds the system's
// roots and is looked up lazily, where loading the default bundle costs ~35 ms; so the bundle
// is read only where the directory has no hashes (Fedora's /etc/pki/tls/cert.pem).
TrustPaths trustPaths()
{
    const char* bundle = std::getenv(X509_get_default_cert_file_env());
    const char* directories = std::getenv(X509_get_default_cert_dir_env());
    TrustPaths paths;
    paths.Directories = directories && *directories ? directories : X509_get_default_cert_dir();
    if (bundle && *bundle)
        paths.Bundle = bundle;
    else if (!isHashedDirectory(X509_get_default_cert_dir()) && access(X509_get_default_cert_file(), R_OK) == 0)
        paths.Bundle = X509_get_default_cert_file();
    return paths;
}

// The proxy's host and port as the user wrote them, without any credentials, for the fatal line.
std::string proxyName(const char* proxy)
{
    CurlUrl url(curl_url(), curl_url_cleanup);
    char* host = nullptr;
    if (!url
        || curl_url_set(url.get(), CURLUPART_URL, proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK
        || curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return "";
    std::string name(host);
    curl_free(host);
    char* port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK) {
        name += std::string(":") + port;
        curl_free(port);
    }
    return name;
}

std::string setUpFailure(CURLcode code)
{
    return std::string("HTTP client set-up failed: ") + curl_easy_strerror(code);
}

// Empty on success, else what went wrong.
std::string prepare(CURL* curl, Exchange& exchange, const TrustPaths& trust, const ProxyVariables& variables,
                    char* errorBuffer)
{
    const bool secure = startsWithIgnoringCase(exchange.address, "https:");
    const char* proxy = secure && !variables.Proxy.empty() ? variables.Proxy.c_str() : nullptr;
    const char* noProxy = variables.NoProxy.empty() ? nullptr : variables.NoProxy.c_str();
    if (proxy)
        exchange.proxy = proxyName(proxy);
    const char* bundle = trust.Bundle.empty() ? nullptr : trust.Bundle.c_str();
    const char* directories = trust.Directories.c_str();
    // Every option is checked; the first failure is the one reported.
    CURLcode failure = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (failure == CURLE_OK)
            failure = curl_easy_setopt(curl, option, value);
    };

    set(CURLOPT_URL, exchange.address.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_USERAGENT, "rp-nowplaying/" RP_VERSION);
    // An empty value keeps libcurl from reading proxy variables on its own.
    set(CURLOPT_PROXY, proxy ? proxy : "");
    set(CURLOPT_NOPROXY, noProxy ? noProxy : "");
    // The proxy's answer to CONNECT reaches onHeader, which sees the tunnel open.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, bundle);
    set(CURLOPT_CAPATH, directories);
    set(CURLOPT_PROXY_CAINFO, bundle);
    set(CURLOPT_PROXY_CAPATH, directories);
    // Our connect bound may stop a name lookup that the resolver would go on with for longer;
    // libcurl then leaves its resolver thread behind instead of waiting for it.
    set(CURLOPT_QUICK_EXIT, 1L);
    // libcurl's own bound on the connection, tunnel and TLS included, only backs up ours.
    set(CURLOPT_CONNECTTIMEOUT_MS, long{std::chrono::milliseconds(connectLimit + handshakeLimit + 5s).count()});
    set(CURLOPT_ERRORBUFFER, errorBuffer);
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, &exchange);
    set(CURLOPT_PREREQFUNCTION, onRequestSent);
    set(CURLOPT_PREREQDATA, &exchange);
    set(CURLOPT_SOCKOPTFUNCTION, onSocketMade);
    set(CURLOPT_SOCKOPTDATA, &exchange);
    set(CURLOPT_CLOSESOCKETFUNCTION, onSocketClosed);
    set(CURLOPT_CLOSESOCKETDATA, &exchange);
    // Verbose only so that onDebug sees the CONNECT request go out; it writes nothing.
    set(CURLOPT_DEBUGFUNCTION, onDebug);
    set(CURLOPT_DEBUGDATA, &exchange);
    set(CURLOPT_VERBOSE, 1L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, &exchange);
    set(CURLOPT_NOPROGRESS, 0L);
    return failure == CURLE_OK ? std::string() : setUpFailure(failure);
}

// libcurl 8.6 and later report a value over their limits as CURLE_TOO_LARGE; a program
// built with older headers may still meet it at run time.
#if LIBCURL_VERSION_NUM >= 0x080600
constexpr CURLcode tooLarge = CURLE_TOO_LARGE;
#else
constexpr auto tooLarge = CURLcode(100);
#endif

// One part of an address, as libcurl parses it.
std::optional<std::string> urlPart(const std::string& address, CURLUPart part)
{
    CurlUrl url(curl_url(), curl_url_cleanup);
    char* value = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK
        || curl_url_get(url.get(), part, &value, 0) != CURLUE_OK)
        return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// libcurl's words for a refused connection: "Failed to connect to HOST port N after T ms: ",
// then its own code's text, which 7.88 and 8 word differently; the system's reason says more.
std::optional<std::string> connectFailure(CURL* curl, std::string_view words)
{
    const auto after = words.find(" after ");
    long osError = 0;
    if (!words.starts_with("Failed to connect to ") || after == std::string_view::npos
        || curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) != CURLE_OK || osError == 0)
        return std::nullopt;
    return std::string(words.substr(0, after)) + ": " + std::strerror(int(osError));
}

// What libcurl's failure means, in the same words on libcurl 7.88 and 8, where its own words
// would blame the wrong thing or differ between them.
std::string libcurlCause(CURL* curl, const Exchange& exchange, CURLcode result, const char* errorBuffer)
{
    const std::string_view words = *errorBuffer ? errorBuffer : curl_easy_strerror(result);
    // libcurl collects each header line in a buffer of 100 KiB at most, and reports a longer
    // line as running out of memory (7.88) or as too large (8).
    if ((result == CURLE_OUT_OF_MEMORY || result == tooLarge) && exchange.sent && !exchange.headDone)
        return "response head too large";
    // Our body callback takes everything it does not stop for a reason of its own, so a write
    // that fails is the decoder's: it refuses so, without a word, bytes after the stream's end.
    if (result == CURLE_WRITE_ERROR && exchange.headDone && exchange.contentEncoded)
        return "data after the end of the compressed body";
    // Only a redirect leads elsewhere than https: its scheme, which we do not speak.
    if (result == CURLE_UNSUPPORTED_PROTOCOL)
        if (const auto scheme = urlPart(exchange.address, CURLUPART_SCHEME))
            return "unsupported protocol scheme \"" + *scheme + "\"";
    if (result == CURLE_COULDNT_CONNECT)
        if (auto failure = connectFailure(curl, words))
            return *failure;
    curl_off_t received = 0;
    if (result == CURLE_PARTIAL_FILE && exchange.headDone
        && curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK) {
        if (exchange.contentLength && !exchange.contentEncoded && std::uint64_t(received) < *exchange.contentLength)
            return "transfer closed with " + std::to_string(*exchange.contentLength - std::uint64_t(received))
                + " bytes remaining to read";
        return "transfer closed with outstanding read data remaining";
    }
    // A certificate for other names: libcurl 8 says "ipv4 address" or "ipv6 address" for an
    // address, where 7.88 says "host name".
    constexpr std::string_view otherNames = "SSL: no alternative certificate subject name matches target ";
    if (result == CURLE_PEER_FAILED_VERIFICATION && words.starts_with(otherNames))
        if (auto host = urlPart(exchange.address, CURLUPART_HOST)) {
            if (host->starts_with('[') && host->ends_with(']'))
                *host = host->substr(1, host->size() - 2);
            return std::string(otherNames) + "host name '" + *host + "'";
        }
    return std::string(words);
}

}  // namespace

std::string statusText(std::string_view statusLine)
{
    statusLine = trimmed(statusLine);
    const auto space = statusLine.find(' ');
    const std::string_view version = statusLine.substr(0, space);
    if (space == std::string_view::npos)
        return {};
    const std::string_view status = statusLine.substr(statusLine.find_first_not_of(' ', space));
    if (version == "HTTP/2" || version == "HTTP/3") {
        const int code = statusCode(statusLine);
        const std::string_view phrase = standardReasonPhrase(code);
        return std::to_string(code) + (phrase.empty() ? "" : " ") + std::string(phrase);
    }
    // The server's bytes must not reach the terminal as controls, C1 ones (UTF-8 C2 80 to
    // C2 9F) included: only printable ASCII and tab pass.
    std::string text(status);
    for (char& c : text)
        if (const auto byte = static_cast<unsigned char>(c); (byte < 0x20 || byte > 0x7E) && byte != '\t')
            c = '?';
    return text;
}

FetchResult fetchRecord(const std::string& address)
{
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return {{}, setUpFailure(code)};
    // libcurl keeps pointing at these from one request to the next and into curl_easy_cleanup,
    // which may close a socket through onSocketClosed: they outlive the handle.
    Exchange exchange;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return {{}, "HTTP client set-up failed"};

    const TrustPaths trust = trustPaths();
    const ProxyVariables proxy = proxyVariables();
    const auto fetchStarted = Clock::now();
    const std::string noResponse = "Get \"" + address + "\": ";
    std::string next = address;
    for (int request = 1;; ++request) {
        exchange = Exchange{};
        exchange.address = next;
        exchange.fetchStarted = fetchStarted;
        errorBuffer.fill('\0');
        if (std::string failure = prepare(curl.get(), exchange, trust, proxy, errorBuffer.data()); !failure.empty())
            return {{}, failure};
        const CURLcode result = curl_easy_perform(curl.get());

        if (!exchange.redirectTo.empty()) {
            if (request == maxRequests)
                return {{}, noResponse + "stopped after " + std::to_string(maxRequests) + " redirects"};
            if (std::string refusal = redirectRefusal(address, exchange.redirectTo, proxy); !refusal.empty())
                return {{}, noResponse + refusal};
            next = exchange.redirectTo;
            continue;
        }
        if (result != CURLE_OK || !exchange.headDone) {
            std::string cause = exchange.stopReason;
            if (cause.empty())
                cause = libcurlCause(curl.get(), exchange, result, errorBuffer.data());
            return {{}, exchange.headDone ? cause : noResponse + cause};
        }

        DecodeResult decoded = decodeRecord(exchange.body);
        if (!decoded.Error.empty())
            return {{}, "JSON decode error! " + decoded.Error};
        return {decoded.Value, {}};
    }
}
