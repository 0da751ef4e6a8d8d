// camtap-record's decisions: its command line and the times it gives the frames.
#include <gtest/gtest.h>

#include "recording.h"

namespace {

using record::parse_command_line;

TEST(RecorderOptions, CamtapOptionsPassThroughAndAreUnderstood) {
  const auto p = parse_command_line(
      {"-e", "-a", "-w", "640", "--height=480", "-N30", "-i", "/dev/video2", "-t", "2.5", "--gst-debug=3", "out.mp4"});
  ASSERT_TRUE(p.value) << p.error;
  const record::options& o = *p.value;
  EXPECT_EQ(o.output, "out.mp4");
  EXPECT_EQ(o.camtap_args, (std::vector<std::string>{"-e", "-a", "-w", "640", "--height", "480", "-N", "30", "-i",
                                                     "/dev/video2", "--gst-debug=3"}));
  EXPECT_TRUE(o.h264);
  EXPECT_EQ(o.device, "/dev/video2");
  EXPECT_EQ(o.rate.numerator, 30);
  EXPECT_EQ(o.duration_s, 2.5);
  EXPECT_FALSE(o.frames);

  const auto grouped = parse_command_line({"-eab", "40", "--frames", "7", "x.mkv"});
  ASSERT_TRUE(grouped.value) << grouped.error;
  EXPECT_EQ(grouped.value->camtap_args, (std::vector<std::string>{"-e", "-a", "-b", "40"}));
  EXPECT_EQ(grouped.value->buffers, 40);
  EXPECT_EQ(grouped.value->frames, 7u);
}

TEST(RecorderOptions, MistakesAreNamed) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "x.mp4"}, "unknown option --bogus"},
      {{"-z", "x.mp4"}, "unknown option -z"},
      {{"x.mp4", "-w"}, "option -w needs a value"},
      {{"-N", "0", "x.mp4"}, "--frame_rate_numerator cannot be 0"},
      {{"-t", "-1", "x.mp4"}, "--duration wants a number of seconds above 0, not '-1'"},
      {{"--frames", "many", "x.mp4"}, "--frames wants a whole number above 0, not 'many'"},
      {{"--enableH264=1", "x.mp4"}, "option --enableH264 takes no value"},
      {{"a.mp4", "b.mp4"}, "one output file only, not also 'b.mp4'"},
      {{"-e"}, "no output file given"},
  };
  for (const auto& c : cases) {
    const auto p = parse_command_line(c.args);
    EXPECT_FALSE(p.value) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(RecorderFiles, TheExtensionChoosesTheContainer) {
  using record::container;
  EXPECT_EQ(record::container_for("a/b.MP4"), container::mp4);
  EXPECT_EQ(record::container_for("b.mkv"), container::matroska);
  EXPECT_EQ(record::container_for("b.h264"), container::annexb);
  EXPECT_EQ(record::container_for("b.ogv"), container::ogg);
  EXPECT_FALSE(record::container_for("dir.mp4/file"));
  EXPECT_FALSE(record::container_for("b.avi"));
}

TEST(RecorderTimes, MissingTimesFollowTheFrameRateAndTimesNeverGoBack) {
  constexpr std::uint64_t ms = 1'000'000;
  {  // the camera's own H.264: no times at all
    record::frame_clock clock({30, 1});
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(clock.next(0, 0).pts_ns, k * 1'000'000'000 / 30);
  }
  {  // real times, counted from the first frame
    record::frame_clock clock({15, 1});
    EXPECT_EQ(clock.next(1000, 1066).pts_ns, 0u);
    const auto second = clock.next(1066, 1133);
    EXPECT_EQ(second.pts_ns, 66 * ms);
    EXPECT_EQ(second.duration_ns, 67 * ms);
    EXPECT_EQ(clock.next(0, 0).pts_ns, 66 * ms + 1'000'000'000 / 15) << "an unknown time follows the last";
    EXPECT_EQ(clock.next(1100, 1166).pts_ns, 66 * ms + 1'000'000'000 / 15 + ms) << "never backwards";
  }
  {  // 0 is a real time for the first frame only
    record::frame_clock clock({15, 1});
    EXPECT_EQ(clock.next(0, 66).pts_ns, 0u);
    EXPECT_EQ(clock.next(66, 133).pts_ns, 66 * ms);
  }
}

}  // namespace
