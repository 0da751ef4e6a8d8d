// SPDX-License-Identifier: MIT
// The faults USB cameras put in their streams (empty buffers, buffers flagged as
// errors, noise before the first picture, stamps that go back), sent by the emulated
// camera's quirks: camtap carries on, the parent's stream decodes without an error,
// its start times never go back, and the parent is told of the frames dropped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct faulty_run {
  std::vector<camtap::data_frame> frames;
  std::vector<camtap::event> events;
  std::string trace, err;
  int code = -1;
};

// `count` buffers from camtap on a camera with those quirks (--buffers, so the run
// ends by itself and says what it dropped; no display, so nothing is replayed).
faulty_run capture_with(std::vector<std::string> args, const std::string& formats, const std::string& quirks,
                        std::size_t count) {
  const std::string dir = test::make_temp_dir();
  args.insert(args.end(), {"-b", std::to_string(count)});
  camtap::launch how = test::camtap_on_camera(
      args, {{"FAKE_V4L2_FORMATS", formats}, {"FAKE_V4L2_QUIRKS", quirks}, {"FAKE_V4L2_TRACE", dir + "/trace"}});
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  camtap::child c(how);
  faulty_run run;
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = c.wait(50ms).has_value();
    while (auto frame = c.next_frame(0ms)) run.frames.push_back(std::move(*frame));
    while (auto e = c.next_event(0ms)) run.events.push_back(std::move(*e));
  }
  run.code = ended ? c.exit_code() : -1;
  run.err = c.standard_error();
  run.trace = test::read_file(dir + "/trace");
  return run;
}

