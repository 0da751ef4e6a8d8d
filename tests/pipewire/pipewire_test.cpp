// SPDX-License-Identifier: MIT
// pipewiresrc, in this process, against a private PipeWire daemon and WirePlumber
// (tests/support/pipewire_daemon.h): PipeWire's test picture named both ways
// target-object= allows, PipeWire's V4L2 source over the emulated camera in each
// format it offers, and a descriptor connected beforehand, as the camera portal
// hands one out. What arrives is decoded and the camera's barcode read back.
#include "pattern.h"
#include "pipewire_daemon.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every consumer says what it wants: WirePlumber links only streams of the target's
// media type, and pipewiresrc names none of its own.
const std::string video_stream = "stream-properties=props,media.type=Video";

struct capture {
  std::string caps;                                 // what pipewiresrc delivered
  std::vector<std::optional<uint32_t>> barcodes;    // one per frame at "out" (GRAY8 there)
  std::string error;                                // the first error on the bus
};

// Plays `launch` (a pipewiresrc named "source", an appsink named "out") until `frames`
// frames reach "out" or 30 seconds pass.
capture play(const std::string& launch, size_t frames) {
  capture result;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr) {
    result.error = error ? error->message : "cannot parse";
    g_clear_error(&error);
    return result;
  }
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "source");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (result.barcodes.size() < frames) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), static_cast<GstClockTime>(left.count()));
    if (sample == nullptr) break;
    if (result.caps.empty()) {
      GstPad* pad = gst_element_get_static_pad(source, "src");
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        gchar* text = gst_caps_to_string(caps);
        result.caps = text;
        g_free(text);
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
    }
    GstVideoInfo info;
    GstMapInfo map;
    std::optional<uint32_t> barcode;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_GRAY8 &&
        gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      barcode = read_sequence(map.data, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info),
                              GST_VIDEO_INFO_PLANE_STRIDE(&info, 0));
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    result.barcodes.push_back(barcode);
    gst_sample_unref(sample);
  }
  GstBus* bus = gst_element_get_bus(pipeline);
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    result.error = failure->message;
    g_clear_error(&failure);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(source);
  gst_object_unref(pipeline);
  return result;
}

// Every frame carries the camera's barcode, and each index comes after the one before
// in the camera's 64-frame loop; a live camera may skip frames, never go back.
::testing::AssertionResult camera_frames(const std::vector<std::optional<uint32_t>>& barcodes) {
  for (size_t i = 0; i < barcodes.size(); ++i) {
    if (!barcodes[i]) return ::testing::AssertionFailure() << "frame " << i << " has no barcode";
    if (i == 0) continue;
    const uint32_t step = (*barcodes[i] + 64 - *barcodes[i - 1]) % 64;
    if (step == 0 || step >= 32)
      return ::testing::AssertionFailure() << "frame " << i << ": index " << *barcodes[i] << " after "
                                           << *barcodes[i - 1];
  }
  return ::testing::AssertionSuccess();
}

class PipeWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  // This process's PipeWire clients reach `daemon` (or, with no daemon, nothing).
  static void reach(const test::pipewire_daemon& daemon) {
    for (const auto& [name, value] : daemon.client_env()) setenv(name.c_str(), value.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");  // a remote named here would be looked for instead
  }
};

// --- PipeWire's test picture ---

struct named_target {
  const char* how;   // "node.name" or "object.serial"
  const char* caps;  // what the consumer asks of the node
  const char* delivered;
};

TEST_F(PipeWire, TestPictureByNameOrSerial) {
  const named_target cases[] = {
      {"node.name", "video/x-raw,format=RGB", "video/x-raw, format=(string)RGB, width=(int)320, height=(int)240"},
      {"object.serial", "video/x-raw,format=UYVY,width=640,height=480",
       "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    test::pipewire_daemon daemon({.camera = false});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    reach(daemon);
    const std::string target = std::string(c.how) == "node.name" ? "test-camera" : daemon.serial_of("test-camera");
    ASSERT_FALSE(target.empty()) << daemon.log();
    capture got = play("pipewiresrc name=source target-object=" + target + " " + video_stream + " ! " + c.caps +
                           " ! appsink name=out sync=false",
                       10);
    EXPECT_EQ(got.barcodes.size(), 10u) << got.error << "\n" << daemon.log();
    EXPECT_EQ(got.caps.rfind(c.delivered, 0), 0u) << got.caps;
    EXPECT_TRUE(daemon.stop()) << daemon.log();
  }
}

// --- PipeWire's V4L2 source over the emulated camera ---

struct camera_format {
  const char* name;
  const char* caps;       // what the consumer asks of the node
  const char* decode;     // from what pipewiresrc delivers to raw video
  const char* delivered;  // the start of pipewiresrc's caps
};

TEST_F(PipeWire, V4l2NodeDeliversEveryFormatOfTheCamera) {
  const camera_format cases[] = {
      {"YUYV", "video/x-raw,format=YUY2,width=640,height=480", "identity",
       "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction)30/1"},
      {"MJPG", "image/jpeg,width=352,height=288", "jpegdec",
       "image/jpeg, width=(int)352, height=(int)288, framerate=(fraction)30/1"},
      // Passed through as the camera encoded it: PipeWire 0.3.65 offers H.264 as is.
      {"H264", "video/x-h264", "h264parse ! avdec_h264",
       "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, width=(int)640, height=(int)480"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30;MJPG:352x288=1/30;H264:640x480=1/30"}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    reach(daemon);
    capture got = play("pipewiresrc name=source target-object=fake-camera " + video_stream + " ! " + c.caps + " ! " +
                           c.decode + " ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=out sync=false",
                       20);
    EXPECT_EQ(got.barcodes.size(), 20u) << got.error << "\n" << daemon.log();
    EXPECT_TRUE(camera_frames(got.barcodes));
    EXPECT_EQ(got.caps.rfind(c.delivered, 0), 0u) << got.caps;
    EXPECT_TRUE(daemon.stop()) << daemon.log();
  }
}

// --- the portal's way: a descriptor already connected ---

TEST_F(PipeWire, ConnectedDescriptorReachesTheCamera) {
  test::pipewire_daemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // No socket where this process would look: only the descriptor leads to the daemon.
  char nowhere[] = "/tmp/camtap-nowhere-XXXXXX";
  ASSERT_NE(mkdtemp(nowhere), nullptr);
  setenv("XDG_RUNTIME_DIR", nowhere, 1);
  setenv("PIPEWIRE_RUNTIME_DIR", nowhere, 1);
  const int fd = daemon.connect();
  ASSERT_GE(fd, 0);
  capture got = play("pipewiresrc name=source fd=" + std::to_string(fd) + " target-object=fake-camera " + video_stream +
                         " ! video/x-raw,format=YUY2 ! videoconvert ! video/x-raw,format=GRAY8 ! appsink name=out sync=false",
                     20);
  EXPECT_EQ(got.barcodes.size(), 20u) << got.error << "\n" << daemon.log();
  EXPECT_TRUE(camera_frames(got.barcodes));
  close(fd);  // pipewiresrc works on a copy of its own
  rmdir(nowhere);
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

}  // namespace
