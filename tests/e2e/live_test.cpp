// The controls a live call needs, on every road: a keyframe on request, another bitrate
// on the fly, and keyframes marked on the data messages.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// A request makes the next frames a keyframe; with marks on, exactly the keyframes are
// marked; from the marked buffer on, a late joiner decodes without an error.
TEST(LiveControls, KeyframeOnRequestMarkedOnEveryRoad) {
  for (const road& r : {theora, encodebin, capture_element, camera}) {
    SCOPED_TRACE(r.name);
    camtap::child c(launch_on(r));
    auto before_marks = take(c, 40);  // past the start's own keyframe
    ASSERT_EQ(before_marks.size(), 40u);
    for (const auto& f : before_marks) EXPECT_FALSE(f.keyframe) << "marked while marks are off";
    ASSERT_TRUE(c.keyframe_marks(true));
    take(c, 5);  // frames on their way before the command was read
    std::vector<std::size_t> waits;
    std::vector<camtap::data_frame> late_joiner;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(c.request_keyframe());
      std::size_t waited = 0;  // pictures: Theora sends its headers again before the keyframe
      for (;;) {
        auto frame = c.next_frame(20s);
        ASSERT_TRUE(frame) << "no keyframe came";
        if (!is_theora_header(frame->bytes, r.codec)) ++waited;
        EXPECT_EQ(frame->keyframe, is_keyframe(frame->bytes, r.codec)) << "mark and picture disagree";
        if (frame->keyframe) {
          if (round == 0) late_joiner.push_back(std::move(*frame));
          break;
        }
      }
      waits.push_back(waited);
      auto after = take(c, 20);
      for (const auto& f : after) EXPECT_EQ(f.keyframe, is_keyframe(f.bytes, r.codec));
      if (round == 0) late_joiner.insert(late_joiner.end(), after.begin(), after.end());
    }
    ASSERT_TRUE(c.keyframe_marks(false));
    take(c, 5);  // on their way before the command was read
    for (const auto& f : take(c, 40)) EXPECT_FALSE(f.keyframe) << "marked after marks were turned off";

    std::cout << "[figures] " << r.name << ": pictures from the request to its keyframe:";
    for (std::size_t w : waits) std::cout << " " << w;
    std::cout << "\n";
    for (std::size_t w : waits) EXPECT_LE(w, 2u) << "the keyframe came late";

    std::vector<std::vector<std::uint8_t>> stream;
    // A Theora decoder needs the stream's three headers first; H.264 carries its
    // parameter sets in the IDR access unit.
    if (r.codec == test::codec::theora)
      for (std::size_t i = 0; i < 3; ++i) stream.push_back(before_marks[i].bytes);
    for (const auto& f : late_joiner) stream.push_back(f.bytes);
    const auto decoded = test::decode_sequences(stream, r.codec);
    EXPECT_EQ(decoded.size(), late_joiner.size()) << "a late joiner cannot decode from the keyframe";
    EXPECT_TRUE(test::in_camera_order(decoded));

    EXPECT_TRUE(warnings_of(c).empty());
    end(c);
  }
}

// Bits per second over the buffers whose start lies in [from, to) ms.
double bitrate_between(const std::vector<camtap::data_frame>& frames, std::uint64_t from, std::uint64_t to) {
  std::uint64_t bytes = 0;
  for (const auto& f : frames)
    if (f.start_ms >= from && f.start_ms < to) bytes += f.bytes.size();
  return 8.0 * static_cast<double>(bytes) * 1000.0 / static_cast<double>(to - from);
}

