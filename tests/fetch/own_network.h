// SPDX-License-Identifier: MIT
#pragma once

// A fetch test's child in a network of its own: a name server that never answers, or one that
// finds the station by its name, with a relay to the test's station.

#include "tests/support/descriptor.h"

#include <string>
#include <vector>

// Makes the namespaces the setting asks for. Root makes them as they are; anyone else first
// makes a user namespace, its own uid and gid mapped to themselves, in which it may.
bool enterNamespaces(int flags);

// In a network of the child's own: loopback up, and a name server on 127.0.0.1 that reads
// queries and answers none. The first query it takes is noted in the log.
bool startSilentResolver(const std::string& log);

// A network of the child's own, as a desktop without a proxy sees the station: a name server on
// 127.0.0.1:53 that gives the station's name 127.0.0.1 and ::1, and the station's port 443 on
// both, relayed to the test's station. What it is asked and what it relays are noted in Log.
struct StationByName {
    int StationPort = 0;
    bool AnswersA = true;     // else an empty answer to A
    bool AnswersAaaa = true;  // else an empty answer to AAAA
    std::string Log;
};

// What is made before the child's own network cuts it off from the station: a socket stays in
// the network it was made in. One socket for each of the listeners that lead to the station.
struct StationLink {
    Descriptor Log;
    std::vector<Descriptor> ToStation;
};

StationLink linkToStation(const StationByName& setting);

// The test cannot be made here: noted, and the child ends with 98.
[[noreturn]] void notOffered(const Descriptor& log, const std::string& what);

// In the child's own network: loopback up, then the name server and the station's port bound
// on it, and served by a process of their own, out of reach of the fetch's sandbox, whose
// seccomp filter every thread of the fetch's process shares. That process is this one, and
// it ends with the fetch's exit status once it has reaped the fetch; the fetch goes on in the
// forked child, for which this returns. Exit status 97: it could not be set up.
void startStationByName(const StationByName& setting, StationLink link);
