// SPDX-License-Identifier: MIT
// Run settings: filled once from the command line during start-up, read-only afterwards,
// so any thread may read them without a lock. The strings are the settings' own. The
// initial values are the option table's defaults (src/lib/options.cpp), for settings made
// without a command line.
#pragma once

#include <glib.h>

struct run_settings {
  run_settings() = default;
  ~run_settings() {
    g_free(output_file);
    g_free(input_device);
    g_free(capturebin);
    g_free(codec);
    g_free(encoder);
    g_free(profile);
    g_strfreev(control_settings);
    g_free(power_line);
  }
  run_settings(const run_settings&) = delete;
  run_settings& operator=(const run_settings&) = delete;

  int verbose = 0;
  int debug = 0;
  int commandline = 0;  // accepted for compatibility; nothing reads it
  int num_buffers = -1;  // --buffers; -1: no limit
  int enableH264 = 0;
  int enableNativeH264 = 0;
  gchar* output_file = nullptr;
  gchar* input_device = nullptr;  // "/dev/video0" unless given
  gchar* capturebin = nullptr;    // --H264capturebin factory name
  int pipewire_fd = -1;           // --pipewire-fd: a connected PipeWire remote
  int width = 352;
  int height = 288;
  int quality = 16;
  int frame_rate_numerator = 15;
  int frame_rate_denominator = 1;
  int keyframe_marks = 0;  // --keyframe-marks: marks on from the first buffer
  int stream_info = 0;     // --stream-info: the stream's description on descriptor 4
  int frame_info = 0;      // --frame-info: each buffer's frame facts on descriptor 4
  int reconnect_seconds = 0;  // --reconnect: how long a lost camera is waited for; 0: not
  // The encoding. --codec h264 sets enableH264 too, as -e does, for whoever reads that.
  gchar* codec = nullptr;    // --codec: "h264", "vp8", "vp9", "av1", "theora"; null: -e decides
  gchar* encoder = nullptr;  // --encoder: "auto" or a factory name; null: auto
  guint64 bitrate = 0;       // --bitrate in bits per second; 0: the preset's
  int gop = 0;               // --gop frames; 0: the preset's
  gchar* profile = nullptr;  // --profile; null: the preset's
  int controls = 0;                     // --controls: the camera's controls on descriptor 4
  gchar** control_settings = nullptr;   // --control NAME=VALUE, in the order given
  gchar* power_line = nullptr;          // --power-line 50, 60 or auto
};
