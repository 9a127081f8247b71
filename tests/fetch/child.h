// SPDX-License-Identifier: MIT
#pragma once

// Each fetch of the fetch tests runs in a death-test child that ends as the program does, with
// the fatal line on a failure; the parent looks at what the child left behind.

#include "fetch.h"
#include "record.h"
#include "tests/fetch/own_network.h"
#include "tests/support/session.h"
#include "tests/support/test_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

std::string quoted(const std::string& text);

// The record as the child writes it down.
std::string describe(const Record& record);

// A file or directory of the test's own in place of a system one, seen by the child alone.
struct BindMount {
    std::string source, target;
};

// The child's surroundings: its client variables, its locale and the files it sees; and the
// bounds its fetch keeps.
struct ChildSetting {
    Environment env;
    std::string locale{};  // one of the test's own locales; empty: the one the tests run under
    std::vector<BindMount> mounts{};
    // A network of the child's own, with only loopback, where a name server on 127.0.0.1
    // takes queries and never answers; the first query it takes is noted in this file.
    std::string silentResolverLog{};
    std::optional<StationByName> stationByName{};
    FetchBounds bounds = testBounds;
};

// AsTheProgram: a failure ends the child with the fatal line, as the program does
// with the helper's answer; FetchRecord: the child keeps what fetchRecord hands back.
enum class Entry { AsTheProgram, FetchRecord };

struct Outcome {
    int status = -1;
    std::string stdoutText, stderrText, recordText;
    std::string errorText;    // what fetchRecord handed back
    std::string refusalText;  // the call the sandbox refused, as the helper names it; empty: none
    double seconds = 0;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome);

Environment testRoot();

// Fetches the address in a child with exactly setting.env for its client variables. Exit
// statuses 90 to 97 say the child could not be set up: its stdout or stderr (90, 91), its
// namespaces or a bind mount (92, 93), the locale (94), the silent name server (95), the
// fetch helper's sandbox (96), in which the fetch runs as in the helper, or the station by
// name (97); 98, that what the station by name needs is not offered here.
Outcome fetch(const std::string& address, const ChildSetting& setting, Entry entry = Entry::AsTheProgram);
Outcome fetch(const std::string& address, const Environment& env);

// The text as a regular expression that matches it alone.
std::string literally(std::string_view text);

// Whether two records as the child writes them down are the same; else where they differ.
::testing::AssertionResult sameText(const std::string& actual, const std::string& expected);

void expectRecord(const Outcome& outcome, const Record& expected);

// The fatal line must be the last line on stderr; message is a regular expression for its text.
void expectFatal(const Outcome& outcome, const std::string& message);

struct Expect {
    enum Kind { Decodes, NoResponse, Status, Unreadable, Undecodable } kind;
    Record record{};
    std::string message{};
};

Expect decodes(const Record& record);
Expect statusError(const std::string& message);
inline const Expect noResponse{Expect::NoResponse};
inline const Expect unreadable{Expect::Unreadable};
// With the cause the fatal line must give.
Expect noResponseFrom(const std::string& cause);
Expect unreadableAs(const std::string& message);
inline const Expect undecodable{Expect::Undecodable};

void expectOutcome(const Outcome& outcome, const Expect& expect, const std::string& address);
