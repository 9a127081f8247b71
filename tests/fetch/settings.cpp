// SPDX-License-Identifier: MIT
// What the fetch tests give a child and read back.

#include "tests/fetch/settings.h"

#include "tests/fetch/child.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <utility>

using namespace std::chrono_literals;

// Turns the tests' symbolic settings into what a child is given, and request logs into lists to
// compare. Trust choices become certificate variables, while placeholders in texts and proxy
// values become ports, which starts the servers behind them when they are first needed. The
// delaying proxy goes through sharedPort and keepServer, so it is reused and kept like the other
// servers.
std::string secondRootDirectory()
{
    return certificate("root2dir");
}

Environment trustEnv(Trust trust)
{
    const std::string testRootDirectory = certificate("cadir");
    switch (trust) {
    case Trust::TestRoot: return testRoot();
    case Trust::TestRootDirectory: return {{"SSL_CERT_DIR", testRootDirectory}};
    case Trust::TestRootRelativeFile:
        // Relative to the directory this process is in at the time of the call, so the path fits
        // only a child that starts in the same one.
        return {{"SSL_CERT_FILE", std::filesystem::relative(certificate("ca.pem")).string()}};
    case Trust::TestRootRelativeDirectory:
        return {{"SSL_CERT_DIR", std::filesystem::relative(testRootDirectory).string()}};
    case Trust::SecondRoot: return {{"SSL_CERT_FILE", certificate("root2.pem")}};
    case Trust::Nothing: return {};
    case Trust::UnrelatedDirectory: return {{"SSL_CERT_DIR", secondRootDirectory()}};
    // SSL_CERT_DIR takes a list separated by colons; this case and the next differ only in which
    // directory comes first.
    case Trust::UnrelatedThenTestRootDirs: return {{"SSL_CERT_DIR", secondRootDirectory() + ":" + testRootDirectory}};
    case Trust::TestRootThenUnrelatedDirs: return {{"SSL_CERT_DIR", testRootDirectory + ":" + secondRootDirectory()}};
    case Trust::SecondRootFileTestRootDir:
        return {{"SSL_CERT_FILE", certificate("root2.pem")}, {"SSL_CERT_DIR", testRootDirectory}};
    }
    return {};
}

std::string withPorts(std::string text, Server server)
{
    const std::pair<std::string, Server> names[] = {{"{port}", server},
                                                    {"{station}", Server::Station},
                                                    {"{plain}", Server::Plain},
                                                    {"{ipv6}", Server::Ipv6},
                                                    {"{other}", Server::OtherPort}};
    // With port 40123, ":{port}/ok" becomes ":40123/ok". port() is called only for a placeholder
    // that was found, so a text starts no server it doesn't mention. Searching from the beginning
    // again still ends, as digits never form a placeholder.
    for (const auto& [name, named] : names)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, name.size(), std::to_string(port(named)));
    return text;
}

Environment withProxies(const Environment& env)
{
    Environment filled = testRoot();
    // Each pair is a copy, so the caller's list keeps its placeholders. The whole value must
    // match; one with more text around the placeholder passes through unchanged.
    for (auto [name, value] : env) {
        if (value == "{proxy}")
            value = "http://127.0.0.1:" + std::to_string(proxyPort());
        else if (value == "{proxy by name}")
            value = "http://localhost:" + std::to_string(proxyPort());
        else if (value == "{closed}")
            value = "http://127.0.0.1:" + std::to_string(port(Server::Closed));
        filled.emplace_back(name, value);
    }
    return filled;
}

int delayingProxyPort(double seconds)
{
    // to_string writes six decimals, so 0.5 gives "proxy-delay-0.500000", and delays that agree to
    // that many places share one proxy.
    const std::string name = "proxy-delay-" + std::to_string(seconds);
    return sharedPort(name, [&] {
        const std::string dir = serverDirectory(name).string();
        const std::string route = "api.radioparadise.com:443=127.0.0.1:" + std::to_string(port(Server::Station));
        BackgroundProcess proxy =
            startProcess({.argv = {python, fixtures + "/connect_proxy.py", "--route", route, "--connect-delay",
                                   std::to_string(seconds), "--log", dir + "/proxy-requests.log"},
                          .stderrPath = dir + "/proxy.err"});
        const auto port = readReadyPort(proxy, 30s);
        if (!port)
            throw std::runtime_error("the delaying proxy did not start: " + readFile(dir + "/proxy.err"));
        // Handed over before the lambda returns, because the local process object ends there.
        keepServer(name, std::move(proxy));
        return *port;
    });
}

std::vector<std::vector<std::string>> loggedHeads(const std::string& log)
{
    std::vector<std::vector<std::string>> heads(1);
    for (const std::string& line : splitLines(readFile(log))) {
        if (line.empty())
            heads.emplace_back();
        else
            heads.back().push_back(line);
    }
    // A blank line closes a head and opens the next, so the last entry is either empty or a head
    // still without its blank line. Two finished heads make three entries, of which two remain.
    heads.pop_back();
    return heads;
}

std::vector<std::string> headerNames(const std::vector<std::string>& head)
{
    std::vector<std::string> names;
    // Starts at 1 to pass over the request line. Order, case and repeats are kept, and a line
    // without a colon is returned whole.
    for (std::size_t i = 1; i < head.size(); ++i)
        names.push_back(head[i].substr(0, head[i].find(':')));
    return names;
}
