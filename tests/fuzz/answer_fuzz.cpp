// SPDX-License-Identifier: MIT
// libFuzzer target: the program reads the fetch helper's answer, which a compromised
// helper may fill with anything; every byte sequence must end in a result or a reason why not.
#include "answer.h"
#include "tests/fuzz/check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

bool sameResult(const FetchResult& a, const FetchResult& b)
{
    return a.Value == b.Value && a.Error == b.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const DecodedAnswer decoded = decodeAnswer(input);
    if (!decoded.Malformed.empty()) {
        check(sameResult(decoded.Result, FetchResult{}), "a malformed answer leaves the result empty");
        return 0;
    }
    check(!input.empty() && input.size() <= answerCap, "only an answer within the cap is well-formed");
    check(decoded.Result.Error.empty() || decoded.Result.Value == Record{}, "a failure carries no record");
    // What the helper would write for the result reads back as the same result.
    const DecodedAnswer again = decodeAnswer(encodeAnswer(decoded.Result));
    check(again.Malformed.empty() && sameResult(again.Result, decoded.Result), "the result survives re-encoding");
    return 0;
}
