// SPDX-License-Identifier: MIT
// nlohmann/json unescapes the corpus' strings as a second, independent decoder.
#include "decode.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Compares how decodeRecord and nlohmann/json unescape the same strings. A corpus file takes part
// if nlohmann parses it to a string or to an array holding just one string; the raw literal, with
// its escapes untouched, then becomes the title of a small object for decodeRecord. trim strips
// the JSON whitespace around the file's text and gives an empty string for blank input.
std::string trim(const std::string& s)
{
    std::size_t first = s.find_first_not_of(" \t\r\n"), last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? "" : s.substr(first, last - first + 1);
}

TEST(Oracle, StringsUnescapeLikeNlohmann)
{
    int compared = 0;
    for (const char* dir : {"test_parsing", "test_transform"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(RP_JSON_TEST_SUITE) / dir)) {
            const std::string body = readFile(entry.path());
            // nlohmann refuses invalid UTF-8 and lone surrogates, so those files give no verdict
            nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
            std::string raw = trim(body);
            const nlohmann::json* text = nullptr;
            if (value.is_string()) {
                text = &value;
            } else if (value.is_array() && value.size() == 1 && value[0].is_string()) {
                text = &value[0];
                // The trimmed text starts and ends with the brackets, so cutting one character
                // from each end turns ["a"] into "a".
                raw = raw.substr(1, raw.size() - 2);
            }
            if (!text)
                continue;

            ++compared;
            DecodeResult got = decodeRecord(R"({"title":)" + raw + "}");
            EXPECT_EQ(got.Error, "") << entry.path().filename();
            EXPECT_EQ(got.Value.Title, text->get<std::string>()) << entry.path().filename();
        }
    }
    // Without a minimum the test would pass even if no file had qualified.
    EXPECT_GE(compared, 40);
}

}  // namespace
