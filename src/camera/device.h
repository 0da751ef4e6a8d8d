// SPDX-License-Identifier: MIT
// What the camera folder's files share and nobody else uses.
#pragma once

#include <glib.h>

namespace camera_internal {

// Formats `format` (every %s is the device path) into the 100-byte failure text and
// reports it with `saved_errno`, the error of the call that failed: the console line
// written before may have changed errno since.
[[noreturn]] void fail(int saved_errno, const char* format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace camera_internal
