// SPDX-License-Identifier: MIT
// What a parent sees of the stream: keyframes marked from the first buffer, the stream
// described before its first buffer, a capture other than the asked one told, times
// that never go back, the caps file on every road.
#include <gtest/gtest.h>

#include <string>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

road with(road r, std::initializer_list<std::string> more) {
  r.args.insert(r.args.end(), more);
  return r;
}

// Theora's three header packets come before its first picture.
std::size_t first_picture(const road& r) { return r.codec == test::codec::theora ? 3 : 0; }

// With --keyframe-marks the first picture is marked on every road and the marks agree
// with the pictures from there on; command 16 still turns them off.
TEST(ParentView, KeyframeMarksFromTheFirstBuffer) {
  for (const road& r : {theora, encodebin, capture_element, camera}) {
    SCOPED_TRACE(r.name);
    camtap::child c(launch_on(with(r, {"--keyframe-marks"})));
    const auto frames = take(c, 10);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_TRUE(frames[first_picture(r)].keyframe) << "the first picture is not marked";
    for (const auto& f : frames) EXPECT_EQ(f.keyframe, is_keyframe(f.bytes, r.codec)) << "mark and picture disagree";
    ASSERT_TRUE(c.keyframe_marks(false));
    // camtap carries out one command before it reads the next: once it has read a
    // bitrate of 0 (which it ignores) the marks are off. Then only what it had sent
    // already, and the buffer it may have been writing (marked as its write began).
    ASSERT_TRUE(c.set_bitrate(0));
    ASSERT_TRUE(test::input_read(c.pid(), test::scaled(20s)));
    while (c.next_frame(0ms)) {
    }
    take(c, 1);
    for (const auto& f : take(c, 20)) EXPECT_FALSE(f.keyframe) << "marked after marks were turned off";
    end(c);
  }
}

// A parent that turns the marks on right after the start gets the first picture
// marked: commands already waiting when the capture starts hold from its first buffer.
// A command that acts on the pipeline (a keyframe request) waits for it, and is then
// carried out, in its turn.
TEST(ParentView, MarksAskedRightAfterTheStartHoldFromTheFirstBuffer) {
  for (const road& r : {theora, encodebin, capture_element, camera}) {
    SCOPED_TRACE(r.name);
    camtap::child c(launch_on(r));
    ASSERT_TRUE(c.keyframe_marks(true));
    ASSERT_TRUE(c.request_keyframe());
    const auto frames = take(c, 10);
    ASSERT_EQ(frames.size(), 10u);
    EXPECT_TRUE(frames[first_picture(r)].keyframe) << "the first picture is not marked";
    for (const auto& f : frames) EXPECT_EQ(f.keyframe, is_keyframe(f.bytes, r.codec));
    EXPECT_TRUE(warnings_of(c).empty()) << "the keyframe request was refused";
    end(c);
  }
}

// --stream-info: the description comes before the first data message on every road,
// and not again while nothing changes. Without it the data messages are all there is.
TEST(ParentView, StreamDescribedBeforeTheFirstBuffer) {
  const struct {
    const road& r;
    const char* encoder;
    std::uint64_t bitrate;  // the preset's where camtap sets one
  } roads[] = {{theora, "theoraenc", 0}, {encodebin, "x264enc", 2048000}, {capture_element, "testh264capturebin", 0},
               {camera, "camera", 0}};
  for (const auto& [r, encoder, bitrate] : roads) {
    SCOPED_TRACE(r.name);
    {
      camtap::child c(launch_on(with(r, {"--stream-info"})));
      const auto frames = take(c, 10);
      ASSERT_EQ(frames.size(), 10u);
      ASSERT_TRUE(frames[0].stream) << "no description before the first buffer";
      const camtap::stream_info& info = *frames[0].stream;
      EXPECT_EQ(info.codec, r.codec == test::codec::h264 ? "h264" : "theora");
      EXPECT_EQ(info.width, 640);
      EXPECT_EQ(info.height, 480);
      EXPECT_EQ(info.framerate_numerator, 30);
      EXPECT_EQ(info.framerate_denominator, 1);
      EXPECT_EQ(info.encoder, encoder);
      EXPECT_EQ(info.bitrate, bitrate);
      EXPECT_EQ(info.gop, bitrate != 0 ? 30 : 0);
      if (r.codec == test::codec::h264) {
        EXPECT_FALSE(info.profile.empty());
        EXPECT_FALSE(info.level.empty());
      } else {
        EXPECT_TRUE(info.profile.empty());
      }
      for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].stream) << "described again at " << i;
      EXPECT_TRUE(warnings_of(c).empty());
      end(c);
      EXPECT_EQ(c.stray_data_bytes(), 0u);
    }
    camtap::child plain(launch_on(r));
    for (const auto& f : take(plain, 5)) EXPECT_FALSE(f.stream) << "described without --stream-info";
    end(plain);
  }
}

