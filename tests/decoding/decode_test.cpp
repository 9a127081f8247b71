// SPDX-License-Identifier: MIT
// decodeRecord on a table of bodies: the record it makes of each, or the error it gives.

#include "decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

// Drives decodeRecord with a table of bodies. cases() builds the rows, and each row becomes one
// parameterized test: without an expected error the whole record is compared, otherwise the
// message must contain the row's text and the record must come back empty. withTitle and titled
// build the two sides of the string rows, so that such a row shows just the raw bytes between the
// quotes and the text they should become.
void PrintTo(const Record& r, std::ostream* os)
{
    *os << "{Time " << r.Time << ", Artist " << testing::PrintToString(r.Artist) << ", Title "
        << testing::PrintToString(r.Title) << ", Album " << testing::PrintToString(r.Album) << ", Year "
        << testing::PrintToString(r.Year) << ", Cover " << testing::PrintToString(r.Cover) << "}";
}

namespace {

// U+FFFD in UTF-8, the replacement character that the decoder puts in place of lone surrogates and
// invalid bytes.
const std::string fffd = "\xEF\xBF\xBD";

// One row of the table. Its name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct Case {
    std::string name;
    // A std::string can hold NUL bytes, but the literal needs the s suffix for that: "{}\0"s has
    // three bytes, while without the suffix the conversion would stop after two.
    std::string input;
    // Error rows leave it as {}, and the test does not look at it for them.
    Record want;        // when error is empty
    // For a value of the wrong type the offset is where the value begins, for malformed text it is
    // the offending byte: {"time":true} fails at 8, but {"time":-} at 9, where a digit should
    // stand. Input that stops too early fails at its own length, so nul gives 3.
    std::string error;  // part of the expected message; empty means success
};

// Makes GoogleTest print a row by its name; some inputs are hundreds of thousands of bytes long.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The other members keep their defaults, so comparing with this record also shows that no other
// field was set.
Record titled(std::string title)
{
    return Record{.Title = std::move(title)};
}

// The title as the only known member, written raw between the quotes.
std::string withTitle(const std::string& raw)
{
    // The raw text starts at offset 10, after {"title":" and its opening quote. That is how the
    // offsets in the string rows are counted: in \x41 the backslash is at 10 and the refused x at
    // 11.
    return R"({"title":")" + raw + R"("})";
}

