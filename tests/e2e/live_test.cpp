// SPDX-License-Identifier: MIT
// The controls a live call needs, on every road: a keyframe on request, another bitrate
// on the fly, and keyframes marked on the data messages.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// camtap reads one command at a time and carries it out before it reads the next: once
// it has read a bitrate of 0 (which it ignores) written after the others, they have all
// taken effect. A bound on what comes after a command counts from there, not from when
// the test wrote it.
bool commands_taken(camtap::child& c) {
  return c.set_bitrate(0) && test::input_read(c.pid(), test::scaled(20s));
}

// What has already arrived: on its way when camtap took the command, or come since.
std::vector<camtap::data_frame> readable(camtap::child& c) {
  std::vector<camtap::data_frame> frames;
  while (auto f = c.next_frame(0ms)) frames.push_back(std::move(*f));
  return frames;
}

// Past the buffers sent before camtap took a change of the marks: those already here,
// and the one it may have been writing then (its mark is set when its write begins).
void pass_marks_on_their_way(camtap::child& c) {
  readable(c);
  take(c, 1);
}

// Whether a trace line is a dequeue of a frame that opens one of the emulated camera's
// groups of 16 (an IDR picture), or of any frame.
bool dequeues_idr(const std::string& line) {
  const auto at = line.find(" loop=");
  return at != std::string::npos && std::stoul(line.substr(at + 6)) % 16 == 0;
}
bool dequeues(const std::string& line) {
  return line.find(" VIDIOC_DQBUF ") != std::string::npos && line.size() > 4 &&
         line.compare(line.size() - 4, 4, " = 0") == 0;
}

// For each keyframe request in the camera's trace (camtap's own after lost frames among
// them), the frames it gave after the request before its IDR picture.
std::vector<std::size_t> camera_waits(const std::string& trace) {
  std::vector<std::size_t> waits;
  bool requested = false;  // a second request before the IDR waits for the same one
  std::size_t waited = 0;
  std::size_t start = 0;
  while (start < trace.size()) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    const std::string line = trace.substr(start, end - start);
    start = end + 1;
    if (line.find(" VIDIOC_S_CTRL force_key_frame = 0") != std::string::npos) {
      if (!requested) waited = 0;
      requested = true;
    } else if (requested && dequeues(line)) {
      if (!dequeues_idr(line)) {
        ++waited;
        continue;
      }
      waits.push_back(waited);
      requested = false;
    }
  }
  return waits;
}

// A request makes the next frames a keyframe; with marks on, exactly the keyframes are
// marked; from the marked buffer on, a late joiner decodes without an error.
TEST(LiveControls, KeyframeOnRequestMarkedOnEveryRoad) {
  for (const road& r : {theora, encodebin, capture_element, camera}) {
    SCOPED_TRACE(r.name);
    const std::string trace = test::make_temp_dir() + "/trace";
    camtap::child c(launch_on(r, {{"FAKE_V4L2_TRACE", trace}}));
    auto before_marks = take(c, 40);  // past the start's own keyframe
    ASSERT_EQ(before_marks.size(), 40u);
    for (const auto& f : before_marks) EXPECT_FALSE(f.keyframe) << "marked while marks are off";
    ASSERT_TRUE(c.keyframe_marks(true));
    ASSERT_TRUE(commands_taken(c));
    pass_marks_on_their_way(c);
    std::vector<std::size_t> waits;
    std::vector<camtap::data_frame> late_joiner;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(c.request_keyframe());
      ASSERT_TRUE(commands_taken(c));
      // Pictures after those already here (Theora sends its headers again before the
      // keyframe), up to the keyframe; none when it is here already.
      std::vector<camtap::data_frame> frames = readable(c);
      const std::size_t here = frames.size();
      std::size_t waited = 0;
      for (std::size_t i = 0;; ++i) {
        if (i == frames.size()) {
          auto frame = c.next_frame(20s);
          ASSERT_TRUE(frame) << "no keyframe came";
          frames.push_back(std::move(*frame));
        }
        const auto& f = frames[i];
        EXPECT_EQ(f.keyframe, is_keyframe(f.bytes, r.codec)) << "mark and picture disagree";
        if (f.keyframe) {
          frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
        if (i >= here && !is_theora_header(f.bytes, r.codec)) ++waited;
      }
      waits.push_back(waited);
      for (auto& f : take(c, 20)) frames.push_back(std::move(f));
      for (const auto& f : frames) EXPECT_EQ(f.keyframe, is_keyframe(f.bytes, r.codec));
      if (round == 0) late_joiner = std::move(frames);
    }
    ASSERT_TRUE(c.keyframe_marks(false));
    ASSERT_TRUE(commands_taken(c));
    pass_marks_on_their_way(c);
    for (const auto& f : take(c, 40)) EXPECT_FALSE(f.keyframe) << "marked after marks were turned off";
    EXPECT_TRUE(warnings_of(c).empty());
    end(c);

    // On the camera's own road the request is the camera's control, and its trace tells
    // exactly how many frames the camera gave between the control and the IDR picture.
    if (std::string(r.name) == camera.name) {
      waits = camera_waits(test::read_file(trace));
      EXPECT_GE(waits.size(), 3u) << "the trace shows no request";
    }
    std::cout << "[figures] " << r.name << ": pictures from the request to its keyframe:";
    for (std::size_t w : waits) std::cout << " " << w;
    std::cout << "\n";
    // On an encoder's road the pictures after camtap took the request are at most the
    // one the encoder had in hand and the one being written to descriptor 4 (the sink
    // queues more only behind a parent that does not read); on the camera's own, the
    // frames the camera had put in buffers before the control, which camtap dequeues as
    // they come.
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
      // The settling counts from the first buffer camtap sent after it took the command.
      ASSERT_TRUE(commands_taken(c));
      readable(c);
      const auto frames = take(c, 210);  // 7 s
      ASSERT_EQ(frames.size(), 210u);
      const std::uint64_t settle = target < previous ? 1000 : 4000;
      const std::uint64_t from = frames.front().start_ms + settle;
      const double measured = bitrate_between(frames, from, from + 3000);
      std::cout << "[figures] " << r.name << ": target " << target << " b/s, measured " << measured
                << " b/s over the 3 s from " << settle << " ms after camtap took the command\n";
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
    ASSERT_TRUE(commands_taken(c));
    readable(c);  // sent before camtap took it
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
