// The probe's verdict for one size and rate, read through an open descriptor without
// printing and without ending the process, for a program that shows what camtap would
// do with a camera. camtap's own probe (init_device) sets its flags by the same walk.
#pragma once

#include <glib.h>

// The capture plan's camera flags, as init_device sets them.
struct camera_flags {
  guint8 camera_h264 = 0;
  guint8 camera_mjpeg = 0;
  guint8 raw_rate_ok = 0;
  guint8 mjpeg_rate_ok = 0;
};

// Walks the formats of the V4L2 device open on `descriptor` for that size and rate and
// sets the flags it finds; leaves the device's format alone.
void probe_camera_flags(int descriptor, int allow_nativeH264format, int width, int height,
                        int frame_rate_numerator, int frame_rate_denominator, camera_flags* out);
