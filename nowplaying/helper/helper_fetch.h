// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the one HTTPS request to the station, on libcurl, with its bounds.

#include "fetch.h"
#include "name_lookup.h"

#include <string>
#include <string_view>

// Fetches and decodes what is on air in this thread, starting none, within the bounds given;
// never ends the process, but for a name lookup that outlasts the connection's bound, as
// `overrun` says.
FetchResult fetchRecord(const std::string& address, const LookupOverrun& overrun, const FetchBounds& bounds = {});
