// SPDX-License-Identifier: MIT
#pragma once

// In the helper: the bounds its fetch keeps. The helper users get links helper_bounds.cpp,
// the shipped values; the tests' build of the helper links a unit of its own with short ones,
// so that a test of a bound need not wait for minutes.

#include "fetch.h"

FetchBounds helperBounds();
