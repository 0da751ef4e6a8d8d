// SPDX-License-Identifier: MIT
// The rules that turn a PipeWire node's formats into camtap's road, and a target into a
// node: the same interval rule as the V4L2 probe, and the session manager's default.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camtap/pipewire.h"

namespace {

camtap::pipewire_camera node(const char* name, const char* serial, int priority, const char* formats) {
  gst_init(nullptr, nullptr);
  camtap::pipewire_camera camera;
  camera.name = name;
  camera.serial = serial;
  camera.description = name;
  camera.priority = priority;
  camera.formats.reset(gst_caps_from_string(formats));
  return camera;
}

TEST(PipeWireRules, TheTargetIsANameOrASerialAndTheDefaultIsTheSessionManagers) {
  std::vector<camtap::pipewire_camera> cameras;
  cameras.push_back(node("old", "18", 0, "video/x-raw"));
  cameras.push_back(node("new", "40", 0, "video/x-raw"));
  cameras.push_back(node("preferred", "30", 1000, "video/x-raw"));
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "old")->name, "old");
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "40")->name, "new");
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "nosuch"), nullptr);
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "preferred");
  cameras[0].session_default = true;
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "old") << "the session's default first";
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "40")->name, "new") << "a target before the default";
  cameras[0].session_default = false;
  cameras.pop_back();
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "new") << "equal priority: the newest";
  EXPECT_EQ(camtap::choose_pipewire_camera({}, ""), nullptr);
  EXPECT_EQ(camtap::pipewire_camera_list(cameras), "old (serial 18), new (serial 40)");
  EXPECT_EQ(camtap::pipewire_target_of("pipewire:fake-camera"), "fake-camera");
  EXPECT_FALSE(camtap::is_pipewire_input("/dev/video0"));
}

TEST(PipeWireRules, TheNodesFormatsGiveTheProbesFlags) {
  const char* webcam =
      "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 }; "
      "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1; "
      "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, width=(int)640, height=(int)480, "
      "framerate=(fraction)30/1";
  const struct {
    const char* formats;
    bool native;
    int width, height, numerator, denominator;
    camtap::camera_flags flags;  // camera_h264, camera_mjpeg, raw_rate_ok, mjpeg_rate_ok
  } cases[] = {
      {webcam, true, 640, 480, 30, 1, {1, 1, 1, 0}},
      {webcam, false, 640, 480, 15, 1, {0, 1, 1, 0}},
      {webcam, true, 1280, 720, 30, 1, {0, 1, 0, 1}},   // no H.264 at that size: not the camera's road
      {webcam, true, 640, 480, 25, 1, {1, 1, 0, 0}},    // a rate it lacks
      {webcam, true, 640, 360, 30, 1, {0, 1, 0, 0}},    // a size it lacks
      // 30000/1001 matches an interval of 1001/30000 only, by the cross products.
      {"video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction)30000/1001", false,
       640, 480, 30000, 1001, {0, 0, 1, 0}},
      {"video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction)30000/1001", false,
       640, 480, 30, 1, {0, 0, 0, 0}},
      // Ranges: any size within; a rate range counts by its highest rate, as the V4L2 probe's.
      {"video/x-raw, format=(string){ RGB, UYVY }, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ], "
       "framerate=(fraction)[ 0/1, 30/1 ]",
       false, 640, 480, 30, 1, {0, 0, 1, 0}},
      {"video/x-raw, format=(string){ RGB, UYVY }, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ], "
       "framerate=(fraction)[ 0/1, 30/1 ]",
       false, 640, 480, 15, 1, {0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    const auto camera = node("n", "1", 0, k.formats);
    const auto f = camtap::probe_pipewire_camera(camera, k.native, k.width, k.height, k.numerator, k.denominator);
    SCOPED_TRACE(std::string(k.formats) + " at " + std::to_string(k.width) + "x" + std::to_string(k.height) + "@" +
                 std::to_string(k.numerator) + "/" + std::to_string(k.denominator));
    EXPECT_EQ(f.camera_h264, k.flags.camera_h264);
    EXPECT_EQ(f.camera_mjpeg, k.flags.camera_mjpeg);
    EXPECT_EQ(f.raw_rate_ok, k.flags.raw_rate_ok);
    EXPECT_EQ(f.mjpeg_rate_ok, k.flags.mjpeg_rate_ok);
  }
}

// What the source asks of the node names what the node has of what was asked: a raw
// filter must name a format, or PipeWire's V4L2 node refuses to negotiate.
TEST(PipeWireRules, TheSourceAsksForWhatTheNodeOffers) {
  const auto camera = node("n", "1", 0,
                           "video/x-raw, format=(string){ UYVY, RGB }, width=(int)640, height=(int)480, "
                           "framerate=(fraction)30/1; image/jpeg, width=(int)1280, height=(int)720, "
                           "framerate=(fraction)30/1");
  const auto mjpeg_only = node("m", "2", 0, "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1");
  const struct {
    const camtap::pipewire_camera* camera;
    camtap::capture_path path;
    int width, height;
    const char* caps;
    bool decode;
  } cases[] = {
      {&camera, camtap::capture_path::encodebin_raw_rate, 640, 480,
       "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480, framerate=(fraction)30/1", false},
      {&camera, camtap::capture_path::encodebin_negotiated, 320, 240, "video/x-raw, format=(string)UYVY", false},
      {&camera, camtap::capture_path::theora_mjpeg_rate, 1280, 720,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", false},
      {&mjpeg_only, camtap::capture_path::theora_negotiated, 1280, 720,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", true},
  };
  for (const auto& k : cases) {
    bool decode = false;
    const auto caps = camtap::pipewire_source_caps(*k.camera, k.path, k.width, k.height, 30, 1, &decode);
    g_autofree gchar* text = gst_caps_to_string(caps.get());
    EXPECT_STREQ(text, k.caps);
    EXPECT_EQ(decode, k.decode) << text;
  }
}

}  // namespace