// A lower target is met within a second; the encoders' rate control remembers the lower
// rate for a while, so a higher one is met after about four seconds.
TEST(LiveControls, BitrateFollowsTheTargetOnTheEncoderRoads) {
  for (const road& r : {theora, encodebin, capture_element}) {
    SCOPED_TRACE(r.name);
    camtap::child c(launch_on(r));
    ASSERT_EQ(take(c, 30).size(), 30u);
    std::uint32_t previous = 2'048'000;  // above what the picture fills on either encoder
    // Within what the emulated camera's plain picture fills at this size: x264 pads
    // nothing, so a target above what the picture needs is not met.
    for (const std::uint32_t target : {250'000u, 500'000u, 300'000u}) {
      ASSERT_TRUE(c.set_bitrate(target));
      const auto frames = take(c, 210);  // 7 s
      ASSERT_EQ(frames.size(), 210u);
      const std::uint64_t settle = target < previous ? 1000 : 4000;
      const std::uint64_t from = frames.front().start_ms + settle;
      const double measured = bitrate_between(frames, from, from + 3000);
      std::cout << "[figures] " << r.name << ": target " << target << " b/s, measured " << measured
                << " b/s over the 3 s from " << settle << " ms after the command\n";
      // x264 comes to about 85% of a raised target in this window (the figures): the
      // bound for a rise is looser than for a fall.
      EXPECT_NEAR(measured, target, (target < previous ? 0.2 : 0.25) * target);
      previous = target;
    }
    EXPECT_TRUE(warnings_of(c).empty());
    end(c);
  }
}

// The largest value a command carries is the encoder's maximum: the stream runs
// unlimited, as it does before any bitrate is set (that value once wrapped to 1 kbit/s).
TEST(LiveControls, ABitrateBeyondTheEncodersRangeIsItsMaximum) {
  for (const road& r : {theora, encodebin}) {
    SCOPED_TRACE(r.name);
    camtap::child c(launch_on(r));
    ASSERT_EQ(take(c, 30).size(), 30u);
    ASSERT_TRUE(c.set_bitrate(250'000));
    ASSERT_EQ(take(c, 60).size(), 60u);
    ASSERT_TRUE(c.set_bitrate(4'294'967'295u));
    const auto frames = take(c, 210);  // 7 s
    ASSERT_EQ(frames.size(), 210u);
    const std::uint64_t from = frames.front().start_ms + 4000;
    const double measured = bitrate_between(frames, from, from + 3000);
    std::cout << "[figures] " << r.name << ": " << measured << " b/s at the largest target\n";
    EXPECT_GT(measured, 500'000.0);
    EXPECT_TRUE(warnings_of(c).empty());
    end(c);
  }
}

TEST(LiveControls, TheCameraRoadUsesTheCamerasControls) {
  const std::string trace = test::make_temp_dir() + "/trace";
  camtap::child c(launch_on(camera, {{"FAKE_V4L2_TRACE", trace}}));
  ASSERT_EQ(take(c, 10).size(), 10u);
  ASSERT_TRUE(c.set_bitrate(750'000));
  ASSERT_TRUE(c.set_bitrate(0));  // does nothing
  ASSERT_TRUE(c.keyframe_marks(true));
  ASSERT_TRUE(c.request_keyframe());
  ASSERT_FALSE(take(c, 40).empty());
  end(c);
  const std::string calls = test::read_file(trace);
  EXPECT_NE(calls.find("VIDIOC_S_CTRL video_bitrate=750000 = 0"), std::string::npos);
  EXPECT_EQ(calls.find("VIDIOC_S_CTRL video_bitrate=0"), std::string::npos);
  EXPECT_NE(calls.find("VIDIOC_S_CTRL force_key_frame = 0"), std::string::npos);
}

// A command the road cannot carry out is answered by one warning per code, however
// often it comes; nothing else changes.
TEST(LiveControls, WhatARoadCannotDoIsSaidOnce) {
  const struct {
    const char* name;
    camtap::launch how;
    std::vector<std::string> texts;
  } cases[] = {
      {"a camera without the controls",
       launch_on(camera, {{"FAKE_V4L2_CAPS", "-keyframe,-bitrate"}}),
       {"keyframe request not supported: the camera has no force-key-frame control",
        "bitrate change not supported: the camera has no bitrate control"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    camtap::child c(k.how);
    ASSERT_EQ(take(c, 10).size(), 10u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.request_keyframe());
      ASSERT_TRUE(c.set_bitrate(500'000));
    }
    ASSERT_EQ(take(c, 20).size(), 20u) << "the capture goes on";
    end(c);
    std::vector<std::string> texts;
    for (const auto& w : warnings_of(c)) texts.push_back(w.text);
    EXPECT_EQ(texts, k.texts);
  }
}

}  // namespace
