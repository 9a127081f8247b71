// SPDX-License-Identifier: MIT
// In the helper users get: the shipped bounds, which nothing can change.

#include "helper_bounds.h"

FetchBounds helperBounds()
{
    return {};
}
