// SPDX-License-Identifier: MIT
// The answer that the fetch helper writes and the program reads: any bytes survive
// the trip, and anything but a well-formed answer is told apart with a reason.

#include "answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

// Sends results through encodeAnswer and decodeAnswer and back, then gives decodeAnswer broken
// answers written by hand and checks the reason it names, and last holds wholeRecord against every
// shorter piece of a good record. Two tables drive the first two parts, one test for each row.
// validRecord ties the parts together: a broken row is built from it, one test proves it valid,
// and the wholeRecord test cuts it up.
struct RoundTrip {
    const char* name;
    FetchResult result;
};

// The s suffix keeps the NULs: as a plain literal, "\0x\0" would become an empty string. Texts
// such as "1:2,3" look like netstrings themselves, so they come back whole only if the reader goes
// by the lengths and not by the separators.
const RoundTrip roundTrips[] = {
    {"Typical", {{1734712345, "Bonobo", "Kerala", "Migration", "2017", "https://img.example/k.jpg"}, ""}},
    {"Empty", {{}, ""}},
    {"LineFeedsNulsAndCommas", {{-1, "a\nb", "\0x\0"s, "1:2,3", ",:", "\xEF\xBF\xBD\xFF"}, ""}},
    {"LargestTime", {{std::numeric_limits<std::int64_t>::max(), "", "", "", "", ""}, ""}},
    {"SmallestTime", {{std::numeric_limits<std::int64_t>::min(), "", "", "", "", ""}, ""}},
    {"Failure", {{}, "status code error: 503 503 Service Unavailable"}},
    {"FailureWithLineFeedAndNul", {{}, "Get \"https://x\": a\nb\0c"s}},
};

class AnswerRoundTrip : public testing::TestWithParam<RoundTrip> { };

TEST_P(AnswerRoundTrip, GivesBackWhatWasSent)
{
    const FetchResult& sent = GetParam().result;
    const DecodedAnswer got = decodeAnswer(encodeAnswer(sent));
    EXPECT_EQ(got.Malformed, "");
    EXPECT_EQ(got.Result.Value, sent.Value);
    EXPECT_EQ(got.Result.Error, sent.Error);
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerRoundTrip, testing::ValuesIn(roundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerRoundTrip, TakesTheLargestRecordTheBodyCapAllows)
{
    Record record;
    // The other texts stay empty, so the title alone carries the size.
    record.Title.assign(3 * bodyCap, 'x');
    const std::string answer = encodeAnswer({record, ""});
    // Asserted first, because decodeAnswer refuses an answer longer than answerCap and the
    // comparison below would then fail for that reason.
    ASSERT_LE(answer.size(), answerCap);
    EXPECT_EQ(decodeAnswer(answer).Result.Value, record);
}

struct Malformed {
    const char* name;
    std::string answer;
    const char* reason;
};

// Each item is its length, a colon, its bytes and a comma: the kind, the time 5, then five empty
// texts. It must stand before the table below, whose initializer reads it.
const std::string validRecord = "6:record,1:5,0:,0:,0:,0:,0:,";

// 9223372036854775808 is one more than the largest 64-bit integer. "5:ab" promises five bytes and
// brings two.
const Malformed malformedAnswers[] = {
    {"Empty", "", "it is empty"},
    {"NotANetstring", "hello", "its first item is not a netstring"},
    {"LengthTooLong", "99:record,", "its first item is not a netstring"},
    {"NoComma", "6:record;", "its first item is not a netstring"},
    {"NegativeLength", "-1:x,", "its first item is not a netstring"},
    {"UnknownKind", "5:hello,", "it is neither a record nor a failure"},
    {"RecordWithoutTime", "6:record,", "a record without its time"},
    {"FractionalTime", "6:record,3:1.5,0:,0:,0:,0:,0:,", "the record's time is not a 64-bit integer"},
    {"TimeTooLarge", "6:record,19:9223372036854775808,0:,0:,0:,0:,0:,", "the record's time is not a 64-bit integer"},
    {"EmptyTime", "6:record,0:,0:,0:,0:,0:,0:,", "the record's time is not a 64-bit integer"},
    {"CutShort", "6:record,1:5,0:,0:,", "the record is cut short"},
    {"CutInsideAText", "6:record,1:5,5:ab", "the record is cut short"},
    {"BytesAfterRecord", validRecord + "x", "bytes after the record"},
    {"FailureWithoutMessage", "7:failure,", "a failure without its message"},
    {"FailureWithEmptyMessage", "7:failure,0:,", "a failure without its message"},
    {"BytesAfterFailure", "7:failure,1:x,1:y,", "bytes after the failure's message"},
    {"LongerThanTheCap", std::string(answerCap + 1, '1'), "it is longer than"},
};

class AnswerMalformed : public testing::TestWithParam<Malformed> { };

TEST_P(AnswerMalformed, IsToldApartWithItsReason)
{
    const DecodedAnswer got = decodeAnswer(GetParam().answer);
    // Only the start is compared, so the row for the cap can leave out the number that follows.
    EXPECT_TRUE(got.Malformed.starts_with(GetParam().reason)) << got.Malformed;
    // Holds even for CutShort, where a good time comes before the break: no half-read record gets
    // out.
    EXPECT_EQ(got.Result.Value, Record{});
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerMalformed, testing::ValuesIn(malformedAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnswerMalformed, TheValidRecordOfTheTableIsValid)
{
    // Shows that the added "x" alone is what spoils the BytesAfterRecord row.
    EXPECT_EQ(decodeAnswer(validRecord).Malformed, "");
}

// The window takes a record as soon as it is whole: never a piece of one, a failure, or a
// record with more after it.
TEST(WholeRecord, IsTheWholeRecordAndNothingLess)
{
    const std::string record = encodeAnswer({Record{1734712345, "Bonobo", "Kerala", "Migration", "2017", "c"}, ""});
    for (const std::string& answer : {validRecord, record}) {
        EXPECT_TRUE(wholeRecord(answer)) << answer;
        // Runs from the empty string to the answer without its last comma.
        for (std::size_t cut = 0; cut < answer.size(); ++cut)
            EXPECT_FALSE(wholeRecord(answer.substr(0, cut))) << answer.substr(0, cut);
        EXPECT_FALSE(wholeRecord(answer + "x"));
    }
    EXPECT_FALSE(wholeRecord(encodeAnswer({Record{}, "status code error: 503"})));
    // Seven items, as many as a record has, so counting them is not enough: the kind decides.
    EXPECT_FALSE(wholeRecord("7:failure,1:x,1:y,0:,0:,0:,0:,"));
}

}  // namespace
