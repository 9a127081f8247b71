// SPDX-License-Identifier: MIT
// What each of the program's parts links and holds: the program, the window's library and the
// fetch helper, as built.

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Which libraries each part loads. The program as users start it links neither Qt nor the
// network, so that it starts the fetch before Qt loads; the window's library links Qt but none
// of the network; the helper the network but nothing of Qt.
struct Linked {
    const char* name;
    const char* file;
    bool qt;
    bool network;
};

void PrintTo(const Linked& linked, std::ostream* out)
{
    *out << linked.name;
}

const Linked parts[] = {
    {"Program", RP_PROGRAM, false, false},
    {"WindowsLibrary", RP_WINDOW, true, false},
    {"Helper", RP_HELPER, false, true},
};

class Split : public testing::TestWithParam<Linked> { };

TEST_P(Split, LinksOnlyWhatItsPartNeeds)
{
    const Linked& part = GetParam();
    const FinishedProcess ldd = runProcess(Command{.argv = {"ldd", part.file}}, 30s);
    ASSERT_EQ(ldd.status, 0) << ldd.stderrText;
    const auto links = [&](const char* library) { return ldd.stdoutText.find(library) != std::string::npos; };
    EXPECT_EQ(links("libQt6Core"), part.qt) << ldd.stdoutText;
    EXPECT_EQ(links("libQt6Widgets"), part.qt) << ldd.stdoutText;
    EXPECT_EQ(links("libcurl"), part.network) << ldd.stdoutText;
    if (!part.network) {
        for (const char* network : {"libssl", "libcrypto", "libgnutls", "libnghttp2"})
            EXPECT_FALSE(links(network)) << network << "\n" << ldd.stdoutText;
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, Split, testing::ValuesIn(parts),
                         [](const auto& info) { return std::string(info.param.name); });

// What each side of the program holds: the program starts the helper and never waits for it,
// the window's library waits and never starts it, and words a display that cannot be opened;
// the library shows the program showWindow alone. The failure's functions are the program's
// alone, which it lends the library: one fatal line, one launch remembered, in the process.
// The helper writes the answer and the library reads it, and neither holds the other's half.
struct Holds {
    const char* name;
    const char* file;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
};

void PrintTo(const Holds& holds, std::ostream* out)
{
    *out << holds.name;
}

const Holds sides[] = {
    {"Program",
     RP_PROGRAM,
     {"startFetch", "fetchHelperPath", "loadWindow", "fatal", "escapeControls", "rememberLaunch", "tellLauncher"},
     {"readAPI", "decodeAnswer", "encodeAnswer", "showWindow", "describeNoDisplay", "readDisplaySettings"}},
    {"WindowsLibrary",
     RP_WINDOW,
     {"readAPI", "decodeAnswer", "showWindow", "describeNoDisplay", "readDisplaySettings"},
     {"startFetch", "fetchHelperPath", "loadWindow", "fatal", "writeStandardError", "rememberLaunch", "tellLauncher",
      "escapeControls", "localeCharset", "encodeAnswer"}},
    {"Helper", RP_HELPER, {"encodeAnswer"}, {"decodeAnswer", "wholeRecord", "readAPI", "fatal", "escapeControls"}},
};

// The functions a file defines, by their names without their parameters.
std::vector<std::string> definedFunctions(const std::string& file, const std::vector<std::string>& options)
{
    Command nm{.argv = {"nm", "--defined-only", "--demangle", "--format=posix"}};
    nm.argv.insert(nm.argv.end(), options.begin(), options.end());
    nm.argv.push_back(file);
    const FinishedProcess listed = runProcess(nm, 30s);
    if (listed.status != 0)
        throw std::runtime_error("nm " + file + ": " + listed.stderrText);
    std::vector<std::string> names;
    std::istringstream lines(listed.stdoutText);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find_first_of("([ "));
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

class Sides : public testing::TestWithParam<Holds> { };

TEST_P(Sides, HoldOnlyTheirPartOfTheFetch)
{
    const Holds& side = GetParam();
    const std::vector<std::string> names = definedFunctions(side.file, {});
    const auto holds = [&](const std::string& name) { return std::ranges::find(names, name) != names.end(); };
    for (const std::string& name : side.has)
        EXPECT_TRUE(holds(name)) << name;
    for (const std::string& name : side.lacks)
        EXPECT_FALSE(holds(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Parts, Sides, testing::ValuesIn(sides),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sides, WindowsLibraryExportsShowWindowAlone)
{
    EXPECT_EQ(definedFunctions(RP_WINDOW, {"--dynamic"}), std::vector<std::string>{"showWindow"});
}

}  // namespace
