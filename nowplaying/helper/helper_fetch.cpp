// SPDX-License-Identifier: MIT
// In the helper: the HTTPS exchange with the station on libcurl, its redirects and its failures' words.

#include "helper_fetch.h"

#include "bounds.h"
#include "decode.h"
#include "exchange.h"
#include "fetch_ports.h"
#include "name_lookup.h"
#include "response_head.h"
#include "text.h"
#include "trust_paths.h"
#include "url.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#ifndef RP_VERSION
#error "RP_VERSION, the program's version, comes from the build"
#endif

using namespace std::chrono_literals;

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::optional<std::string> resolveReference(const std::string& base, const std::string& reference)
{
    return urlPart(parseUrl(reference, CURLU_NON_SUPPORT_SCHEME, base), CURLUPART_URL);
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

// The proxy's host and port, without any credentials, for the fatal line; the port libcurl
// takes where the user wrote none: 443 for an HTTPS proxy, else 1080.
void nameProxy(Exchange& exchange, const char* proxy)
{
    const CurlUrl url = parseUrl(proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    const auto host = urlPart(url, CURLUPART_HOST);
    if (!host)
        return;
    std::string name = *host;
    const std::string port =
        urlPart(url, CURLUPART_PORT).value_or(urlPart(url, CURLUPART_SCHEME) == "https" ? "443" : "1080");
    exchange.proxy = name + ":" + port;
    // libcurl's words name an IPv6 address without its brackets.
    if (name.starts_with('[') && name.ends_with(']'))
        name = name.substr(1, name.size() - 2);
    exchange.proxyInWords = name + " port " + port;
}

// The schemes libcurl takes for a proxy.
constexpr std::string_view proxySchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

// What is wrong with the proxy's URL before it is used, in the program's own words, or empty:
// libcurl's words for such a URL quote it whole, with any login in it.
std::string proxyUrlFault(const ProxyVariables& variables)
{
    const std::string named = "proxy from " + variables.ProxyFrom + ": ";
    const CurlUrl url = parseUrl(variables.Proxy, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
    const auto host = urlPart(url, CURLUPART_HOST);
    if (!host || host->empty())
        return named + "cannot be parsed as a URL";
    // The parsed scheme holds only a scheme's characters, never a login.
    const std::string scheme = urlPart(url, CURLUPART_SCHEME).value_or("");
    if (std::ranges::find(proxySchemes, scheme) == std::end(proxySchemes))
        return named + "the scheme " + scheme + " is not supported";
    return {};
}

// The proxy's login, as the variable holds it: what comes before its last "@", after any scheme.
std::string proxyLogin(const std::string& proxy)
{
    const auto at = proxy.rfind('@');
    if (at == std::string::npos)
        return {};
    const auto scheme = proxy.find("://");
    const std::size_t from = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    return proxy.substr(from, at - from);
}

// The cause with a proxy's URL that holds a login, and the login, left out wherever libcurl's
// words quote them.
std::string withoutProxyLogin(std::string cause, const ProxyVariables& variables)
{
    const std::string login = proxyLogin(variables.Proxy);
    if (login.empty())
        return cause;
    const auto replaceAll = [&](const std::string& secret, std::string_view by) {
        for (auto at = cause.find(secret); at != std::string::npos; at = cause.find(secret, at + by.size()))
            cause.replace(at, secret.size(), by);
    };
    replaceAll(variables.Proxy, "(the proxy's URL)");
    replaceAll(login, "(login)");
    return cause;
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
    if (proxy) {
        nameProxy(exchange, proxy);
        exchange.proxyFrom = variables.ProxyFrom;
        exchange.everyRequestProxied = !noProxy;
    }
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
    // Names are looked up before libcurl asks (name_lookup.h); should it ever start its
    // resolver thread after all, it leaves it behind rather than wait for it.
    set(CURLOPT_QUICK_EXIT, 1L);
    // libcurl's own bound on the connection, tunnel and TLS included, only backs up ours.
    set(CURLOPT_CONNECTTIMEOUT_MS,
        long{std::chrono::milliseconds(exchange.bounds.Connect + exchange.bounds.Handshake + 5s).count()});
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
std::optional<std::string> addressPart(const std::string& address, CURLUPart part)
{
    return urlPart(parseUrl(address, CURLU_NON_SUPPORT_SCHEME), part);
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
std::string libcurlCause(CURL* curl, const Exchange& exchange, const TrustPaths& trust, CURLcode result,
                         const char* errorBuffer)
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
        if (const auto scheme = addressPart(exchange.address, CURLUPART_SCHEME))
            return "unsupported protocol scheme \"" + *scheme + "\"";
    // Through a proxy, the one connection libcurl makes is the proxy's, unless NO_PROXY named
    // the host; its words tell which.
    const std::string viaProxy = "proxy " + exchange.proxy + " from " + exchange.proxyFrom + ": ";
    long osError = 0;
    if (result == CURLE_COULDNT_CONNECT && !exchange.proxyInWords.empty()
        && words.starts_with("Failed to connect to " + exchange.proxyInWords + " after ")
        && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
        return viaProxy + std::strerror(int(osError));
    // Names are looked up before libcurl asks: it gives this code for a URL it cannot use,
    // in words that quote the URL whole.
    if (result == CURLE_COULDNT_RESOLVE_PROXY && !exchange.proxy.empty())
        return viaProxy + "libcurl cannot use this proxy's URL";
    if (result == CURLE_COULDNT_CONNECT)
        if (auto failure = connectFailure(curl, words))
            return *failure;
    // A trust the user named is named with its variable.
    if (result == CURLE_SSL_CACERT_BADFILE && trust.BundleNamed && words.starts_with("error setting certificate file"))
        return "SSL_CERT_FILE=" + trust.Bundle + ": " + std::string(words);
    if (result == CURLE_SSL_CACERT_BADFILE && trust.DirectoriesNamed
        && words.starts_with("error setting certificate path"))
        return "SSL_CERT_DIR=" + trust.Directories + ": " + std::string(words);
    // OpenSSL reads a directory only as it looks for a certificate, and says nothing of one it
    // cannot read: with no root found, a directory that cannot serve is the likely cause.
    if (result == CURLE_PEER_FAILED_VERIFICATION && !trust.DirectoryFault.empty()
        && words.starts_with("SSL certificate problem: "))
        return "SSL_CERT_DIR=" + trust.Directories + ": " + trust.DirectoryFault + "; " + std::string(words);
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
        if (auto host = addressPart(exchange.address, CURLUPART_HOST)) {
            if (host->starts_with('[') && host->ends_with(']'))
                *host = host->substr(1, host->size() - 2);
            return std::string(otherNames) + "host name '" + *host + "'";
        }
    return std::string(words);
}

// Whether the cause starts by naming a trust the user set, which is then what failed.
bool namesTrust(std::string_view cause, const TrustPaths& trust)
{
    return (trust.BundleNamed && cause.starts_with("SSL_CERT_FILE=" + trust.Bundle + ": "))
        || (trust.DirectoriesNamed && cause.starts_with("SSL_CERT_DIR=" + trust.Directories + ": "));
}

}  // namespace

FetchResult fetchRecord(const std::string& address, const LookupOverrun& overrun, const FetchBounds& bounds)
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
    if (!proxy.Proxy.empty() && startsWithIgnoringCase(address, "https:"))
        if (const std::string fault = proxyUrlFault(proxy); !fault.empty())
            return {{}, noResponse + fault, true};
    std::string next = address;
    // libcurl reads the list at each request; the last one given stays in use until the handle ends.
    CurlList resolved(nullptr, curl_slist_free_all);
    for (int request = 1;; ++request) {
        exchange = Exchange{};
        exchange.address = next;
        exchange.fetchStarted = fetchStarted;
        exchange.bounds = bounds;
        errorBuffer.fill('\0');
        if (std::string failure = prepare(curl.get(), exchange, trust, proxy, errorBuffer.data()); !failure.empty())
            return {{}, failure};

        // The lookup is part of the connection's time, as it was libcurl's: the words for the
        // bound that ends it are those overstepped() gives just past that bound.
        const auto now = Clock::now();
        const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min<Clock::duration>(bounds.Connect, bounds.Fetch - (now - fetchStarted)));
        Exchange atTheBound = exchange;
        const std::string boundFailure = noResponse + overstepped(atTheBound, now + bound + 1ms);
        LookedUp looked = lookUpNames(namesToLookUp(next, proxy), bound, boundFailure, overrun);
        if (!looked.Failure.empty()) {
            // A proxy's name not found is the proxy's fault, named with its variable as libcurl's
            // own failures to reach it are.
            const bool proxyNotFound =
                !exchange.proxy.empty() && looked.Failure.starts_with("Could not resolve proxy: ");
            const std::string named =
                proxyNotFound ? "proxy " + exchange.proxy + " from " + exchange.proxyFrom + ": " : "";
            return {{}, noResponse + named + looked.Failure};
        }
        CurlList entries(nullptr, curl_slist_free_all);
        for (const std::string& entry : looked.Entries) {
            curl_slist* longer = curl_slist_append(entries.get(), entry.c_str());
            if (!longer)
                return {{}, "HTTP client set-up failed"};
            static_cast<void>(entries.release());
            entries.reset(longer);
        }
        if (const CURLcode code = curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, entries.get()); code != CURLE_OK)
            return {{}, setUpFailure(code)};
        resolved = std::move(entries);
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
                cause = withoutProxyLogin(libcurlCause(curl.get(), exchange, trust, result, errorBuffer.data()), proxy);
            return {{}, exchange.headDone ? cause : noResponse + cause, namesTrust(cause, trust)};
        }

        DecodeResult decoded = decodeRecord(exchange.body);
        if (!decoded.Error.empty())
            return {{}, "JSON decode error! " + decoded.Error};
        return {decoded.Value, {}};
    }
}
