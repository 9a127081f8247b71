// SPDX-License-Identifier: MIT
// Text made safe for a terminal or a log.

#include "escape.h"

#include "utf8.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The length of the valid UTF-8 sequence that the text starts with, or 0 where it starts with
// none: no overlong forms, surrogates or code points above U+10FFFF.
std::size_t sequenceLength(std::string_view text)
{
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const Utf8Lead lead = utf8Lead(byte(0));
    if (lead.Length <= 1)
        return lead.Length;
    if (text.size() < lead.Length || byte(1) < lead.Low || byte(1) > lead.High)
        return 0;
    for (std::size_t at = 2; at < lead.Length; ++at)
        if (!isUtf8Continuation(byte(at)))
            return 0;
    return lead.Length;
}

void appendEscape(std::string& out, const char* prefix, unsigned char value)
{
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "%s%02x", prefix, value);
    out += escape.data();
}

// The code point of a valid sequence of the given length.
char32_t codePoint(std::string_view sequence)
{
    const auto byte = [&](std::size_t at) { return char32_t(static_cast<unsigned char>(sequence[at])); };
    if (sequence.size() == 1)
        return byte(0);
    char32_t point = byte(0) & (0x7F >> sequence.size());
    for (std::size_t at = 1; at < sequence.size(); ++at)
        point = (point << 6) | (byte(at) & 0x3F);
    return point;
}

// Characters that drive nothing but make the line read otherwise than its bytes: Unicode's
// bidirectional controls, which reorder what follows them, and the line and paragraph
// separators, which can look like a second line.
bool rereadsTheLine(char32_t point)
{
    return point == 0x061C || point == 0x200E || point == 0x200F || (point >= 0x202A && point <= 0x202E)
        || (point >= 0x2066 && point <= 0x2069) || point == 0x2028 || point == 0x2029;
}

void appendCodePoint(std::string& out, char32_t point)
{
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), "\\u%04x", unsigned(point));
    out += escape.data();
}

Charset readLocaleCharset()
{
    // A locale object of its own: the process's locale, and with it everything else that
    // follows LC_CTYPE, stays as it is.
    const locale_t named = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    if (named == locale_t(nullptr))
        return Charset::EightBit;
    const bool utf8 = std::strcmp(nl_langinfo_l(CODESET, named), "UTF-8") == 0;
    freelocale(named);
    return utf8 ? Charset::Utf8 : Charset::EightBit;
}

std::string escapeEightBit(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F)
            appendEscape(out, "\\x", byte);
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

Charset localeCharset()
{
    static const Charset charset = readLocaleCharset();
    return charset;
}

std::string escapeControls(std::string_view text, Charset charset)
{
    if (charset != Charset::Utf8)
        return escapeEightBit(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = sequenceLength(text.substr(at));
        const auto lead = static_cast<unsigned char>(text[at]);
        if (length == 0 || (length == 1 && (lead < 0x20 || lead == 0x7F)))
            appendEscape(out, "\\x", lead);
        else if (lead == '\\')
            out += "\\\\";
        else if (const char32_t point = codePoint(text.substr(at, length));
                 (point >= 0x80 && point <= 0x9F) || rereadsTheLine(point))
            appendCodePoint(out, point);
        else
            out += text.substr(at, length);
        at += length == 0 ? 1 : length;
    }
    return out;
}