// A capture at another size or rate than the asked one is told, naming both: on the
// console always, and as a warning on descriptor 3 to a parent that asked for the
// stream's description (the others get the events they always got).
TEST(ParentView, FallbacksAreTold) {
  // The stream's size or rate against the asked ones, and the camera's source against
  // them, with the options that take it as it is (where they would).
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string formats;
    std::string told, source;
  } cases[] = {
      {"Theora at a size not in multiples of 16", {"-w", "640", "-h", "360", "-N", "30"}, "YUYV:640x360=1/30",
       "capture size 352x288 differs from the asked 640x360 (the Theora roads need sizes in multiples of 16)",
       "source: camtap's Theora roads take sizes in multiples of 16 only: the video is 352x288, not 640x360; the "
       "camera gives YUYV 640x360 at 30 fps, scaled down to 352x288"},
      {"the camera's H.264 at another size", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
       "H264:352x288=1/30", "capture size 352x288 differs from the asked 640x480 (the camera's H.264 does not offer it)",
       "source: the camera's H.264 is 352x288, not 640x480; -w 352 -h 288 -N 30 takes the camera's pictures as they "
       "are"},
      {"a rate the camera's H.264 lacks", {"-e", "-a", "-w", "352", "-h", "288", "-N", "15"}, "H264:352x288=1/30",
       "capture rate 30/1 differs from the asked 15/1 (the camera's H.264 does not offer it)",
       "source: the camera's H.264 runs at 30 fps, not 15; -w 352 -h 288 -N 30 takes the camera's pictures as they "
       "are"},
      {"a rate the camera lacks on Theora", {"-w", "352", "-h", "288", "-N", "15"}, "YUYV:352x288=1/30",
       "capture rate 30/1 differs from the asked 15/1 (the camera does not offer it)",
       "source: the camera runs at 30 fps: the video runs at that rate, not 15; -w 352 -h 288 -N 30 takes the "
       "camera's pictures as they are"},
      {"the Theora fallback alone is the stream's to tell", {"-w", "640", "-h", "360", "-N", "15"},
       "YUYV:352x288=1/15",
       "capture size 352x288 differs from the asked 640x360 (the Theora roads need sizes in multiples of 16)", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool described : {true, false}) {
      auto args = k.args;
      if (described) args.push_back("--stream-info");
      camtap::child c(test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", k.formats}}));
      ASSERT_EQ(take(c, 5).size(), 5u);
      const auto warnings = warnings_of(c);
      end(c);
      EXPECT_NE(c.standard_output().find(k.told + "\n"), std::string::npos) << c.standard_output();
      if (!k.source.empty()) {
        EXPECT_NE(c.standard_output().find(k.source + "\n"), std::string::npos) << c.standard_output();
      }
      std::vector<std::string> expected;
      if (described && !k.source.empty()) expected.push_back(k.source);
      if (described) expected.push_back(k.told);
      std::vector<std::string> texts;
      for (const auto& w : warnings) texts.push_back(w.text);
      EXPECT_EQ(texts, expected);
    }
  }
}

// Theora's headers, sent again before the keyframe a request makes, carry that
// keyframe's start time: from the first picture on, times never go back.
TEST(ParentView, TheoraHeadersSentAgainCarryTheirKeyframesTime) {
  camtap::child c(launch_on(theora));
  auto frames = take(c, 10);
  ASSERT_EQ(frames.size(), 10u);
  ASSERT_TRUE(c.request_keyframe());
  std::size_t repeated = 0;
  for (int taken = 0; taken < 60 && repeated < 3; ++taken) {
    auto f = c.next_frame(20s);
    ASSERT_TRUE(f);
    if (is_theora_header(f->bytes, test::codec::theora)) ++repeated;
    frames.push_back(std::move(*f));
  }
  ASSERT_EQ(repeated, 3u) << "no headers came again";
  for (const auto& f : take(c, 3)) frames.push_back(f);
  end(c);
  for (std::size_t i = 4; i < frames.size(); ++i)
    EXPECT_GE(frames[i].start_ms, frames[i - 1].start_ms) << "the time went back at buffer " << i;
  for (std::size_t i = 3; i + 1 < frames.size(); ++i) {
    if (!is_theora_header(frames[i].bytes, test::codec::theora)) continue;
    std::size_t keyframe = i + 1;
    while (keyframe < frames.size() && is_theora_header(frames[keyframe].bytes, test::codec::theora)) ++keyframe;
    ASSERT_LT(keyframe, frames.size());
    EXPECT_TRUE(is_keyframe(frames[keyframe].bytes, test::codec::theora));
    EXPECT_EQ(frames[i].start_ms, frames[keyframe].start_ms) << "header " << i;
  }
}

// -o on the camera's own road writes FILE.caps as the other roads do, and prints no
// "no caps" line.
TEST(ParentView, CameraRoadWritesTheCapsFile) {
  const std::string file = test::make_temp_dir() + "/stream.h264";
  camtap::child c(launch_on(with(camera, {"-o", file})));
  ASSERT_EQ(take(c, 5).size(), 5u);
  end(c);
  const std::string caps = test::read_file(file + ".caps");
  EXPECT_NE(caps.find("caps = 'video/x-h264"), std::string::npos) << caps;
  EXPECT_NE(caps.find("width=(int)640, height=(int)480"), std::string::npos) << caps;
  EXPECT_NE(caps.find("framerate=(fraction)30/1"), std::string::npos) << caps;
  EXPECT_EQ(c.standard_output().find("no caps"), std::string::npos) << c.standard_output();
}

}  // namespace
