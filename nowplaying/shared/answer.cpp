// SPDX-License-Identifier: MIT
// Reads the fetch helper's answer (see answer.h). The helper writes it (write_answer.cpp), a
// file of its own so that neither side carries what only the other calls.

#include "answer.h"

#include <charconv>
#include <optional>

namespace {

// Takes the next item off the front of the answer; nothing if it is not a well-formed netstring.
std::optional<std::string_view> takeItem(std::string_view& answer)
{
    // The length has at most ten digits: no need to look further for its colon.
    const auto colon = answer.substr(0, 11).find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 10)
        return std::nullopt;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(answer.data(), answer.data() + colon, length);
    if (error != std::errc{} || end != answer.data() + colon || answer.size() - colon - 1 <= length
        || answer[colon + 1 + length] != ',')
        return std::nullopt;
    const std::string_view item = answer.substr(colon + 1, length);
    answer.remove_prefix(colon + 2 + length);
    return item;
}

DecodedAnswer malformed(std::string what)
{
    return {FetchResult{}, std::move(what)};
}

}  // namespace

DecodedAnswer decodeAnswer(std::string_view answer)
{
    if (answer.empty())
        return malformed("it is empty");
    if (answer.size() > answerCap)
        return malformed("it is longer than " + std::to_string(answerCap) + " bytes");
    const auto kind = takeItem(answer);
    if (!kind)
        return malformed("its first item is not a netstring");

    if (*kind == "failure") {
        const auto message = takeItem(answer);
        if (!message || message->empty())
            return malformed("a failure without its message");
        if (!answer.empty())
            return malformed("bytes after the failure's message");
        return {FetchResult{Record{}, std::string(*message)}, {}};
    }
    if (*kind != "record")
        return malformed("it is neither a record nor a failure");

    DecodedAnswer decoded;
    Record& record = decoded.Result.Value;
    const auto time = takeItem(answer);
    if (!time)
        return malformed("a record without its time");
    const auto [end, error] = std::from_chars(time->data(), time->data() + time->size(), record.Time);
    if (time->empty() || error != std::errc{} || end != time->data() + time->size())
        return malformed("the record's time is not a 64-bit integer");
    for (const RecordText& text : recordTexts) {
        const auto item = takeItem(answer);
        if (!item)
            return malformed("the record is cut short");
        record.*text.Field = *item;
    }
    if (!answer.empty())
        return malformed("bytes after the record");
    return decoded;
}

bool wholeRecord(std::string_view answer)
{
    if (takeItem(answer) != "record")
        return false;
    for (std::size_t item = 0; item < 1 + std::size(recordTexts); ++item)
        if (!takeItem(answer))
            return false;
    return answer.empty();
}
