// SPDX-License-Identifier: MIT
// camtap-record's decisions: its command line and the times it gives the frames.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <unistd.h>

#include "part_file.h"
#include "recording.h"
#include "writer.h"

namespace {

using record::parse_command_line;

// The parsed result has two halves: fields the recorder reads itself, and camtap_args, the list
// handed on. That list is normalised, so "--height=480" and "-N30" each become two entries, while
// "--gst-debug=3" stays whole. The output name and -t are left out of it.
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

  // In a group of short letters the one that takes a value comes last and uses the next argument,
  // so -b gets 40. The -y is dropped from the passed list, as are --frames and --start-timeout.
  const auto grouped = parse_command_line({"-eyab", "40", "--frames", "7", "--start-timeout=1.5", "x.mkv"});
  ASSERT_TRUE(grouped.value) << grouped.error;
  EXPECT_EQ(grouped.value->camtap_args, (std::vector<std::string>{"-e", "-a", "-b", "40"}));
  EXPECT_EQ(grouped.value->buffers, 40);
  EXPECT_EQ(grouped.value->frames, 7u);
  EXPECT_TRUE(grouped.value->overwrite) << "-y is the recorder's own";
  EXPECT_TRUE(grouped.value->native_h264);
  EXPECT_EQ(grouped.value->start_timeout_s, 1.5);

  // Listing lifts the need for an output file, yet the other options are still parsed and kept.
  const auto listing = parse_command_line({"--list", "-w", "640"});
  ASSERT_TRUE(listing.value) << "--list needs no file";
  EXPECT_TRUE(listing.value->list);
  EXPECT_EQ(listing.value->width, 640);

  // The largest size and a rate no camera offers are still camtap's to take.
  const auto edges = parse_command_line({"-w", "16384", "-h", "1", "-N", "30000", "-D", "1001", "x.mkv"});
  ASSERT_TRUE(edges.value) << edges.error;
  EXPECT_EQ(edges.value->width, 16384);
  EXPECT_EQ(edges.value->rate.denominator, 1001);
}

// Values such as "2M" travel as text, neither converted nor judged here; only the "--name=value"
// form is split in two.
TEST(RecorderOptions, EncodingOptionsPassThroughUnchanged) {
  const auto p = parse_command_line(
      {"--codec", "vp9", "--encoder=vp9enc", "--bitrate", "2M", "--gop", "60", "--profile", "1", "x.mkv"});
  ASSERT_TRUE(p.value) << p.error;
  EXPECT_EQ(p.value->camtap_args, (std::vector<std::string>{"--codec", "vp9", "--encoder", "vp9enc", "--bitrate", "2M",
                                                            "--gop", "60", "--profile", "1"}));
  EXPECT_FALSE(p.value->h264);
  const auto h264 = parse_command_line({"--codec", "h264", "x.mkv"});
  ASSERT_TRUE(h264.value) << h264.error;
  EXPECT_TRUE(h264.value->h264) << "--codec h264 is -e";
}

