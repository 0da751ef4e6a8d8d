// SPDX-License-Identifier: MIT
// The capture plan and the path table, as the library decides them for everyone; camtap's
// own code names them without the library's namespace.
#pragma once

#include "camtap/camera.h"

using camtap::capture_path;
using camtap::capture_plan;
using camtap::fallback_height;
using camtap::fallback_width;
using camtap::kind_of;
using camtap::path_of;
using camtap::road_kind;
using camtap::size_fits_raw_caps;