bool decodes_cleanly(const std::vector<camtap::data_frame>& frames) {
  const std::string file = test::make_temp_dir() + "/stream.h264";
  std::ofstream out(file, std::ios::binary);
  for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  out.close();
  return test::run_command({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", file, "-f", "null", "-"}, 120s) == 0;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string warnings_of(const faulty_run& run) {
  std::string all;
  for (const auto& e : run.events)
    if (e.kind == camtap::event_kind::warning) all += e.text + "\n";
  return all;
}

TEST(StreamFaults, TheCamerasOwnH264CarriesOnDecodably) {
  const struct {
    const char* quirks;
    bool told;  // frames dropped as corrupt, so the parent hears of it
  } cases[] = {{"empty=5", true}, {"error=7", true}, {"corrupt_first=3", false}, {"tsback=10", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.quirks);
    const faulty_run run = capture_with({"-e", "-a", "-w", "352", "-h", "288", "-N", "30"}, "H264:352x288=1/30",
                                        k.quirks, 60);
    const std::string name = std::string(k.quirks).substr(0, std::string(k.quirks).find('='));
    ASSERT_NE(run.trace.find("quirk=" + name), std::string::npos) << "the camera sent no such fault";
    ASSERT_EQ(run.frames.size(), 60u) << run.err;
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(decodes_cleanly(run.frames)) << "a decoder error in what the parent got";
    for (std::size_t i = 1; i < run.frames.size(); ++i)
      EXPECT_GE(run.frames[i].start_ms, run.frames[i - 1].start_ms) << "buffer " << i << "'s start went back";
    const std::string told = warnings_of(run);
    if (k.told) {
      EXPECT_NE(told.find("corrupt frame"), std::string::npos) << told;
      EXPECT_NE(told.find("from the camera ("), std::string::npos) << told;
      // Told at the first drop, then at most once a second: fewer times than dropped.
      const std::size_t drops = count_of(run.trace, "quirk=" + name);
      EXPECT_LT(count_of(told, "corrupt frame"), drops);
      EXPECT_NE(run.err.find("corrupt frames from the camera were dropped in all"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(told.find("corrupt frame"), std::string::npos) << told;
    }
  }
}

// A picture decoded from a cut JPEG is grey where the data ran out: the bottom rows of
// the camera's pattern are never one flat grey.
bool bottom_is_flat_grey(const std::uint8_t* luma, int width, int height, int stride) {
  for (int y = height - height / 8; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (std::abs(luma[y * stride + x] - 128) > 4) return false;
  return true;
}

struct encoder_road {
  std::vector<std::string> args;
  const char* formats;
  test::codec kind;
};

// On the roads where v4l2src reads the camera and camtap decodes and encodes its
// frames: a broken frame never reaches the encoder, whatever the quirk.
void expect_no_broken_frame_encoded(const encoder_road& r) {
  const bool mjpeg = std::string(r.formats).rfind("MJPG", 0) == 0;
  const struct {
    const char* quirks;
    bool mjpeg_told;  // dropped as broken on an MJPEG camera, so the parent hears of it
  } quirks[] = {{"truncate=5", true}, {"error=7", true},       {"empty=5", true},   {"nodht", false},
                {"trailing=16", false}, {"corrupt_first=3", true}, {"tsback=10", false}, {"tsjump=20", false}};
  for (const auto& q : quirks) {
    const std::string name = std::string(q.quirks).substr(0, std::string(q.quirks).find('='));
    if (!mjpeg && (name == "nodht" || name == "trailing")) continue;  // JPEG's own faults
    SCOPED_TRACE(q.quirks);
    const faulty_run run = capture_with(r.args, r.formats, q.quirks, 20);
    ASSERT_NE(run.trace.find("quirk=" + name), std::string::npos) << "the camera sent no such fault";
    // --buffers counts the frames v4l2src takes from the camera, dropped ones too.
    ASSERT_GE(run.frames.size(), 12u) << run.err;
    EXPECT_EQ(run.code, 0) << run.err;
    if (r.kind == test::codec::h264) {
      EXPECT_TRUE(decodes_cleanly(run.frames)) << "a decoder error";
    }
    std::size_t pictures = 0, grey = 0;
    ASSERT_TRUE(test::decode_pictures(test::payloads(run.frames), r.kind,
                                      [&](const std::uint8_t* luma, int width, int height, int stride) {
                                        ++pictures;
                                        grey += bottom_is_flat_grey(luma, width, height, stride);
                                      }));
    EXPECT_GT(pictures, 0u) << "the stream does not decode";
    EXPECT_EQ(grey, 0u) << "pictures with a grey bottom: a cut frame was encoded";
    for (std::size_t i = 1; i < run.frames.size(); ++i)
      EXPECT_GE(run.frames[i].start_ms, run.frames[i - 1].start_ms) << "buffer " << i << "'s start went back";
    const bool told = warnings_of(run).find("corrupt frame") != std::string::npos;
    EXPECT_EQ(told, mjpeg && q.mjpeg_told) << warnings_of(run);
    if (told) {
      EXPECT_NE(run.err.find("corrupt frames from the camera were dropped in all"), std::string::npos);
    }
  }
}

TEST(StreamFaults, EncodebinFromMjpegEncodesNoBrokenFrame) {
  expect_no_broken_frame_encoded({{"-e", "-N", "30"}, "MJPG:352x288=1/30", test::codec::h264});
}

TEST(StreamFaults, EncodebinFromRawEncodesNoBrokenFrame) {
  expect_no_broken_frame_encoded({{"-e", "-N", "30"}, "YUYV:352x288=1/30", test::codec::h264});
}

TEST(StreamFaults, TheoraFromMjpegEncodesNoBrokenFrame) {
  expect_no_broken_frame_encoded({{"-N", "30"}, "MJPG:352x288=1/30", test::codec::theora});
}

// v4l2src waits for a camera that stopped sending; the parent hears of it after 2 s,
// and the capture goes on. A pause is no stall.
TEST(StreamFaults, AStallIsToldAndTheCaptureGoesOn) {
  const std::string stalled = "the camera sent no frame for 2 s";
  {
    SCOPED_TRACE("a camera that stalls for 3 s");
    camtap::child c(test::camtap_on_camera({"-e", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"},
                                                                 {"FAKE_V4L2_QUIRKS", "stall=10:3000"}}));
    std::size_t frames = 0, after_warning = 0;
    bool warned = false;
    while (after_warning < 10) {
      if (auto frame = c.next_frame(test::scaled(20s))) {
        ++frames;
        after_warning += warned;
      } else {
        break;
      }
      while (auto e = c.next_event(0ms)) warned |= e->kind == camtap::event_kind::warning && e->text == stalled;
    }
    EXPECT_TRUE(warned) << c.standard_error();
    EXPECT_EQ(after_warning, 10u) << "the capture did not go on";
    EXPECT_NE(c.standard_error().find("frames from the camera again"), std::string::npos) << c.standard_error();
  }
  {
    SCOPED_TRACE("a pause of 3 s");
    camtap::child c(test::camtap_on_camera({"-e", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}}));
    ASSERT_TRUE(c.next_frame(test::scaled(20s)));
    ASSERT_TRUE(c.set_state(camtap::requested_state::paused));
    while (auto e = c.next_event(3000ms)) EXPECT_NE(e->text, stalled) << "a pause told as a stall";
    ASSERT_TRUE(c.set_state(camtap::requested_state::playing));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.next_frame(test::scaled(20s)));
    while (auto e = c.next_event(0ms)) EXPECT_NE(e->text, stalled) << "a pause told as a stall";
  }
}

// A camera that refuses to stream (a Raspberry Pi unicam node, whose media pipeline
// only libcamera sets up, answers VIDIOC_STREAMON with EPIPE): the parent hears which
// call failed and why that usually happens, on every road that reads the camera.
TEST(StreamFaults, ARefusedStreamonNamesTheCallAndItsUsualCause) {
  const std::string cause = "usually because the camera's media pipeline is not set up";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* formats;
    camtap::event_kind kind;
    const char* text;  // what the event starts with, as a parent may match it
  } roads[] = {
      {"encodebin", {"-e"}, "YUYV:352x288=1/30", camtap::event_kind::error, "Failed to allocate required memory."},
      {"Theora", {}, "MJPG:352x288=1/15", camtap::event_kind::error, "Failed to allocate required memory."},
      {"the camera's H.264", {"-e", "-a"}, "H264:352x288=1/15", camtap::event_kind::fatal,
       "VIDIOC_STREAMON error 32, Broken pipe"},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    camtap::launch how = test::camtap_on_camera(
        r.args, {{"FAKE_V4L2_FORMATS", r.formats}, {"FAKE_V4L2_FAIL", "VIDIOC_STREAMON=EPIPE"}});
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child c(how);
    std::optional<camtap::event> told;
    while (auto e = c.next_event(test::scaled(20s))) {
      if (e->kind == r.kind) {
        told = e;
        break;
      }
    }
    c.close_input();
    c.wait(test::scaled(20s));
    ASSERT_TRUE(told) << c.standard_error();
    EXPECT_EQ(told->text.rfind(r.text, 0), 0u) << told->text;
    EXPECT_NE(c.standard_error().find("camtap: the camera refused VIDIOC_STREAMON (Broken pipe), " + cause),
              std::string::npos)
        << c.standard_error();
    if (r.kind == camtap::event_kind::error) {
      EXPECT_NE(told->text.find("the camera refused VIDIOC_STREAMON (Broken pipe), " + cause), std::string::npos)
          << told->text;
    }
  }
}

}  // namespace
