// SPDX-License-Identifier: MIT
#pragma once

// UTF-8's validity rules, shared by the helper's decoder, which replaces what breaks them, and
// the escaping of the fatal line (escape.h), which escapes it.

#include <cstddef>

// What a lead byte allows: the length of the sequence it starts (0 for a byte that starts
// none), and the range of the sequence's second byte. The range rules out overlong forms
// (after 0xE0 and 0xF0), surrogates (after 0xED) and code points above U+10FFFF (after 0xF4);
// every later byte is 0x80 to 0xBF.
struct Utf8Lead {
    std::size_t Length = 0;
    unsigned char Low = 0x80;
    unsigned char High = 0xBF;
};

constexpr Utf8Lead utf8Lead(unsigned char lead)
{
    Utf8Lead allowed;
    if (lead < 0x80)
        allowed.Length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF)
        allowed.Length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        allowed.Length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        allowed.Length = 4;
    if (lead == 0xE0)
        allowed.Low = 0xA0;  // overlong
    if (lead == 0xED)
        allowed.High = 0x9F;  // surrogates
    if (lead == 0xF0)
        allowed.Low = 0x90;  // overlong
    if (lead == 0xF4)
        allowed.High = 0x8F;  // above U+10FFFF
    return allowed;
}

constexpr bool isUtf8Continuation(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xBF;
}
