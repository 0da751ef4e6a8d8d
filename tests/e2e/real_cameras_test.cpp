// SPDX-License-Identifier: MIT
// Format lists real cameras advertise, in the emulated camera: camtap takes what they
// offer as they offer it.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// The Raspberry Pi camera (bcm2835 driver): every size on a grid, every interval from
// 1/90 to 1/1.
const char* const pi_camera = "YU12:32x32-2592x1944/2x2=1/90-1/1;H264:32x32-2592x1944/2x2=1/90-1/1";

// A rate inside a continuous range is offered: the camera is set to it, and nobody is
// told otherwise.
TEST(RealCameras, ARateInsideAContinuousRangeIsTaken) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } roads[] = {{"Theora", {}}, {"encodebin", {"-e"}}, {"the camera's H.264", {"-e", "-a"}}};
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string dir = test::make_temp_dir();
    auto args = r.args;
    args.insert(args.end(), {"-w", "640", "-h", "480", "-N", "15", "-b", "5", "--stream-info"});
    camtap::launch how =
        test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", pi_camera}, {"FAKE_V4L2_TRACE", dir + "/trace"}});
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child c(how);
    std::string told;
    for (;;) {
      auto e = c.next_event(test::scaled(30s));
      ASSERT_TRUE(e) << "the capture did not end";
      if (e->kind == camtap::event_kind::eos) break;
      told += e->text + "\n";
      while (c.next_frame(0ms)) {
      }
    }
    c.close_input();
    c.wait(test::scaled(20s));
    EXPECT_NE(test::read_file(dir + "/trace").find("VIDIOC_S_PARM 1/15 -> 1/15 = 0"), std::string::npos)
        << test::read_file(dir + "/trace");
    EXPECT_EQ(told.find("capture rate"), std::string::npos) << told;
  }
}

// A Logitech C920's list at 640x480: raw, H.264 and MJPEG at 30 fps.
const char* const c920_at_640 = "YUYV:640x480=1/30,1/15;H264:640x480=1/30,1/15;MJPG:640x480=1/30,1/15";

// -e without -a: camtap's own encoder encodes, also where the camera offers H.264 at the
// size and rate (encodebin would pass the camera's on as it came).
TEST(RealCameras, EncodebinNeverTakesTheCamerasH264) {
  const std::string dir = test::make_temp_dir();
  camtap::launch how = test::camtap_on_camera({"-e", "-w", "640", "-h", "480", "-N", "30", "-b", "10"},
                                              {{"FAKE_V4L2_FORMATS", c920_at_640}, {"FAKE_V4L2_TRACE", dir + "/trace"}});
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  camtap::child c(how);
  std::vector<std::vector<std::uint8_t>> buffers;
  while (auto frame = c.next_frame(test::scaled(20s))) buffers.push_back(frame->bytes);
  c.close_input();
  c.wait(test::scaled(20s));
  const std::string trace = test::read_file(dir + "/trace");
  EXPECT_NE(trace.find("VIDIOC_S_FMT YUYV 640x480 = 0"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("VIDIOC_S_FMT H264"), std::string::npos) << trace;
  ASSERT_EQ(buffers.size(), 10u);
  EXPECT_TRUE(test::in_camera_order(test::decode_sequences(buffers, test::codec::h264)));
}

}  // namespace
