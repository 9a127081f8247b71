#pragma once

// The desktop tests' helpers moved to desktop.h; this name goes once every test includes that.
#include "tests/desktop/desktop.h"
