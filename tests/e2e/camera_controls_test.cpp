// SPDX-License-Identifier: MIT
// The camera's controls over the link: listed before the first buffer and after each
// change, set at the start and by the parent's command, with what the camera refuses
// told once per control.
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <string>
#include <vector>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The V4L2 roads at 352x288, on a camera with a webcam's controls.
const road raw_road{"encodebin from YUYV", {"-e"}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}}, test::codec::h264};
const road mjpeg_road{"encodebin from MJPG", {"-e"}, {{"FAKE_V4L2_FORMATS", "MJPG:352x288=1/30"}}, test::codec::h264};
const road camera_road{"camera H.264", {"-e", "-a"}, {{"FAKE_V4L2_FORMATS", "H264:352x288=1/30"}}, test::codec::h264};

camtap::launch with_controls(const road& r, std::vector<std::string> more, env_list env = {}) {
  road given = r;
  given.args.insert(given.args.end(), more.begin(), more.end());
  env.emplace_back("FAKE_V4L2_WEBCAM_CONTROLS", "1");
  return launch_on(given, env);
}

const camtap::camera_control* named(const std::vector<camtap::camera_control>& list, const std::string& name) {
  for (const auto& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

// Buffers up to (and with) the first that comes with a list in which `name` has
// `value`; the list in *list. Empty when none came, in 300 buffers (ten seconds of the
// camera's: a live camera never runs dry, so a list that is not coming must not hang).
std::vector<camtap::data_frame> until_listed(camtap::child& c, const std::string& name, std::int64_t value,
                                             std::vector<camtap::camera_control>* list) {
  std::vector<camtap::data_frame> frames;
  while (frames.size() < 300) {
    auto f = c.next_frame(test::scaled(20s));
    if (!f) break;
    frames.push_back(std::move(*f));
    const auto& listed = frames.back().controls;
    if (!listed) continue;
    const camtap::camera_control* control = named(*listed, name);
    if (control != nullptr && control->value == value) {
      *list = *listed;
      return frames;
    }
  }
  return {};
}

double mean_luma(const std::vector<camtap::data_frame>& frames, std::size_t from) {
  return test::mean_luma(test::payloads(frames), test::codec::h264, from);
}

TEST(CameraControls, ListedBeforeTheFirstBufferAndAgainAfterASet) {
  for (const road& r : {raw_road, mjpeg_road, camera_road}) {
    SCOPED_TRACE(r.name);
    const std::string trace = test::make_temp_dir() + "/trace";
    camtap::child c(with_controls(r, {"--controls"}, {{"FAKE_V4L2_TRACE", trace}}));
    auto first = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(first) << c.failure();
    ASSERT_TRUE(first->controls);
    const auto& list = *first->controls;
    const camtap::camera_control* brightness = named(list, "brightness");
    ASSERT_NE(brightness, nullptr);
    EXPECT_EQ(brightness->id, static_cast<std::uint32_t>(V4L2_CID_BRIGHTNESS));
    EXPECT_EQ(brightness->type, "int");
    EXPECT_EQ(brightness->minimum, 0);
    EXPECT_EQ(brightness->maximum, 255);
    EXPECT_EQ(brightness->default_value, 128);
    EXPECT_EQ(brightness->value, 128);
    const camtap::camera_control* power_line = named(list, "power_line_frequency");
    ASSERT_NE(power_line, nullptr);
    EXPECT_EQ(power_line->type, "menu");
    EXPECT_EQ(power_line->menu.size(), 4u);
    const camtap::camera_control* temperature = named(list, "white_balance_temperature");
    ASSERT_NE(temperature, nullptr);
    EXPECT_TRUE(temperature->inactive);
    for (const char* name : {"contrast", "saturation", "white_balance_automatic", "gain", "sharpness", "auto_exposure",
                             "exposure_time_absolute", "focus_automatic_continuous", "focus_absolute",
                             "zoom_absolute", "pan_absolute", "tilt_absolute"})
      EXPECT_NE(named(list, name), nullptr) << name;
    EXPECT_EQ(named(list, "video_bitrate") != nullptr, std::string(r.name) == camera_road.name);
    // Only with a change does the list come again; the manual white balance loses its
    // inactive flag with the automatic one.
    ASSERT_TRUE(c.set_control(V4L2_CID_AUTO_WHITE_BALANCE, 0));
    std::vector<camtap::camera_control> after;
    const auto frames = until_listed(c, "white_balance_automatic", 0, &after);
    ASSERT_FALSE(frames.empty()) << "no list after the set";
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_FALSE(frames[i].controls) << i;
    ASSERT_NE(named(after, "white_balance_temperature"), nullptr);
    EXPECT_FALSE(named(after, "white_balance_temperature")->inactive);
    c.close_input();
    ASSERT_TRUE(c.wait(test::scaled(20s)));
    EXPECT_NE(test::read_file(trace).find(" white_balance_automatic=0 = 0\n"), std::string::npos);
    EXPECT_EQ(c.stray_data_bytes(), 0u);
  }
}

// Brightness set at the start holds from the first picture, and the parent's command
// changes it in the decoded pictures that follow.
TEST(CameraControls, BrightnessFromTheFirstPictureAndOnCommand) {
  camtap::child c(with_controls(raw_road, {"--controls", "--control", "brightness=200"}));
  std::vector<camtap::data_frame> bright = take(c, 10);
  ASSERT_EQ(bright.size(), 10u) << c.failure();
  ASSERT_TRUE(bright[0].controls);
  EXPECT_EQ(named(*bright[0].controls, "brightness")->value, 200);
  ASSERT_TRUE(c.set_control(V4L2_CID_BRIGHTNESS, 128));
  std::vector<camtap::camera_control> list;
  std::vector<camtap::data_frame> frames = until_listed(c, "brightness", 128, &list);
  ASSERT_FALSE(frames.empty());
  // Pictures the camera took before the set may still be on their way behind the list.
  const std::size_t later = bright.size() + frames.size() + 10;
  bright.insert(bright.end(), frames.begin(), frames.end());
  for (auto& f : take(c, 20)) bright.push_back(std::move(f));
  const double first = mean_luma(std::vector<camtap::data_frame>(bright.begin(), bright.begin() + 1), 0);
  const double plain = mean_luma(bright, later);
  EXPECT_NEAR(first - plain, 72, 12) << "first picture " << first << ", after the set " << plain;
}

// Another program on the same camera (v4l2-ctl, a video-call application) sets the
// brightness at the camera's 30th frame: the parent, sending no command, gets the list
// again with the new value, and on the raw road the pictures follow.
TEST(CameraControls, AChangeByAnotherProgramIsListedWithoutACommand) {
  for (const road& r : {raw_road, mjpeg_road, camera_road}) {
    SCOPED_TRACE(r.name);
    camtap::child c(with_controls(r, {"--controls"}, {{"FAKE_V4L2_QUIRKS", "control=brightness:200@30"}}));
    std::vector<camtap::data_frame> frames = take(c, 1);
    ASSERT_EQ(frames.size(), 1u) << c.failure();
    ASSERT_TRUE(frames[0].controls);
    EXPECT_EQ(named(*frames[0].controls, "brightness")->value, 128);
    std::vector<camtap::camera_control> list;
    std::vector<camtap::data_frame> until = until_listed(c, "brightness", 200, &list);
    ASSERT_FALSE(until.empty()) << "no list after the camera's change";
    for (std::size_t i = 0; i + 1 < until.size(); ++i) EXPECT_FALSE(until[i].controls) << i;
    if (std::string(r.name) == raw_road.name) {
      // Pictures the camera took before the change may still be on their way behind the list.
      const std::size_t later = 1 + until.size() + 10;
      frames.insert(frames.end(), until.begin(), until.end());
      for (auto& f : take(c, 20)) frames.push_back(std::move(f));
      const double plain = mean_luma(std::vector<camtap::data_frame>(frames.begin(), frames.begin() + 1), 0);
      const double bright = mean_luma(frames, later);
      EXPECT_NEAR(bright - plain, 72, 12) << "first picture " << plain << ", after the change " << bright;
    }
    end(c);
  }
}

// A value out of range and an unknown id are each warned of once, however often they
// come; the warning names the control and its range.
TEST(CameraControls, RefusedValuesAreWarnedOfOncePerControl) {
  for (const road& r : {raw_road, camera_road}) {
    SCOPED_TRACE(r.name);
    camtap::child c(with_controls(r, {}));
    ASSERT_TRUE(c.next_frame(test::scaled(20s))) << c.failure();
    constexpr std::uint32_t unknown = V4L2_CID_BRIGHTNESS + 0x70;
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(c.set_control(V4L2_CID_BRIGHTNESS, 300));
      ASSERT_TRUE(c.set_control(unknown, 1));
    }
    ASSERT_TRUE(c.set_control(V4L2_CID_GAIN, -1));  // told after the others
    std::vector<std::string> warnings;
    while (auto e = c.next_event(test::scaled(20s))) {
      ASSERT_EQ(e->kind, camtap::event_kind::warning) << e->text;
      warnings.push_back(e->text);
      if (e->text.rfind("control gain", 0) == 0) break;
    }
    ASSERT_EQ(warnings.size(), 3u) << testing::PrintToString(warnings);
    EXPECT_EQ(warnings[0], "control brightness not set: brightness takes 0 to 255, not 300");
    EXPECT_NE(warnings[1].find("control 0x00980970 not set: the camera has no such control (its controls: brightness, "),
              std::string::npos)
        << warnings[1];
    EXPECT_EQ(warnings[2], "control gain not set: gain takes 0 to 255, not -1");
  }
}

TEST(CameraControls, PowerLineIsSetBeforeTheFirstFrame) {
  for (const road& r : {raw_road, camera_road}) {
    SCOPED_TRACE(r.name);
    const std::string trace = test::make_temp_dir() + "/trace";
    camtap::child c(with_controls(r, {"--power-line", "50"}, {{"FAKE_V4L2_TRACE", trace}}));
    ASSERT_TRUE(c.next_frame(test::scaled(20s))) << c.failure();
    const std::string calls = test::read_file(trace);
    const auto set = calls.find(" VIDIOC_S_CTRL power_line_frequency=1 = 0\n");
    ASSERT_NE(set, std::string::npos) << calls;
    // Before the stream starts.
    EXPECT_LT(set, calls.find(" VIDIOC_STREAMON")) << calls;
  }
}

TEST(CameraControls, AnUnknownNameIsAStartUpErrorThatListsTheControls) {
  camtap::child c(with_controls(raw_road, {"--control", "britghness=20"}));
  ASSERT_TRUE(c.wait(test::scaled(20s)));
  EXPECT_EQ(c.exit_code(), 255);
  EXPECT_NE(c.standard_output().find("--control britghness=20: the camera at /dev/video0 has no control "
                                     "'britghness'; the camera's controls: brightness, contrast, saturation"),
            std::string::npos)
      << c.standard_output();
  EXPECT_FALSE(c.next_frame(0ms));
}

}  // namespace