// The rows pin down how members are matched and stored. Keys are compared after unescaping and
// without regard to case, and the long s U+017F counts as an s, but a key that is merely close,
// such as titl, is skipped. A later duplicate replaces the earlier value, while null leaves the
// field alone: title "a" followed by title null stays "a". time takes only integers written as
// such that fit 64 bits, so 1.0 and 1e3 are refused although their values are whole.
std::vector<Case> cases()
{
    // 100000 levels, enough to exhaust a typical stack if the decoder used a call of its own for
    // each level.
    const std::string deepArrays = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObjects;
    // Each round opens an object and an array inside it, so 50000 rounds also nest 100000 levels,
    // this time alternating between the two kinds.
    for (int i = 0; i < 50000; ++i)
        deepObjects += R"({"a":[)";
    // The closers run in the opposite order to the openers, the array before its object; swapped,
    // they would make the document malformed.
    for (int i = 0; i < 50000; ++i)
        deepObjects += "]}";

    return {
        // what the station sends
        {"FullRecord",
         R"({"time":1700000000,"artist":"Miles Davis","title":"So What","album":"Kind of Blue",)"
         R"("year":"1959","cover":"https://img.example/c/k.jpg"})",
         {1700000000, "Miles Davis", "So What", "Kind of Blue", "1959", "https://img.example/c/k.jpg"},
         ""},
        {"EmptyObject", "{}", {}, ""},
        {"TopLevelNull", "null", {}, ""},
        {"SurroundingWhitespace", " \t\r\n{ \"title\" : \"t\" }\n", titled("t"), ""},
        {"ExtraMembersOfEveryType",
         R"({"n":-1.5e300,"big":123456789012345678901234567890,"s":"x","t":true,"f":false,"z":null,)"
         R"("a":[1,[2,{"k":[]}],{}],"o":{"title":5,"year":{"x":[null]}},"title":"t"})",
         titled("t"), ""},
        {"MixedCaseKeys",
         R"({"TIME":7,"Artist":"a","tItLe":"t","ALBUM":"al","Year":"y","CoVeR":"c"})",
         {7, "a", "t", "al", "y", "c"},
         ""},
        {"LongSFoldsToS", "{\"ARTI\u017FT\":\"x\"}", {.Artist = "x"}, ""},
        {"EscapedLongSFoldsToS", R"({"arti\u017ft":"x"})", {.Artist = "x"}, ""},
        {"KeyMatchedAfterUnescaping", R"({"\u0074itle":"t","\u0059EAR":"y"})", {.Title = "t", .Year = "y"}, ""},
        {"NearMissKeysAreSkipped",
         "{\"titles\":1,\"titl\":2,\"ti tle\":3,\"t\u0130tle\":4,\"title\\u0000\":5,\"\xFFtitle\":6}",
         {},
         ""},
        {"LaterDuplicateWins", R"({"title":"a","time":1,"Title":"b","TIME":2})", {.Time = 2, .Title = "b"}, ""},
        {"NullLeavesField",
         R"({"title":"a","title":null,"time":5,"TIME":null,"year":null})",
         {.Time = 5, .Title = "a"},
         ""},
        {"TimeInt64Min", R"({"time":-9223372036854775808})", {.Time = INT64_MIN}, ""},
        {"TimeInt64Max", R"({"time":9223372036854775807})", {.Time = INT64_MAX}, ""},
        {"TimeNegativeZero", R"({"time":-0})", {}, ""},
        {"DeepArraysInUnknownMember", R"({"x":)" + deepArrays + R"(,"title":"t"})", titled("t"), ""},
        {"DeepObjectsInUnknownMember", R"({"x":)" + deepObjects + R"(,"title":"t"})", titled("t"), ""},

        // strings
        {"Escapes", withTitle(R"(\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC)"), titled("\"\\/\b\f\n\r\tA\u00E9\u20AC"), ""},
        {"EscapedNulKept", withTitle(R"(a\u0000b)"), titled("a\0b"s), ""},
        {"SurrogatePair", withTitle(R"(\uD834\uDD1E\ud83d\ude00)"), titled("\U0001D11E\U0001F600"), ""},
        {"LoneHighSurrogateAtEnd", withTitle(R"(\uD800)"), titled(fffd), ""},
        {"LoneHighSurrogateBeforeChar", withTitle(R"(\uD800A)"), titled(fffd + "A"), ""},
        {"LoneHighSurrogateBeforeEscape", withTitle(R"(\uDBFF\n)"), titled(fffd + "\n"), ""},
        {"HighSurrogateThenPair", withTitle(R"(\uD800\uD800\uDC00)"), titled(fffd + "\U00010000"), ""},
        {"LoneLowSurrogate", withTitle(R"(\uDC00x)"), titled(fffd + "x"), ""},
        {"LowThenHighSurrogate", withTitle(R"(\uDFFF\uD800)"), titled(fffd + fffd), ""},
        {"HighSurrogateThenNonSurrogateEscape", withTitle(R"(\uD800\u0041)"), titled(fffd + "A"), ""},
        {"ValidUtf8Kept", withTitle("\u00E9\u20AC\U0001F600\U0010FFFF\x7F"),
         titled("\u00E9\u20AC\U0001F600\U0010FFFF\x7F"), ""},
        {"OverlongTwoBytes", withTitle("\xC0\xAF"), titled(fffd + fffd), ""},
        {"OverlongThreeBytes", withTitle("\xE0\x80\xAF"), titled(fffd + fffd + fffd), ""},
        {"OverlongFourBytes", withTitle("\xF0\x80\x80\xAF"), titled(fffd + fffd + fffd + fffd), ""},
        {"TruncatedThreeBytes",
         withTitle("a\xE2\x82"
                   "b"),
         titled("a" + fffd + "b"), ""},
        {"TruncatedFourBytesAtQuote", withTitle("\xF0\x9F\x98"), titled(fffd), ""},
        {"TruncatedThenTruncated", withTitle("\xF0\x9F\xE2\x82"), titled(fffd + fffd), ""},
        {"SurrogateEncoded", withTitle("\xED\xA0\x80\xED\xBF\xBF"), titled(fffd + fffd + fffd + fffd + fffd + fffd),
         ""},
        {"AboveMaxCodePoint", withTitle("\xF4\x90\x80\x80"), titled(fffd + fffd + fffd + fffd), ""},
        {"BytesF5ToFF", withTitle("\xF5\xF8\xFC\xFE\xFF"), titled(fffd + fffd + fffd + fffd + fffd), ""},
        {"LoneContinuationBytes",
         withTitle("a\x80\xBF"
                   "b"),
         titled("a" + fffd + fffd + "b"), ""},
        {"InvalidUtf8InSkippedMember", "{\"x\":\"\xFF\xC0\",\"title\":\"t\"}", titled("t"), ""},

        // what time takes
        {"TimeFraction", R"({"time":12.5})", {}, R"("time" must be an integer that fits 64 bits at offset 8)"},
        {"TimeExponent", R"({"time":1e3})", {}, R"("time" must be an integer that fits 64 bits at offset 8)"},
        {"TimeZeroFraction", R"({"time":1.0})", {}, "at offset 8"},
        {"TimeQuoted",
         R"({"time":"5"})",
         {},
         R"("time" must be an integer that fits 64 bits, got a string at offset 8)"},
        {"TimeBoolean", R"({"time":true})", {}, "got a boolean at offset 8"},
        {"TimeArray", R"({"time":[1]})", {}, "got an array at offset 8"},
        {"TimeObject", R"({"time":{}})", {}, "got an object at offset 8"},
        {"TimeOnePastMax", R"({"time":9223372036854775808})", {}, "fits 64 bits at offset 8"},
        {"TimeOnePastMin", R"({"time":-9223372036854775809})", {}, "fits 64 bits at offset 8"},
        {"TimeMalformed", R"({"time":-})", {}, "invalid character '}' at offset 9"},

        // what the texts take
        {"NumericYear", R"({"year":1959})", {}, R"("year" must be a string, got a number at offset 8)"},
        {"BooleanTitle", R"({"title":true})", {}, R"("title" must be a string, got a boolean at offset 9)"},
        {"ArrayArtist", R"({"Artist": ["a"]})", {}, R"("artist" must be a string, got an array at offset 11)"},
        {"ObjectCover", R"({"cover":{}})", {}, R"("cover" must be a string, got an object at offset 9)"},
        {"FaultAfterGoodFields", R"({"title":"t","time":3,"album":false})", {}, "\"album\" must be a string"},

        // what the document must be
        {"EmptyInput", "", {}, "unexpected end of input at offset 0"},
        {"WhitespaceOnly", " \t\r\n", {}, "unexpected end of input at offset 4"},
        {"NonJsonWhitespace", "\f{}", {}, "invalid character 0x0C at offset 0"},
        {"TrailingData", "{} x", {}, "data after the top-level value at offset 3"},
        {"SecondObject", R"({"title":"t"}{})", {}, "data after the top-level value at offset 13"},
        {"SecondNull", "null null", {}, "data after the top-level value at offset 5"},
        {"TrailingNul", "{}\0"s, {}, "data after the top-level value at offset 2"},
        {"TopLevelArray", "[]", {}, "top-level value must be an object or null, got an array at offset 0"},
        {"TopLevelString", R"( "x")", {}, "got a string at offset 1"},
        {"TopLevelNumber", "5", {}, "got a number at offset 0"},
        {"TopLevelBoolean", "false", {}, "got a boolean at offset 0"},
        {"MisspelledNull", "nul", {}, "unexpected end of input at offset 3"},
        {"NullMemberMisspelled", R"({"title":nulL})", {}, "invalid character 'L' at offset 12"},
        {"TrailingComma", R"({"title":"t",})", {}, "invalid character '}' at offset 13"},
        {"MissingColon", R"({"title" "t"})", {}, "invalid character '\"' at offset 9"},
        {"SingleQuotes", R"({'title':"t"})", {}, "invalid character ''' at offset 1"},
        {"UnclosedObject", R"({"title":"t")", {}, "unexpected end of input at offset 12"},
        {"UnclosedString", R"({"title":"t)", {}, "unexpected end of input at offset 11"},
        {"MismatchedBracket", R"({"x":[1}})", {}, "invalid character '}' at offset 7"},
        {"NonPrintableShownAsHex", "{\"x\":\xFF}", {}, "invalid character 0xFF at offset 5"},
        {"LeadingZero", R"({"x":01})", {}, "invalid character '1' at offset 6"},
        {"BareFraction", R"({"x":.5})", {}, "invalid character '.' at offset 5"},
        {"FractionWithoutDigits", R"({"x":1.})", {}, "invalid character '}' at offset 7"},
        {"ExponentWithoutDigits", R"({"x":1e+})", {}, "invalid character '}' at offset 8"},
        {"PlusSign", R"({"x":+1})", {}, "invalid character '+' at offset 5"},
        {"RawLineFeedInString", "{\"title\":\"a\nb\"}", {}, "invalid character 0x0A in string at offset 11"},
        {"RawTabInSkippedString", "{\"x\":\"\t\"}", {}, "invalid character 0x09 in string at offset 6"},
        {"UnknownEscape", withTitle(R"(\x41)"), {}, "invalid escape 'x' at offset 11"},
        {"CapitalUEscape", withTitle(R"(\U0041)"), {}, "invalid escape 'U' at offset 11"},
        {"ShortUnicodeEscape", withTitle(R"(\u12G4)"), {}, "invalid character 'G' at offset 14"},
        {"BadEscapeAfterHighSurrogate", withTitle(R"(\uD800\u12)"), {}, "invalid character '\"' at offset 20"},
        {"EscapeCutByEnd", R"({"title":"\u00)", {}, "unexpected end of input at offset 14"},
        {"DeepUnterminated", R"({"x":)" + std::string(100000, '['), {}, "unexpected end of input at offset 100005"},
        {"DeepTopLevelArray", deepArrays, {}, "got an array at offset 0"},
    };
}

