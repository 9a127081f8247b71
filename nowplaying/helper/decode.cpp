// SPDX-License-Identifier: MIT
// A strict one-pass JSON decoder that fills a Record and skips every other member.

#include "decode.h"

#include "utf8.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";  // U+FFFD

// The message ends up on a terminal, so only printable ASCII is shown as is.
std::string describeByte(unsigned char b)
{
    if (b >= 0x20 && b < 0x7F)
        return std::string{'\'', char(b), '\''};
    constexpr char hex[] = "0123456789ABCDEF";
    return std::string{'0', 'x', hex[b >> 4], hex[b & 0xF]};
}

// Names a value's kind from its first byte; only called once the value is known to be well formed.
std::string_view kindOf(char first)
{
    switch (first) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't':
    case 'f': return "a boolean";
    default: return "a number";
    }
}

int hexDigit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hex4(std::string_view s, char32_t& out)
{
    if (s.size() < 4)
        return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hexDigit(static_cast<unsigned char>(s[i]));
        if (digit < 0)
            return false;
        out = out * 16 + char32_t(digit);
    }
    return true;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Unicode simple case folding, as far as it can reach a letter of the keys read: besides A-Z
// only U+017F (long s) folds to 's'. (U+212A, the Kelvin sign, folds to 'k', which no key read
// has.) The key is valid UTF-8 by now, so this byte sequence cannot be part of another character.
std::string foldKey(std::string_view key)
{
    std::string folded;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, 2) == "\xC5\xBF") {
            folded += 's';
            i += 1;
        } else if (key[i] >= 'A' && key[i] <= 'Z') {
            folded += char(key[i] - 'A' + 'a');
        } else {
            folded += key[i];
        }
    }
    return folded;
}

struct Parser {
    std::string_view input;
    std::size_t position = 0;
    std::string error{};
    std::string discarded{};  // strings that are validated but not kept

    bool atEnd() const { return position >= input.size(); }
    unsigned char peek() const { return atEnd() ? 0 : static_cast<unsigned char>(input[position]); }

    bool failAt(std::size_t at, std::string_view what)
    {
        error = std::string(what) + " at offset " + std::to_string(at);
        return false;
    }

    // The fault is whatever sits at position, or the lack of anything.
    bool failHere()
    {
        if (atEnd())
            return failAt(position, "unexpected end of input");
        return failAt(position, "invalid character " + describeByte(peek()));
    }

    void skipWhitespace()
    {
        while (!atEnd()
               && (input[position] == ' ' || input[position] == '\t' || input[position] == '\n'
                   || input[position] == '\r'))
            ++position;
    }

    bool expect(char c)
    {
        if (peek() != static_cast<unsigned char>(c))
            return failHere();
        ++position;
        return true;
    }

    bool readLiteral(std::string_view word)
    {
        for (char c : word)
            if (!expect(c))
                return false;
        return true;
    }

    bool readHex4(char32_t& out)
    {
        if (hex4(input.substr(position), out)) {
            position += 4;
            return true;
        }
        while (hexDigit(peek()) >= 0)
            ++position;
        return failHere();
    }

    // A high surrogate takes the low one only when a complete "\uDC00".."\uDFFF" follows;
    // otherwise it stands alone and whatever follows is read on its own.
    bool readUnicodeEscape(std::string& out)
    {
        char32_t c = 0, low = 0;
        if (!readHex4(c))
            return false;
        if (c >= 0xD800 && c <= 0xDBFF && input.substr(position, 2) == "\\u" && hex4(input.substr(position + 2), low)
            && low >= 0xDC00 && low <= 0xDFFF) {
            position += 6;
            appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += replacementChar;
        } else {
            appendUtf8(out, c);
        }
        return true;
    }

    // Copies one UTF-8 sequence, or replaces its maximal invalid subpart with one U+FFFD.
    void readUtf8(std::string& out)
    {
        const Utf8Lead lead = utf8Lead(peek());
        std::size_t start = position++;
        for (std::size_t i = 1; i < lead.Length; ++i, ++position) {
            unsigned char b = peek();
            bool fits = (i == 1 ? b >= lead.Low && b <= lead.High : isUtf8Continuation(b));
            if (!fits) {
                out += replacementChar;
                return;
            }
        }
        if (lead.Length == 0)
            out += replacementChar;
        else
            out.append(input.substr(start, position - start));
    }

