// SPDX-License-Identifier: MIT
// The decoder against JSONTestSuite's corpus: each file, as the whole body and as a member
// that is skipped, ends in a record or a well-formed error.

#include "decode.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

// Runs decodeRecord over the .json files of two suite directories, once with the file as the whole
// body and once as the value of an unknown member. corpus() turns the files into test parameters,
// each with a kind and a unique test name, and the parameterized test picks its expectations by
// kind. A separate test asks for a minimum number of files, since a directory that cannot be read
// adds no parameters.
void PrintTo(const Record& r, std::ostream* os);  // in decode_test.cpp

namespace {

namespace fs = std::filesystem;

const fs::path suite = RP_JSON_TEST_SUITE;

struct CorpusFile {
    fs::path path;
    char kind;  // 'y' valid, 'n' invalid, 'i' either, 't' valid with a disputed value
    std::string testName;
};

void PrintTo(const CorpusFile& f, std::ostream* os)
{
    *os << f.path.filename().string();
}

std::vector<CorpusFile> corpus()
{
    std::vector<CorpusFile> files;
    std::set<std::string> names;
    auto add = [&](const char* dir, const std::string& prefix) {
        std::vector<fs::path> paths;
        std::error_code ec;
        // Given an error code, the iterator does not throw on a missing directory but gives an
        // empty range.
        for (const auto& entry : fs::directory_iterator(suite / dir, ec))
            if (entry.path().extension() == ".json")
                paths.push_back(entry.path());
        // Directory order is unspecified; sorting keeps the order, and the suffixes given to
        // clashing names, the same from run to run.
        std::sort(paths.begin(), paths.end());
        for (const fs::path& path : paths) {
            std::string name = prefix + path.stem().string();
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)))
                    c = '_';
            // GoogleTest needs unique names, and the replacement above can merge two: a-b and a+b
            // both become a_b, so the second is named a_b_.
            while (!names.insert(name).second)
                name += '_';
            char kind = prefix.empty() ? path.filename().string()[0] : 't';
            files.push_back({path, kind, name});
        }
    };
    add("test_parsing", "");
    add("test_transform", "transform_");
    return files;
}

bool isObjectOrNull(const std::string& json)
{
    // Enough for valid JSON only, where a value that starts with n can only be null.
    std::size_t first = json.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (json[first] == '{' || json[first] == 'n');
}

// Whatever the outcome, a failure must leave nothing behind and say where it is.
void expectWellFormed(const DecodeResult& r, const char* how)
{
    if (r.Error.empty())
        return;
    EXPECT_EQ(r.Value, Record{}) << how;
    EXPECT_NE(r.Error.find(" at offset "), std::string::npos) << how << ": " << r.Error;
    // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
    EXPECT_TRUE(std::all_of(r.Error.begin(), r.Error.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        << how << ": " << r.Error;
}

TEST(Corpus, IsThere)
{
    std::vector<CorpusFile> files = corpus();
    EXPECT_GE(std::count_if(files.begin(), files.end(), [](auto& f) { return f.kind != 't'; }), 300) << suite;
    EXPECT_GE(std::count_if(files.begin(), files.end(), [](auto& f) { return f.kind == 't'; }), 20) << suite;
}

class Corpus : public testing::TestWithParam<CorpusFile> { };

TEST_P(Corpus, DecodesAsWholeBodyAndAsSkippedMember)
{
    const CorpusFile& file = GetParam();
    const std::string body = readFile(file.path);
    SCOPED_TRACE(file.path.filename().string());

    DecodeResult whole = decodeRecord(body);
    DecodeResult wrapped = decodeRecord(R"({"title":"t","x":)" + body + "}");
    expectWellFormed(whole, "whole");
    expectWellFormed(wrapped, "wrapped");

    switch (file.kind) {
    case 'n':
        EXPECT_NE(whole.Error, "") << "whole body accepted";
        EXPECT_NE(wrapped.Error, "") << "wrapped body accepted";
        break;
    // Valid JSON is not always a valid record: [1] must be refused as the whole body, yet skipped
    // without error as a member, which the shared checks below confirm.
    case 'y': EXPECT_EQ(whole.Error.empty(), isObjectOrNull(body)) << "whole: " << whole.Error; [[fallthrough]];
    case 't':
        EXPECT_EQ(wrapped.Error, "");
        EXPECT_EQ(wrapped.Value, Record{.Title = "t"});
        break;
    default:  // 'i': having come back is all that is asked
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(JSONTestSuite, Corpus, testing::ValuesIn(corpus()),
                         [](const testing::TestParamInfo<CorpusFile>& info) { return info.param.testName; });

}  // namespace
