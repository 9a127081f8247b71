// SPDX-License-Identifier: MIT
// Writes the fetch helper's answer (see answer.h).

#include "answer.h"

namespace {

// Frames each item as its byte count, a colon, its bytes and a comma, so "failure" becomes
// 7:failure, and text holding commas or colons needs no escaping.
void appendItem(std::string& answer, std::string_view item)
{
    answer += std::to_string(item.size());
    answer += ':';
    answer += item;
    answer += ',';
}

}  // namespace

std::string encodeAnswer(const FetchResult& result)
{
    std::string answer;
    // A non-empty Error wins: the answer then carries nothing of Value.
    if (!result.Error.empty()) {
        appendItem(answer, "failure");
        appendItem(answer, result.Error);
        return answer;
    }
    const Record& record = result.Value;
    appendItem(answer, "record");
    appendItem(answer, std::to_string(record.Time));
    for (const RecordText& text : recordTexts)
        appendItem(answer, record.*text.Field);
    return answer;
}
