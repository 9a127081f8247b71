// SPDX-License-Identifier: MIT
#pragma once

// The station's JSON answer decoded into a Record.

#include "record.h"

#include <string>
#include <string_view>

struct DecodeResult {
    Record Value;       // all-empty unless decoding succeeded
    std::string Error;  // empty on success, else the first fault and its byte offset
};

// Decodes the station's JSON answer in one pass, without building a tree.
DecodeResult decodeRecord(std::string_view json);
