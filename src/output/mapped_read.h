// SPDX-License-Identifier: MIT
// A buffer's bytes, mapped for reading while the holder lives; for the output folder.
#pragma once

#include <gst/gst.h>

struct mapped_read {
  GstBuffer* buffer;
  GstMapInfo info{};
  bool ok;
  explicit mapped_read(GstBuffer* b) : buffer(b), ok(gst_buffer_map(b, &info, GST_MAP_READ)) {}
  ~mapped_read() {
    if (ok) gst_buffer_unmap(buffer, &info);
  }
};
