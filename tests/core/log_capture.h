// The shared log capture, under the name these tests use.
#pragma once

#include "support/log_capture.h"

namespace velmora::core::testing {
using velmora::test::LogCapture;
}  // namespace velmora::core::testing
