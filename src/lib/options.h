// SPDX-License-Identifier: MIT
// camtap's command line, read with GOption from the library's option table.
#pragma once

#include <glib.h>

#include "base/settings.h"

// Parses argv into `out` (GStreamer's option group included, which initialises
// GStreamer). On failure returns false with *error set.
bool parse_options(int* argc, char*** argv, run_settings* out, GError** error);
