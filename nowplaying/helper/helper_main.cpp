// SPDX-License-Identifier: MIT
// rp-nowplaying-fetch: asks the station what is on air and writes the answer (the record, or
// why there is none) to standard output, for the program that started it.

#include "answer.h"
#include "fetch_ports.h"
#include "helper_bounds.h"
#include "helper_fetch.h"
#include "sandbox.h"
#include "sandbox_seccomp.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

std::string failureAnswer(const std::string& failure)
{
    FetchResult result;
    result.Error = failure;
    return encodeAnswer(result);
}

void writeAnswer(const FetchResult& result)
{
    const std::string answer = encodeAnswer(result);
    for (std::size_t written = 0; written < answer.size();) {
        const ssize_t count = write(STDOUT_FILENO, answer.data() + written, answer.size() - written);
        if (count < 0 && errno != EINTR)
            _exit(1);  // the program is gone, or never listened
        if (count > 0)
            written += std::size_t(count);
    }
}

}  // namespace

int main()
{
    // libcurl's set-up loads OpenSSL and its configuration: done before the sandbox, as the
    // sandbox is entered before any other thread exists. fetchRecord's own call then only counts.
    FetchResult result;
    if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        result.Error = std::string("HTTP client set-up failed: ") + curl_easy_strerror(code);
    if (result.Error.empty())
        result.Error = enterSandbox(fetchPorts(stationAddress, proxyVariables()));
    if (result.Error.empty())
        result = fetchRecord(stationAddress, {STDOUT_FILENO, failureAnswer}, helperBounds());
    // A call the sandbox refused may be why the fetch failed: named, for the user to report,
    // unless the line names the setting at fault. (The C library asks a trust file that is a
    // device, such as /dev/null, whether it is a terminal, which the sandbox refuses.)
    if (const std::string refusal = sandboxRefusal();
        !result.Error.empty() && !refusal.empty() && !result.SettingAtFault)
        result.Error += "; " + refusal;
    writeAnswer(result);
    // A failure ends the process at once, as everywhere in the program.
    if (!result.Error.empty())
        _exit(1);
    return 0;
}