// Errors are compared word for word, so a changed message needs its row changed too. A missing
// value is reported with the option as typed (-w), but a bad value is reported under the long name
// even when the short one was given.
TEST(RecorderOptions, MistakesAreNamed) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "x.mp4"}, "unknown option --bogus"},
      {{"-z", "x.mp4"}, "unknown option -z"},
      {{"x.mp4", "-w"}, "option -w needs a value"},
      {{"-N", "0", "x.mp4"}, "--frame_rate_numerator cannot be 0"},
      {{"-w", "0", "x.mp4"}, "--width wants a size from 1 to 16384, not '0'"},
      {{"--height=16385", "x.mp4"}, "--height wants a size from 1 to 16384, not '16385'"},
      {{"--list", "-h0"}, "--height wants a size from 1 to 16384, not '0'"},
      {{"-D", "-1", "x.mp4"}, "--frame_rate_denominator wants a whole number, not '-1'"},
      {{"-t", "-1", "x.mp4"},
       "--duration wants a time above 0 in seconds (2.5) or as MM:SS or HH:MM:SS (1:30, 01:02:03.250), not '-1'"},
      {{"--frames", "many", "x.mp4"}, "--frames wants a whole number above 0, not 'many'"},
      {{"--enableH264=1", "x.mp4"}, "option --enableH264 takes no value"},
      {{"a.mp4", "b.mp4"}, "one output file only, not also 'b.mp4'"},
      {{"-e"}, "no output file given"},
      {{"--start-timeout", "0:00", "x.mp4"},
       "--start-timeout wants a time above 0 in seconds (2.5) or as MM:SS or HH:MM:SS (1:30, 01:02:03.250), not "
       "'0:00'"},
      {{"--overwrite=yes", "x.mp4"}, "option --overwrite takes no value"},
  };
  for (const auto& c : cases) {
    const auto p = parse_command_line(c.args);
    EXPECT_FALSE(p.value) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

// Times as ffmpeg takes them, for -t and for every other option in seconds; none
// below or at 0, and those after a colon below 60.
TEST(RecorderOptions, TimesInSecondsOrOnAClock) {
  // Each field counts sixty times the one after it: 01:02:03.250 is 3600 + 120 + 3.25 = 3723.25.
  // The first field may pass 59, as 90:00 is 5400, but later ones may not. A fraction belongs to
  // the last field only, so 1.5:30 is refused. There is also an upper limit: 360000 passes and
  // 10000001 does not.
  const struct {
    const char* text;
    std::optional<double> seconds;  // none: refused
  } cases[] = {
      {"2", 2},         {"2.5", 2.5},     {".5", 0.5},       {"2.", 2},          {"00:00:02", 2},
      {"1:30", 90},     {"01:02:03.250", 3723.25},           {"0:59.9", 59.9},   {"90:00", 5400},
      {"100:00:00", 360000},              {"0:0:1", 1},      {"", std::nullopt}, {"0", std::nullopt},
      {"00:00:00.000", std::nullopt},     {"-1", std::nullopt},                  {"-1:30", std::nullopt},
      {"+2", std::nullopt},               {"1:60", std::nullopt},                {"1:60:00", std::nullopt},
      {"0:59:60", std::nullopt},          {"1:", std::nullopt},                  {":30", std::nullopt},
      {"1::30", std::nullopt},            {"1:2:3:4", std::nullopt},             {"1.5:30", std::nullopt},
      {"1:30.", 90},                      {".", std::nullopt},                   {"1e3", std::nullopt},
      {"inf", std::nullopt},              {" 2", std::nullopt},                  {"2s", std::nullopt},
      {"0x10", std::nullopt},             {"1,5", std::nullopt},                 {"10000001", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const auto p = parse_command_line({"-t", c.text, "x.mp4"});
    // This has to be an ASSERT, because the branch below dereferences the value. A mismatch
    // therefore ends the whole test, and the trace names the row that caused it.
    ASSERT_EQ(p.value.has_value(), c.seconds.has_value()) << p.error;
    if (c.seconds) {
      EXPECT_DOUBLE_EQ(*p.value->duration_s, *c.seconds);
    } else {
      EXPECT_EQ(p.error, std::string("--duration wants a time above 0 in seconds (2.5) or as MM:SS or HH:MM:SS "
                                     "(1:30, 01:02:03.250), not '") + c.text + "'");
    }
  }
  // The same clock format has to work for the other options in seconds, in both the separate and
  // the "=" form.
  const auto others = parse_command_line({"--start-timeout", "0:01.5", "--keyframe-interval=00:00:02", "x.mp4"});
  ASSERT_TRUE(others.value) << others.error;
  EXPECT_EQ(others.value->start_timeout_s, 1.5);
  EXPECT_EQ(others.value->keyframe_interval_s, 2);
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // message begins with this option's name.
  EXPECT_EQ(parse_command_line({"--keyframe-interval", "1:60", "x.mp4"}).error.rfind("--keyframe-interval wants", 0), 0u);
}

// Letter case is ignored, and only the file name counts: in "dir.mp4/file" the dot belongs to the
// directory, so no container is chosen. An unknown extension gives an empty result and not a
// default.
TEST(RecorderFiles, TheExtensionChoosesTheContainer) {
  using record::container;
  EXPECT_EQ(record::container_for("a/b.MP4"), container::mp4);
  EXPECT_EQ(record::container_for("b.mkv"), container::matroska);
  EXPECT_EQ(record::container_for("b.h264"), container::annexb);
  EXPECT_EQ(record::container_for("b.ogv"), container::ogg);
  EXPECT_FALSE(record::container_for("dir.mp4/file"));
  EXPECT_FALSE(record::container_for("b.avi"));
  EXPECT_EQ(record::container_for("b.WebM"), container::webm);
}

// Which file holds which codec, and the codec a file is recorded in when none is asked.
TEST(RecorderFiles, EachFileKindHoldsItsCodecs) {
  using record::container;
  using record::stream_codec;
  // The held text is shown to users and compared exactly, including its order and the "or" before
  // the last name.
  const struct {
    container kind;
    stream_codec unasked;
    const char* held;
  } cases[] = {{container::mp4, stream_codec::h264, "H.264 or AV1"},
               {container::webm, stream_codec::vp8, "VP8, VP9 or AV1"},
               {container::annexb, stream_codec::h264, "H.264"},
               {container::ogg, stream_codec::theora, "Theora"}};
  for (const auto& c : cases) {
    EXPECT_EQ(record::codec_for(c.kind), c.unasked) << c.held;
    EXPECT_EQ(record::codecs_held(c.kind), c.held);
  }
  EXPECT_TRUE(record::holds(container::matroska, stream_codec::vp9));
  EXPECT_FALSE(record::holds(container::mp4, stream_codec::vp8));
  // The order of the extensions depends on the codec: .webm leads for AV1, .mp4 for H.264.
  EXPECT_EQ(record::extensions_for(stream_codec::av1), ".webm, .mp4 or .mkv");
  EXPECT_EQ(record::extensions_for(stream_codec::h264), ".mp4, .mkv or .h264");
}

// The number goes before the last extension only, so a.b.mkv keeps "a.b" as its stem. Dots in
// directory names are ignored, which is why "dir.x/clip" gets no extension at all.
TEST(RecorderFiles, ThePartFileIsHiddenBesideTheTargetAndKeepsItsExtension) {
  EXPECT_EQ(record::part_name("clip.mp4", 42), ".clip.part-42.mp4");
  EXPECT_EQ(record::part_name("/v/a.b.mkv", 7), "/v/.a.b.part-7.mkv");
  EXPECT_EQ(record::part_name("dir.x/clip", 7), "dir.x/.clip.part-7");
}

// Theora's granule position: the last key frame's number shifted, plus the frames since.
TEST(RecorderFiles, TheoraGranulesCountFromTheLastKeyFrame) {
  // A Theora identification header is 42 bytes long. The five-bit granule shift straddles the last
  // two: its upper two bits end byte 40 and its lower three begin byte 41, hence the move by 5.
  std::vector<std::uint8_t> id(42, 0);
  std::memcpy(id.data(), "\x80theora\x03\x02\x01", 10);
  id[40] = 0x00;
  id[41] = 0x04 << 5;  // a shift of 4
  // The first byte tells packets apart: a set top bit marks a header, and among frames 0x40 marks
  // one that depends on an earlier frame.
  const std::vector<std::uint8_t> key{0x00}, inter{0x40}, comment{0x81}, dropped{};
  record::theora_granules granules;
  // Headers carry no frame, so they yield no granule and do not advance the count.
  EXPECT_FALSE(granules.next(id));
  EXPECT_FALSE(granules.next(comment));
  EXPECT_EQ(granules.next(key), (1u << 4) + 0) << "frames count from 1";
  EXPECT_EQ(granules.next(inter), (1u << 4) + 1);
  EXPECT_EQ(granules.next(dropped), (1u << 4) + 2) << "an empty packet repeats a frame";
  // This is the fourth frame, since the empty packet was counted too. A key frame puts its own
  // number in the upper part and resets the lower: 4 shifted by 4 is 64, and the next frame gets
  // 65.
  EXPECT_EQ(granules.next(key), (4u << 4) + 0);
  EXPECT_EQ(granules.next(inter), (4u << 4) + 1);
}

// The frames a slow camera left out before a picture, at the header's rate (here 30 a
// second): late by less than half a frame is on time.
TEST(RecorderFiles, TheoraRepeatsFillWhatASlowCameraLeftOut) {
  // The frame rate is stored as two big-endian 32-bit numbers, at bytes 22 to 25 and 26 to 29.
  // Setting the lowest byte of each is enough for 30/1.
  std::vector<std::uint8_t> id(42, 0);
  std::memcpy(id.data(), "\x80theora\x03\x02\x01", 10);
  id[25] = 30;  // 30/1 frames a second
  id[29] = 1;
  const std::vector<std::uint8_t> key{0x00}, inter{0x40};
  constexpr std::uint64_t frame = 1'000'000'000 / 30;
  record::theora_granules granules;
  EXPECT_EQ(granules.missing_before(5 * frame), 0u) << "nothing is known before the header";
  granules.next(id);
  EXPECT_EQ(granules.frame_ns(), frame);
  EXPECT_EQ(granules.missing_before(0), 0u);
  granules.next(key);
  // One frame has been counted. A time of 1.33 frames rounds to 1, so nothing is missing; 2 frames
  // leaves one gap and 10 leaves nine. Asking does not change the count, only next() does.
  EXPECT_EQ(granules.missing_before(frame + frame / 3), 0u) << "a little late";
  EXPECT_EQ(granules.missing_before(2 * frame), 1u) << "one frame left out";
  EXPECT_EQ(granules.missing_before(10 * frame), 9u);
  // Nine empty packets fill the gap and bring the count to 10, and the real picture makes it 11.
  // Time 11 then fits exactly, and time 5 must give 0 and not wrap round below zero.
  for (int i = 0; i < 9; ++i) granules.next({});
  granules.next(inter);
  EXPECT_EQ(granules.missing_before(11 * frame), 0u);
  EXPECT_EQ(granules.missing_before(5 * frame), 0u) << "an early frame fills nothing";
}

TEST(RecorderTexts, CamtapsInternalFailuresInPlainWords) {
  // The same failed call can mean different things, so the line number in the text decides:
  // GST_STATE_NULL at 1608 is the capture, at 1700 the replay. A failure that is not recognised
  // keeps its original words in brackets.
  const struct {
    std::string said;
    std::string plain;
  } cases[] = {
      {"Running\n** ERROR **: Failed gst_element_set_state(pipeline, GST_STATE_PLAYING) at line 1688\n",
       "the on-screen replay could not open the display"},
      {"Failed gst_element_link(appsrc,dbin) at line 1650\n", "the on-screen replay found no decoder"},
      {"Failed gst_element_set_state(pipeline, GST_STATE_NULL) at line 1608\n",
       "camtap could not stop the capture to replay it"},
      {"Failed gst_element_set_state(pipeline, GST_STATE_NULL) at line 1700\n", "camtap could not stop the replay"},
      {"Failed something new at line 9\n", "camtap failed inside (Failed something new at line 9)"},
      {"nothing of the kind\n", ""},
  };
  // Only the beginning is compared, so the answer may go on after the plain words.
  for (const auto& c : cases) EXPECT_EQ(record::internal_failure(c.said).substr(0, c.plain.size()), c.plain) << c.said;
  // An empty prefix matches any answer, so this full comparison pins that output without a failure
  // gives an empty text.
  EXPECT_EQ(record::internal_failure("x"), "");
}

TEST(RecorderTexts, TheProgressLineShowsTheTimeRecorded) {
  // Seconds are cut off, not rounded, and hours appear only once there are some.
  EXPECT_EQ(record::elapsed_text(7.9), "0:07");
  EXPECT_EQ(record::elapsed_text(3723), "1:02:03");
  record::tally t;
  t.frames = 31;
  t.bytes = 250'000;
  t.seconds = 2;
  // The rate counts the gaps between frames: 31 frames have 30 gaps, and 30 over 2 seconds is
  // 15.0. The bit rate is 250,000 × 8 / 2 = 1,000,000 bits a second.
  EXPECT_EQ(record::progress_line(t), "recording 0:02  31 frames  15.0 fps  1000 kbit/s  250 kB  errors 0  warnings 0");
}

TEST(RecorderTimes, MissingTimesFollowTheFrameRateAndTimesNeverGoBack) {
  constexpr std::uint64_t ms = 1'000'000;
  {  // the camera's own H.264: no times at all
    record::frame_clock clock({30, 1});
    // Each time is worked out from the frame number, so rounding does not pile up: frame 3 is at
    // exactly 100,000,000 ns, where three rounded steps would give 99,999,999.
    for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(clock.next(0, 0).pts_ns, k * 1'000'000'000 / 30);
  }
  {  // real times, counted from the first frame
    record::frame_clock clock({15, 1});
    EXPECT_EQ(clock.next(1000, 1066).pts_ns, 0u);
    const auto second = clock.next(1066, 1133);
    EXPECT_EQ(second.pts_ns, 66 * ms);
    EXPECT_EQ(second.duration_ns, 67 * ms);
    EXPECT_EQ(clock.next(0, 0).pts_ns, 66 * ms + 1'000'000'000 / 15) << "an unknown time follows the last";
    // Counted from the first frame this would be 100 ms, which is before the last time of about
    // 132.7 ms. The clock then moves just 1 ms past the last one.
    EXPECT_EQ(clock.next(1100, 1166).pts_ns, 66 * ms + 1'000'000'000 / 15 + ms) << "never backwards";
  }
  {  // 0 is a real time for the first frame only
    record::frame_clock clock({15, 1});
    // The end time of 66 shows that the start of 0 is real, so it becomes the origin for the
    // frames that follow.
    EXPECT_EQ(clock.next(0, 66).pts_ns, 0u);
    EXPECT_EQ(clock.next(66, 133).pts_ns, 66 * ms);
  }
  {  // capture times in µs keep each frame's real time where the ms times agree
    record::frame_clock clock({30, 1});
    // Both clocks take their origin from this first frame: 40 ms for the ordinary times and
    // 5,000,000 µs for the capture times.
    EXPECT_EQ(clock.next(40, 73, 5'000'000).pts_ns, 0u);
    const auto second = clock.next(73, 106, 5'033'367);
    // The capture clock gives 33,367 µs and the ordinary one 33 ms. They agree, so the finer value
    // is used, while the duration still comes from the ms pair, 106 - 73.
    EXPECT_EQ(second.pts_ns, 33'367'000u);
    EXPECT_EQ(second.duration_ns, 33 * ms);
    EXPECT_EQ(clock.next(140, 173, 5'100'001).pts_ns, 100'001'000u) << "the µs, not the ms";
    // The capture time has not moved since the last frame, so the ms time takes over: 173 - 40 =
    // 133.
    EXPECT_EQ(clock.next(173, 206, 5'100'001).pts_ns, 133 * ms) << "a frame a rate element repeated";
    EXPECT_EQ(clock.next(0, 0, 5'166'700).pts_ns, 166'700'000u) << "no ms time: the capture's";
  }
}

// H.264 access units made by x264enc, as camtap's encodebin road sends them.
std::vector<std::vector<std::uint8_t>> h264_units(int count) {
  // Access unit alignment makes each buffer one whole picture, which is what the writer is given
  // per call. Without sync=false the sink would hand out frames at playing speed. GStreamer must
  // be initialised before this runs.
  const std::string description = "videotestsrc num-buffers=" + std::to_string(count) +
                                  " ! video/x-raw,width=320,height=240 ! x264enc tune=zerolatency ! "
                                  "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::vector<std::vector<std::uint8_t>> units;
  // The pull blocks until a sample arrives and returns null at the end of the stream, which
  // num-buffers guarantees will come.
  while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // The bytes are copied because the mapped memory is only valid until the unmap. The buffer
    // belongs to the sample, so only the sample is released.
    units.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
  }
  // A pipeline has to be in the NULL state before its last reference goes. The sink has a
  // reference of its own from the lookup by name, released separately.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return units;
}

// A full disk is told as such, not as the path of the element that wrote.
TEST(RecorderFiles, AFullDiskIsCalledThat) {
  const auto units = h264_units(30);
  ASSERT_EQ(units.size(), 30u);
  for (const record::container kind : {record::container::mp4, record::container::matroska}) {
    SCOPED_TRACE(record::container_name(kind));
    // /dev/full opens normally but fails each write with ENOSPC, which gives a full disk without
    // filling one.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    record::file_writer writer(kind, record::stream_codec::h264, full, {30, 1});
    ASSERT_TRUE(writer.start()) << writer.error();
    record::frame_clock times({30, 1});
    // The clock gets no times, so frames are spaced by the rate. Writing stops at the first
    // refusal, but finish() still runs, and the error is read only after it, so it may come up in
    // either step.
    for (const auto& unit : units)
      if (!writer.write(unit, times.next(0, 0))) break;
    writer.finish();
    EXPECT_EQ(writer.error(), "No space left on device");
    close(full);
  }
}

// Part files of the same target, and only those, are found.
TEST(RecorderFiles, LeftoverPartFilesOfTheTargetAreFound) {
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
  char pattern[] = "/tmp/camtap-parts-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  // Two names fit; each of the others differs in one way: another extension, a longer stem,
  // letters in place of the number, or the finished file itself.
  for (const char* name : {".clip.part-12.mp4", ".clip.part-7.mp4", ".clip.part-3.mkv", ".clips.part-1.mp4",
                           ".clip.part-x.mp4", "clip.mp4"})
    close(open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // The comparison depends on order, and the names sort as text, so 12 comes before 7.
  EXPECT_EQ(record::leftover_parts(dir + "/clip.mp4"),
            (std::vector<std::string>{dir + "/.clip.part-12.mp4", dir + "/.clip.part-7.mp4"}));
  EXPECT_EQ(record::leftover_parts(dir + "/other.mp4"), std::vector<std::string>{});
  std::filesystem::remove_all(dir);
}

}  // namespace
