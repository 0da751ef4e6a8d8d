// SPDX-License-Identifier: MIT
// The test capture bin against the emulated camera: what camtap relies on of an
// outside H.264 capture element.
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/encoding-profile.h>
#include <gtest/gtest.h>

namespace {

// Runs the bin in a pipeline against an appsink and checks what comes out. make_bin creates the
// element and limits its source to a number of frames; run_capture plays it until samples stop and
// gathers the results the tests assert on. The deleters let unique_ptr own GStreamer references.
// main must point GStreamer at the plugin before initialising it.
struct object_unref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct caps_unref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
struct sample_unref {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using element_ptr = std::unique_ptr<GstElement, object_unref>;
using caps_ptr = std::unique_ptr<GstCaps, caps_unref>;
using sample_ptr = std::unique_ptr<GstSample, sample_unref>;

// Limits a single pull, not the whole run, so the first one must also cover camera and encoder
// start-up.
constexpr GstClockTime sample_deadline = 20 * GST_SECOND;

// The caps camtap gives the profile and its application sink.
caps_ptr h264_caps(int width, int height, int rate) {
  // bpp, depth and endianness describe raw pixels, not H.264; they are here to show that the bin's
  // caps setter joins them to the output.
  return caps_ptr(gst_caps_new_simple(
      "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "width", G_TYPE_INT, width,
      "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION, rate, 1, "bpp", G_TYPE_INT, 16,
      "depth", G_TYPE_INT, 16, "endianness", G_TYPE_INT, G_LITTLE_ENDIAN, nullptr));
}

struct capture_run {
  int buffers = 0;
  bool eos = false;
  bool starts_with_start_code = false;
  bool has_sps = false;
  caps_ptr caps;
};

bool holds_sps(const guint8* data, gsize size) {
  // Looks for the start code 00 00 01 and a NAL type of 7 in the low five bits of the next byte:
  // 0x67 & 0x1f is 7. A four-byte start code matches one position later. Adding to i, not
  // subtracting from size, avoids unsigned wrap on short buffers.
  for (gsize i = 0; i + 4 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1f) == 7) {
      return true;
    }
  }
  return false;
}

// bin ! appsink caps=sink_caps, run until end of stream (the source's num-buffers).
capture_run run_capture(GstElement* bin, GstCaps* sink_caps) {
  element_ptr pipeline(gst_pipeline_new("capture"));
  GstElement* sink = gst_element_factory_make("appsink", "sink");
  g_object_set(sink, "caps", sink_caps, "sync", FALSE, nullptr);
  // The pipeline takes over the floating sink but adds a second reference to bin, which the caller
  // still owns afterwards.
  gst_bin_add_many(GST_BIN(pipeline.get()), bin, sink, nullptr);
  capture_run run;
  if (!gst_element_link(bin, sink)) return run;

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // A null sample ends the loop both at end of stream and when the deadline passes; the eos field
  // tells them apart.
  while (sample_ptr sample{gst_app_sink_try_pull_sample(GST_APP_SINK(sink), sample_deadline)}) {
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      if (run.buffers == 0) {
        run.starts_with_start_code = map.size > 4 && map.data[0] == 0 && map.data[1] == 0 &&
                                     (map.data[2] == 1 || (map.data[2] == 0 && map.data[3] == 1));
        run.has_sps = holds_sps(map.data, map.size);
        // The caps belong to the sample, which is released at the end of this pass, so a reference
        // is taken.
        run.caps.reset(gst_caps_ref(gst_sample_get_caps(sample.get())));
      }
      gst_buffer_unmap(buffer, &map);
    }
    ++run.buffers;
  }
  // Must be read before the pipeline stops, because a stopped appsink reports end of stream too.
  run.eos = gst_app_sink_is_eos(GST_APP_SINK(sink));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return run;
}

element_ptr make_bin(int num_buffers) {
  GstElement* bin = gst_element_factory_make("testh264capturebin", nullptr);
  if (!bin) return element_ptr();
  GstElement* source = nullptr;
  g_object_get(bin, "source", &source, nullptr);
  if (source) {
    g_object_set(source, "num-buffers", num_buffers, "do-timestamp", TRUE, nullptr);
    gst_object_unref(source);
  }
  // Turns the floating reference into one the smart pointer can own, so the bin outlives the
  // pipeline in run_capture.
  return element_ptr(GST_ELEMENT(gst_object_ref_sink(bin)));
}

TEST(CaptureBin, HandsOutItsCameraSource) {
  element_ptr bin = make_bin(1);
  ASSERT_TRUE(bin) << "testh264capturebin not found on GST_PLUGIN_PATH";
  GstElement* source = nullptr;
  g_object_get(bin.get(), "source", &source, nullptr);
  ASSERT_NE(source, nullptr);
  for (const char* property : {"device", "num-buffers", "do-timestamp"}) {
    EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(source), property), nullptr)
        << property;
  }
  gst_object_unref(source);
}

TEST(CaptureBin, OutputTakesTheProfileFormat) {
  element_ptr bin = make_bin(5);
  ASSERT_TRUE(bin);
  caps_ptr format = h264_caps(320, 240, 30);
  caps_ptr restriction(gst_caps_from_string("video/x-raw, format=(string)I420"));
  // The bin reads the format but not the restriction; it sets I420 on its raw caps itself.
  GstEncodingVideoProfile* profile =
      gst_encoding_video_profile_new(format.get(), nullptr, restriction.get(), 0);
  g_object_set(bin.get(), "profile", profile, nullptr);
  g_object_unref(profile);

  capture_run run = run_capture(bin.get(), format.get());
  // One frame in, one frame out: the encoder holds nothing back at end of stream.
  EXPECT_EQ(run.buffers, 5);
  EXPECT_TRUE(run.eos);
  EXPECT_TRUE(run.starts_with_start_code);
  EXPECT_TRUE(run.has_sps);
  ASSERT_TRUE(run.caps);
  // The output may carry extra fields such as level, but a missing width or bpp would make it no
  // subset.
  EXPECT_TRUE(gst_caps_is_subset(run.caps.get(), format.get()))
      << gst_caps_to_string(run.caps.get());
}

TEST(CaptureBin, WithoutAProfileStillProducesH264) {
  element_ptr bin = make_bin(3);
  ASSERT_TRUE(bin);
  caps_ptr any_h264(gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream"));

  capture_run run = run_capture(bin.get(), any_h264.get());
  EXPECT_EQ(run.buffers, 3);
  EXPECT_TRUE(run.eos);
  EXPECT_TRUE(run.starts_with_start_code);
  EXPECT_TRUE(run.has_sps);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The plugin is found on its build directory.
  setenv("GST_PLUGIN_PATH", CAPTUREBIN_PLUGIN_DIR, 1);
  // Plugin paths are read during initialisation, so the variable has to be set by now.
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
