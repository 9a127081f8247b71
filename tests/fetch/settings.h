// SPDX-License-Identifier: MIT
#pragma once

// What the fetch tests give a child and read back: the trust and the proxies it is told of,
// the stand-ins' ports written into its addresses, and the requests the stand-ins logged.

#include "tests/fetch/servers.h"
#include "tests/support/session.h"
#include "tests/support/timed_bounds.h"

#include <cstdlib>
#include <string>
#include <vector>

// A hashed directory that holds the second root alone: unrelated to the station's chain.
std::string secondRootDirectory();

enum class Trust {
    TestRoot,
    TestRootDirectory,
    SecondRoot,
    Nothing,
    UnrelatedDirectory,         // SSL_CERT_DIR: the second root's directory
    UnrelatedThenTestRootDirs,  // SSL_CERT_DIR: both, as a list
    TestRootThenUnrelatedDirs,
    SecondRootFileTestRootDir,  // SSL_CERT_FILE and SSL_CERT_DIR at once
    TestRootRelativeFile,       // SSL_CERT_FILE relative to the working directory
    TestRootRelativeDirectory,  // SSL_CERT_DIR likewise
};

Environment trustEnv(Trust trust);

// "{port}" stands for the port of the server given; "{station}", "{plain}", "{ipv6}" and
// "{other}" for those servers' ports, which starts them.
std::string withPorts(std::string text, Server server = Server::Station);

// The test root, and each value "{proxy}" made the CONNECT proxy's address, "{proxy by name}"
// the same as localhost, "{closed}" a port where nothing listens.
Environment withProxies(const Environment& env);

// A proxy of its own that holds each CONNECT for that many seconds before it answers.
int delayingProxyPort(double seconds);

// The request heads of a stand-in's log, each its lines, the request line first.
std::vector<std::vector<std::string>> loggedHeads(const std::string& log);

// The header names of one head, in their order.
std::vector<std::string> headerNames(const std::vector<std::string>& head);