class Decoding : public testing::TestWithParam<Case> { };

TEST_P(Decoding, GivesRecordOrError)
{
    const Case& c = GetParam();
    DecodeResult got = decodeRecord(c.input);
    // An empty expected text selects the success branch. The error is compared with "" rather than
    // just tested for being empty, so that a failure prints the decoder's message.
    if (c.error.empty()) {
        EXPECT_EQ(got.Error, "");
        EXPECT_EQ(got.Value, c.want);
        return;
    }
    // A part of the message is enough, so a row can give just the piece it is about, such as the
    // offset.
    EXPECT_NE(got.Error.find(c.error), std::string::npos) << "error: " << got.Error;
    // A fault must not leave a half-filled record: in {"title":"t","time":3,"album":false} two
    // good members come before the bad one, and neither may show in the result.
    EXPECT_EQ(got.Value, Record{});
    // Messages quote bytes of the input, so unprintable ones have to appear in hex, as 0xFF or
    // 0x0C, to keep the text within printable ASCII.
    for (char ch : got.Error)
        EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "error: " << got.Error;
}

// The row's name ends the full test name, as in Cases/Decoding.GivesRecordOrError/FullRecord,
// which can be used to filter for a single row.
INSTANTIATE_TEST_SUITE_P(Cases, Decoding, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
