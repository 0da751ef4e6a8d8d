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

}  // namespace
