// The one open camera, shared by the probe and the capture code of this folder (and
// read by the camera tests). Nothing outside src/camera writes it.
#pragma once

#include <cstdarg>
#include <memory>

#include <glib.h>

#include "camera/camera.h"

namespace camera_device {

inline const char* dev_name = "/dev/video0";
inline int fd = -1;  // -1 while no device is open
inline std::unique_ptr<mapped_buffer[]> buffers;
inline unsigned int n_buffers = 0;  // entries of `buffers` mapped so far
inline guint8 camera_verbose = 0;   // gates the probe's console listing

// Formats `format` (every %s is the device path) into the 100-byte failure text and
// reports it with `saved_errno`, the error of the call that failed: the console line
// written before may have changed errno since.
[[noreturn]] void fail(int saved_errno, const char* format, ...) G_GNUC_PRINTF(2, 3);

}  // namespace camera_device
