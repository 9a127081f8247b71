// SPDX-License-Identifier: MIT
// libFuzzer target: every byte sequence must end in a record or a well-formed error.
#include "decode.h"
#include "tests/fuzz/check.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

void checkResult(const DecodeResult& r, std::size_t size)
{
    if (r.Error.empty())
        return;
    check(r.Value == Record{}, "a failure leaves the record all-empty");
    for (char c : r.Error)
        check(c >= 0x20 && c < 0x7F, "the error is printable ASCII");
    if (r.Error == "out of memory")
        return;
    std::size_t at = r.Error.rfind(" at offset ");
    check(at != std::string::npos, "the error names an offset");
    check(std::stoull(r.Error.substr(at + 11)) <= size, "the offset lies within the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkResult(decodeRecord(input), input.size());

    // The same bytes as a member nobody reads go through the skipping path.
    const std::string wrapped = R"({"title":"t","x":)" + input + "}";
    DecodeResult skipped = decodeRecord(wrapped);
    checkResult(skipped, wrapped.size());

    // Valid JSON is also held against nlohmann's decoder, which stops at a NUL byte and skips
    // a byte order mark, so it judges only inputs without them.
    if (input.find('\0') != std::string::npos || input.starts_with("\xEF\xBB\xBF"))
        return 0;
    if (!nlohmann::json::accept(input))
        return 0;
    check(skipped.Error.empty(), "valid JSON is skipped as an unknown member");
    if (input[input.find_first_not_of(" \t\r\n")] != '"')
        return 0;
    DecodeResult titled = decodeRecord(R"({"title":)" + input + "}");
    check(titled.Error.empty() && titled.Value.Title == nlohmann::json::parse(input).get<std::string>(),
          "strings unescape like nlohmann's");
    return 0;
}
