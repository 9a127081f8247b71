// SPDX-License-Identifier: MIT
// In the tests' build of the helper: the tests' short bounds in place of the shipped ones.

#include "helper_bounds.h"
#include "tests/support/test_bounds.h"

FetchBounds helperBounds()
{
    return testBounds;
}
