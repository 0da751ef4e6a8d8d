// Run settings: filled once from the command line during start-up, read-only afterwards,
// so the streaming threads read them without a lock.
#pragma once

#include <glib.h>

struct run_settings {
  int verbose = 0;
  int debug = 0;
  int commandline = 0;  // accepted for compatibility; nothing reads it
  int num_buffers = -1;  // --buffers; -1: no limit
  int enableH264 = 0;
  int enableNativeH264 = 0;
  gchar* output_file = nullptr;
  gchar* input_device = nullptr;  // "/dev/video0" unless given
  gchar* capturebin = nullptr;    // --H264capturebin factory name
  int width = 352;
  int height = 288;
  int quality = 16;
  int frame_rate_numerator = 15;
  int frame_rate_denominator = 1;
};

extern run_settings settings;

// Parses argv into `settings` (GStreamer's option group included, which initialises
// GStreamer). On failure returns false with *error set.
bool parse_options(int* argc, char*** argv, run_settings* out, GError** error);
