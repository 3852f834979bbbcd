// The capture moved to tests/support; this name stays until the last includer
// is switched over.
#pragma once

#include "tests/support/stdout_capture.h"