    bool readString(std::string& out)
    {
        out.clear();
        if (!expect('"'))
            return false;
        for (;;) {
            if (atEnd())
                return failHere();
            unsigned char c = peek();
            if (c == '"') {
                ++position;
                return true;
            }
            if (c < 0x20)
                return failAt(position, "invalid character " + describeByte(c) + " in string");
            if (c >= 0x80) {
                readUtf8(out);
                continue;
            }
            ++position;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            unsigned char e = peek();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                ++position;
                if (!readUnicodeEscape(out))
                    return false;
                continue;
            default:
                if (atEnd())
                    return failHere();
                return failAt(position, "invalid escape " + describeByte(e));
            }
            ++position;
        }
    }

    // Checks the number grammar; says whether it was written as a plain integer.
    bool scanNumber(bool& integral)
    {
        auto digits = [this] {
            std::size_t from = position;
            while (peek() >= '0' && peek() <= '9')
                ++position;
            return position > from;
        };
        integral = true;
        if (peek() == '-')
            ++position;
        if (peek() == '0')
            ++position;
        else if (!digits())
            return failHere();
        if (peek() == '.') {
            integral = false;
            ++position;
            if (!digits())
                return failHere();
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++position;
            if (peek() == '+' || peek() == '-')
                ++position;
            if (!digits())
                return failHere();
        }
        return true;
    }

    bool skipScalar()
    {
        bool integral;
        switch (peek()) {
        case '"': return readString(discarded);
        case 't': return readLiteral("true");
        case 'f': return readLiteral("false");
        case 'n': return readLiteral("null");
        case '-': return scanNumber(integral);
        default:
            if (peek() >= '0' && peek() <= '9')
                return scanNumber(integral);
            return failHere();
        }
    }

    bool readKey(std::string& key)
    {
        skipWhitespace();
        if (!readString(key))
            return false;
        skipWhitespace();
        return expect(':');
    }

    // Validates one value of any shape. Open arrays and objects are kept in a string rather
    // than on the call stack, so deep nesting costs one byte per level.
    bool skipValue()
    {
        std::string open;
        for (;;) {
            skipWhitespace();
            unsigned char c = peek();
            if (c == '[' || c == '{') {
                ++position;
                skipWhitespace();
                if (peek() != (c == '[' ? ']' : '}')) {
                    open += char(c);
                    if (c == '{' && !readKey(discarded))
                        return false;
                    continue;
                }
                ++position;
            } else if (!skipScalar()) {
                return false;
            }
            // A value is complete: close what it completes, up to the next comma.
            for (;;) {
                if (open.empty())
                    return true;
                skipWhitespace();
                if (peek() == (open.back() == '[' ? ']' : '}')) {
                    ++position;
                    open.pop_back();
                    continue;
                }
                if (!expect(','))
                    return false;
                if (open.back() == '{' && !readKey(discarded))
                    return false;
                break;
            }
        }
    }

    bool readTime(std::int64_t& time)
    {
        std::size_t at = position;
        std::string fault = "\"time\" must be an integer that fits 64 bits";
        if (peek() != '-' && !(peek() >= '0' && peek() <= '9')) {
            if (!skipValue())
                return false;
            return failAt(at, fault + ", got " + std::string(kindOf(input[at])));
        }
        bool integral;
        if (!scanNumber(integral))
            return false;
        // from_chars takes exactly the integer grammar, so it only has to judge the range
        if (!integral || std::from_chars(input.data() + at, input.data() + position, time).ec != std::errc{})
            return failAt(at, fault);
        return true;
    }

    bool readMember(std::string_view key, Record& record)
    {
        skipWhitespace();
        // null leaves the field as it was; anything else starting with 'n' is malformed
        if (input.substr(position, 4) == "null") {
            position += 4;
            return true;
        }
        if (key == "time")
            return readTime(record.Time);
        for (const RecordText& text : recordTexts) {
            if (key != text.Key)
                continue;
            std::size_t at = position;
            if (peek() == '"')
                return readString(record.*text.Field);
            if (!skipValue())
                return false;
            return failAt(
                at, std::string("\"").append(text.Key).append("\" must be a string, got ").append(kindOf(input[at])));
        }
        return skipValue();
    }

    bool readObject(Record& record)
    {
        ++position;  // '{'
        skipWhitespace();
        if (peek() == '}') {
            ++position;
            return true;
        }
        std::string key;
        for (;;) {
            if (!readKey(key) || !readMember(foldKey(key), record))
                return false;
            skipWhitespace();
            if (peek() == '}') {
                ++position;
                return true;
            }
            if (!expect(','))
                return false;
        }
    }

    bool readDocument(Record& record)
    {
        skipWhitespace();
        std::size_t at = position;
        if (peek() == '{') {
            if (!readObject(record))
                return false;
        } else if (peek() == 'n') {
            if (!readLiteral("null"))
                return false;
        } else {
            if (!skipValue())
                return false;
            return failAt(at, "top-level value must be an object or null, got " + std::string(kindOf(input[at])));
        }
        skipWhitespace();
        if (!atEnd())
            return failAt(position, "data after the top-level value");
        return true;
    }
};

}  // namespace

DecodeResult decodeRecord(std::string_view json)
{
    try {
        Parser parser{json};
        Record record;
        if (!parser.readDocument(record))
            return {Record{}, std::move(parser.error)};
        return {std::move(record), {}};
    } catch (const std::exception&) {
        // Only allocation can throw; the short message needs no allocation of its own.
        return {Record{}, "out of memory"};
    }
}
