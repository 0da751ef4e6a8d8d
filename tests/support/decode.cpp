// SPDX-License-Identifier: MIT
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "pattern.h"
#include "support.h"

namespace test {

// Decodes encoded buffers back into pictures and derives from their luma what a test can compare:
// the mean brightness, or the frame index in the barcode. decode_pictures() runs a GStreamer
// pipeline and hands each picture to a callback, and mean_luma() and decode_sequences() are built
// on it. in_camera_order() then judges indices such as decode_sequences() returns. The luma
// pointer belongs to a mapped buffer, so a callback must copy what it wants to keep.
bool decode_pictures(const std::vector<std::vector<std::uint8_t>>& buffers, codec kind,
                     const std::function<void(const std::uint8_t* luma, int width, int height, int stride)>& visit) {
  const char* description =
      kind == codec::theora
          ? "appsrc name=in caps=video/x-theora ! theoradec ! videoconvert ! "
            "video/x-raw,format=I420 ! appsink name=out sync=false"
          : "appsrc name=in caps=video/x-h264,stream-format=byte-stream ! h264parse ! avdec_h264 ! "
            "videoconvert ! video/x-raw,format=I420 ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(description, nullptr);
  if (pipe == nullptr) return false;
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipe), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  g_object_set(in, "format", GST_FORMAT_TIME, "block", TRUE, nullptr);
  // Zero means no limit. Every buffer is pushed before the first picture is pulled, and a push
  // blocks while appsrc is full, so a bounded appsink could stall the pipeline and this thread
  // with it.
  g_object_set(out, "max-buffers", 0u, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  for (const auto& bytes : buffers) {
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    // The push takes over the buffer's reference, so there is no unref here.
    gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  for (;;) {
    // Null means the end of the stream or 20 seconds without a picture, so a stalled decoder also
    // ends the loop.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 20 * GST_SECOND);
    if (sample == nullptr) break;
    GstCaps* caps = gst_sample_get_caps(sample);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    gst_structure_get_int(s, "width", &width);
    gst_structure_get_int(s, "height", &height);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      // I420: the luma plane comes first with a stride rounded up to 4.
      visit(map.data, width, height, (width + 3) & ~3);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return true;
}

double mean_luma(const std::vector<std::vector<std::uint8_t>>& buffers, codec kind, std::size_t from) {
  double sum = 0;
  std::size_t pictures = 0, index = 0;
  decode_pictures(buffers, kind, [&](const std::uint8_t* luma, int width, int height, int stride) {
    // Counts decoded pictures, not buffers: with `from` at 2, pictures 0 and 1 are left out.
    if (index++ < from) return;
    double total = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) total += luma[y * stride + x];
    sum += total / (width * height);
    ++pictures;
  });
  // A mean of bytes is never negative, so -1 says that no picture was left to average.
  return pictures > 0 ? sum / static_cast<double>(pictures) : -1;
}

std::vector<std::optional<std::uint32_t>> decode_sequences(
    const std::vector<std::vector<std::uint8_t>>& buffers, codec kind) {
  std::vector<std::optional<std::uint32_t>> indices;
  decode_pictures(buffers, kind, [&indices](const std::uint8_t* luma, int width, int height, int stride) {
    indices.push_back(read_sequence(luma, width, height, stride));
  });
  return indices;
}

bool in_camera_order(const std::vector<std::optional<std::uint32_t>>& indices, std::uint32_t loop) {
  std::optional<std::uint32_t> previous;
  for (const auto& index : indices) {
    if (!index) return false;
    if (previous) {
      // The step forward, modulo the loop. With a loop of 100, 98 then 3 gives 5 and passes; 3
      // then 98 gives 95, more than 50, and counts as backwards. Skipped frames pass up to half a
      // loop.
      const std::uint32_t step = (*index + loop - *previous) % loop;
      if (step == 0 || step > loop / 2) return false;  // repeated or went backwards
    }
    previous = index;
  }
  return !indices.empty();
}

}  // namespace test
