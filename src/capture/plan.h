// The capture plan and the path table: decided once during start-up, read by
// assembly, forwarding and the replay.
#pragma once

#include <glib.h>

struct capture_plan {
  int useH264 = 1;  // H.264 when set, Theora when clear
  guint8 capture_bin_mode = 0;
  guint8 camera_h264 = 0;
  guint8 camera_mjpeg = 0;
  guint8 raw_rate_ok = 0;
  guint8 mjpeg_rate_ok = 0;
};

extern capture_plan plan;

// The capture path, in the order the paths are tried.
enum class capture_path {
  capture_bin_h264,
  camera_h264,
  encodebin_raw_rate,
  encodebin_mjpeg_rate,
  encodebin_negotiated,
  theora_raw_rate,
  theora_mjpeg_rate,
  theora_negotiated,
};

// The one place that maps a plan to its path; assembly and replay both switch on it.
capture_path path_of(const capture_plan& p, bool have_dec_jpeg);

// The raw and JPEG caps take sizes in multiples of 16 only; any other size falls back
// to the fallback size there.
bool size_fits_raw_caps(int width, int height);
inline constexpr int fallback_width = 352;
inline constexpr int fallback_height = 288;
