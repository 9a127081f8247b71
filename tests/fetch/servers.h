// SPDX-License-Identifier: MIT
#pragma once

// The fetch tests' stand-in servers on loopback: the test session's stations and proxy, and
// nginx. A "threadsafe" death test runs the test again from its start in a fresh process; the
// first process makes the scratch directory and starts the servers, and hands them down
// through the environment, so that the child talks to the same servers and writes where the
// parent reads.

#include "record.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

inline const std::string fixtures = RP_FIXTURES;
inline const std::string python = RP_PYTHON;
inline const std::string nginx = RP_NGINX;
inline const std::string locales = RP_LOCALES;
inline const std::string version = RP_VERSION;

inline constexpr std::size_t cap = 4 * 1024 * 1024;

// What station.py serves at /ok.
inline const Record okRecord{1734712345,  "Bonobo", "Kerala",
                             "Migration", "2017",   "https://img.radioparadise.com/covers/l/B01N5P6WCT.jpg"};

// What the stand-ins serve at /api/now_playing, from a file: keys in any case, extra members.
inline const std::string answerJson =
    R"json({"Time": 1734712400, "ARTIST": "Sigur Rós", "Title": "Hoppípolla\n(live)",
 "album": "Takk…", "year": "2005", "cover": "https://img.radioparadise.com/covers/l/B000BDJ1UU.jpg",
 "song_id": 7, "extra": {"nested": [1, 2.5, {"title": "not this one"}]}})json";
inline const Record answerRecord{1734712400, "Sigur Rós", "Hoppípolla\n(live)",
                                 "Takk…",    "2005",      "https://img.radioparadise.com/covers/l/B000BDJ1UU.jpg"};

// One of make-certs.sh's files, made once per build.
std::string certificate(const std::string& name);

// Each stand-in's own folder for its logs, since their file names are fixed; the death-test
// child, which starts none, finds the logs where session.h says they are. Made on first use:
// a test may empty a log before its server has started.
std::filesystem::path serverDirectory(const std::string& name);

// The station that the others, the proxy included, lead to.
std::filesystem::path stationDirectory();
std::string answerPath();
std::string stationLog();
std::string stationHeads();
std::string proxyLog();
std::string proxyHeads();
std::string nginxDirectory();

// A port made once and then reused by this process and its death-test children; start keeps
// the server it starts until the tests end.
int sharedPort(const std::string& name, const std::function<int()>& start);

// Keeps a server that a test started until the tests end.
void keepServer(const std::string& name, BackgroundProcess server);

enum class Server {
    Station,       // the server certificate from the test root
    SelfSigned,    // right names, but signed by nobody anyone trusts
    WrongName,     // signed by the test root for wrong.example only
    Expired,       // signed by the test root, valid only in January 2020
    LeafOnly,      // below the second root, but presents its leaf without the intermediate
    FullChain,     // the same leaf with its intermediate
    Ipv6,          // the station on ::1, on the Station's port
    Slow,          // waits 0.6 s before it answers: under the tests' stall bound
    TlsStall,      // takes the connection and never says a word
    ConnectStall,  // never completes the TCP handshake
    Plain,         // plain HTTP on 127.0.0.2, on the Station's port
    OtherPort,     // the station again, on a port of its own
    Nginx,         // nginx over HTTP/2
    Closed,        // nothing listens
};

// The server's port, which starts it.
int port(Server server);

std::string origin(Server server);

// The CONNECT proxy; the station's own name leads to the Station server.
int proxyPort();

// The certificates come with the build; the servers go with the process that started them.
class FetchEnvironment : public ::testing::Environment {
public:
    void TearDown() override;
};
