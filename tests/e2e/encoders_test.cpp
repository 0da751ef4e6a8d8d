// SPDX-License-Identifier: MIT
// The parent's choice of codec and encoder: every software encoder camtap knows, on the
// emulated camera, its stream checked by FFmpeg and GStreamer's decoders.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using e2e::env_list;

const env_list vga_camera{{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}};

std::vector<std::string> at_vga(std::vector<std::string> args) {
  args.insert(args.end(), {"-w", "640", "-h", "480", "-N", "30"});
  return args;
}

// The NAL unit types of an Annex B access unit, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& b) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) types.push_back(b[i + 3] & 0x1f);
  return types;
}

bool is_idr(const std::vector<std::uint8_t>& b) {
  for (int type : nal_types(b))
    if (type == 5) return true;
  return false;
}

// An IDR access unit whose sequence and picture parameter sets come before its slices.
bool idr_opens_with_parameter_sets(const std::vector<std::uint8_t>& b) {
  bool sps = false, pps = false;
  for (int type : nal_types(b)) {
    if (type == 7) sps = true;
    if (type == 8) pps = true;
    if (type == 5) return sps && pps;
  }
  return false;
}

// The buffers as a file FFmpeg reads: Annex B for H.264, IVF for the others.
void write_stream(const std::string& path, const std::string& codec, const std::vector<camtap::data_frame>& frames) {
  std::ofstream out(path, std::ios::binary);
  const auto le = [&out](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  if (codec != "h264") {
    const char* fourcc = codec == "vp8" ? "VP80" : codec == "vp9" ? "VP90" : "AV01";
    out.write("DKIF", 4);
    le(0, 2), le(32, 2), out.write(fourcc, 4), le(0, 2), le(0, 2), le(1000, 4), le(1, 4), le(frames.size(), 4),
        le(0, 4);
  }
  for (const camtap::data_frame& f : frames) {
    if (codec != "h264") le(f.bytes.size(), 4), le(f.start_ms, 8);
    out.write(reinterpret_cast<const char*>(f.bytes.data()), static_cast<std::streamsize>(f.bytes.size()));
  }
}

// What ffprobe reads of the file's video: "codec_name,frames,width,height".
std::string probe(const std::string& file) {
  camtap::launch how;
  how.program = "ffprobe";
  how.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=codec_name,nb_read_frames,width,height", "-of", "csv=p=0:nk=1", file};
  how.unset = {"LD_PRELOAD"};
  camtap::child c(how);
  c.close_input();
  if (!c.wait(test::scaled(60s)) || c.exit_code() != 0) return "ffprobe failed: " + c.standard_error();
  std::string out = c.standard_output();
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

struct encoder_row {
  const char* name;  // the test's name
  std::vector<std::string> args;
  const char* codec;     // as --stream-info names it
  const char* encoder;   // as --stream-info names it
  const char* ffmpeg;    // FFmpeg's name of the codec
  bool keyframe_on_request = true;
};

const encoder_row software_encoders[] = {
    {"x264", {"-e"}, "h264", "x264enc", "h264"},
    {"openh264", {"--codec", "h264", "--encoder", "openh264enc"}, "h264", "openh264enc", "h264"},
    {"vp8", {"--codec", "vp8"}, "vp8", "vp8enc", "vp8"},
    {"vp9", {"--codec", "vp9"}, "vp9", "vp9enc", "vp9"},
    {"av1", {"--codec", "av1"}, "av1", "av1enc", "av1", false},
};

class Encoder : public ::testing::TestWithParam<encoder_row> {};

std::string row_name(const ::testing::TestParamInfo<encoder_row>& info) { return info.param.name; }

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<const char*> more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Each encoder's stream decodes whole, at the asked size, and says what made it.
TEST_P(Encoder, StreamDecodesAndIsDescribed) {
  const encoder_row& row = GetParam();
  // AV1 at a small size: libaom is slow even in real-time mode.
  const bool small = std::strcmp(row.codec, "av1") == 0;
  std::vector<std::string> args = with(row.args, {"--stream-info", "-w", small ? "160" : "640", "-h",
                                                  small ? "120" : "480", "-N", "30"});
  camtap::child c(test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", small ? "YUYV:160x120=1/30" : "YUYV:640x480=1/30"}}));
  const auto frames = e2e::take(c, 45);
  ASSERT_EQ(frames.size(), 45u) << c.standard_output() << c.standard_error();
  ASSERT_TRUE(frames[0].stream);
  EXPECT_EQ(frames[0].stream->codec, row.codec);
  EXPECT_EQ(frames[0].stream->encoder, row.encoder);
  EXPECT_EQ(frames[0].stream->bitrate, 2048000u);
  EXPECT_EQ(frames[0].stream->gop, 30);
  EXPECT_TRUE(e2e::warnings_of(c).empty());
  e2e::end(c);
  const std::string file = test::make_temp_dir() + "/stream." + (std::strcmp(row.codec, "h264") == 0 ? "h264" : "ivf");
  write_stream(file, row.codec, frames);
  EXPECT_EQ(probe(file), std::string(row.ffmpeg) + (small ? ",160,120,45" : ",640,480,45"));
}

// --bitrate and --gop in the stream: over 10 s of stream time the frames' bytes come
// within 15 % of the bitrate, and keyframes come every 15 frames (marked on the wire,
// and on H.264 IDRs with their parameter sets).
TEST_P(Encoder, BitrateAndGopAsAsked) {
  const encoder_row& row = GetParam();
  camtap::child c(test::camtap_on_camera(at_vga(with(row.args, {"--bitrate", "500k", "--gop", "15",
                                                               "--keyframe-marks", "--stream-info"})),
                                         vga_camera));
  // Rate control settles within its first second; then 10 s of stream.
  std::vector<camtap::data_frame> frames;
  std::optional<std::uint64_t> from_ms;
  std::uint64_t bytes = 0;
  std::size_t counted = 0;
  while (auto f = c.next_frame(test::scaled(20s))) {
    frames.push_back(*f);
    if (f->keyframe && frames.size() > 30 && !from_ms) from_ms = f->start_ms;
    if (from_ms && f->start_ms >= *from_ms + 10000) break;
    if (!from_ms) continue;
    bytes += f->bytes.size();
    ++counted;
  }
  ASSERT_TRUE(from_ms) << c.standard_output() << c.standard_error();
  ASSERT_GE(frames.back().start_ms, *from_ms + 10000) << "the stream ended early";
  ASSERT_TRUE(frames[0].stream);
  EXPECT_EQ(frames[0].stream->bitrate, 500000u);
  EXPECT_EQ(frames[0].stream->gop, 15);
  EXPECT_TRUE(e2e::warnings_of(c).empty());
  e2e::end(c);

  // An encoder spends the bitrate over the frames it is given, at the camera's 30 a
  // second: a loaded machine that loses some upstream leaves fewer, not smaller, ones.
  const double bits_per_second = bytes * 8.0 / static_cast<double>(counted) * 30.0;
  // A real-time encoder keeps its rate only where it keeps up: in the sanitized builds,
  // which run several times slower, VP8 and AV1 miss it either way. Their keyframes
  // are still checked there.
  if (test::scaled(1000ms) == 1000ms) EXPECT_NEAR(bits_per_second, 500000.0, 75000.0);
  std::optional<std::size_t> last_key;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].keyframe) continue;
    if (last_key) EXPECT_EQ(i - *last_key, 15u) << "keyframe at " << i;
    last_key = i;
    if (std::strcmp(row.codec, "h264") == 0) EXPECT_TRUE(idr_opens_with_parameter_sets(frames[i].bytes)) << i;
  }
  if (std::strcmp(row.codec, "h264") == 0)
    for (const camtap::data_frame& f : frames) EXPECT_EQ(f.keyframe, is_idr(f.bytes));
}

// The live controls on every encoder: a keyframe within a few frames where the GOP is
// long (or, from an encoder that makes none on request, the warning that says so), and a
// lower bitrate that the stream then shows.
TEST_P(Encoder, KeyframeAndBitrateCommandsAct) {
  const encoder_row& row = GetParam();
  camtap::child c(test::camtap_on_camera(at_vga(with(row.args, {"--bitrate", "2M", "--gop", "1000",
                                                               "--keyframe-marks"})),
                                         vga_camera));
  const auto before = e2e::take(c, 60);
  ASSERT_EQ(before.size(), 60u) << c.standard_output() << c.standard_error();
  ASSERT_TRUE(c.request_keyframe());
  ASSERT_TRUE(c.set_bitrate(200000));
  const auto after = e2e::take(c, 150);
  ASSERT_EQ(after.size(), 150u);
  const auto warnings = e2e::warnings_of(c);
  e2e::end(c);

  std::size_t keyframes = 0;
  for (std::size_t i = 0; i < 30; ++i) keyframes += after[i].keyframe ? 1 : 0;
  if (row.keyframe_on_request) {
    EXPECT_TRUE(warnings.empty());
    EXPECT_GE(keyframes, 1u) << "no keyframe after the request";
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].text, std::string("keyframe request not supported: ") + row.encoder +
                                    " makes no keyframe on request");
  }
  const auto bytes_of = [](const std::vector<camtap::data_frame>& frames, std::size_t from, std::size_t to) {
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < to; ++i)
      if (!frames[i].keyframe) sum += frames[i].bytes.size();
    return sum;
  };
  // Frames 30 to 60 at 2 Mbit/s against the last 60 at 200 kbit/s.
  EXPECT_LT(bytes_of(after, 90, 150), bytes_of(before, 30, 60)) << "the bitrate did not fall";
}

INSTANTIATE_TEST_SUITE_P(Software, Encoder, ::testing::ValuesIn(software_encoders), row_name);

// constrained-baseline on the caps after the encoder: profile_idc 66 with constraint_set1
// in every sequence parameter set.
TEST(EncoderProfile, ConstrainedBaselineOnBothH264Encoders) {
  for (const char* encoder : {"x264enc", "openh264enc"}) {
    SCOPED_TRACE(encoder);
    camtap::child c(test::camtap_on_camera(
        at_vga({"--codec", "h264", "--encoder", encoder, "--profile", "constrained-baseline", "--stream-info"}),
        vga_camera));
    const auto frames = e2e::take(c, 5);
    ASSERT_EQ(frames.size(), 5u) << c.standard_output() << c.standard_error();
    e2e::end(c);
    ASSERT_TRUE(frames[0].stream);
    EXPECT_EQ(frames[0].stream->profile, "constrained-baseline");
    const std::vector<std::uint8_t>& b = frames[0].bytes;
    bool seen = false;
    for (std::size_t i = 0; i + 6 < b.size(); ++i) {
      if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1 || (b[i + 3] & 0x1f) != 7) continue;
      EXPECT_EQ(b[i + 4], 66) << "profile_idc";
      EXPECT_NE(b[i + 5] & 0x40, 0) << "constraint_set1_flag";
      seen = true;
    }
    EXPECT_TRUE(seen) << "no sequence parameter set in the first buffer";
  }
}

// A decoder that joins at the second IDR decodes every picture from there, on each H.264
// road.
TEST(EncoderJoin, ADecoderStartedAtTheSecondIdrDecodesFromThere) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
  } roads[] = {
      {"x264", at_vga({"-e", "--gop", "15"}), vga_camera},
      {"openh264", at_vga({"--codec", "h264", "--encoder", "openh264enc", "--gop", "15"}), vga_camera},
      {"camera", at_vga({"-e", "-a"}), {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}},
      // camtap puts back the parameter sets the camera sent once.
      {"camera that sends its parameter sets once", at_vga({"-e", "-a"}),
       {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_QUIRKS", "noparams"}}},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    camtap::child c(test::camtap_on_camera(r.args, r.env));
    const auto frames = e2e::take(c, 60);
    ASSERT_EQ(frames.size(), 60u) << c.standard_output() << c.standard_error();
    e2e::end(c);
    std::vector<std::size_t> idrs;
    for (std::size_t i = 0; i < frames.size(); ++i)
      if (is_idr(frames[i].bytes)) idrs.push_back(i);
    ASSERT_GE(idrs.size(), 2u);
    for (std::size_t idr : idrs) EXPECT_TRUE(idr_opens_with_parameter_sets(frames[idr].bytes)) << idr;
    const std::vector<camtap::data_frame> joined(frames.begin() + static_cast<std::ptrdiff_t>(idrs[1]), frames.end());
    const auto indices = test::decode_sequences(test::payloads(joined), test::codec::h264);
    ASSERT_EQ(indices.size(), joined.size());
    for (const auto& index : indices) EXPECT_TRUE(index) << "a picture without the camera's frame index";
    EXPECT_TRUE(test::in_camera_order(indices));
  }
}

// An encoder that is not there, or encodes another codec, ends the start as a missing
// element does, naming the encoders there are.
TEST(EncoderChoice, AnEncoderThatCannotServeIsRefusedAtTheStart) {
  const struct {
    std::vector<std::string> args;
    const char* told;
  } cases[] = {
      {{"-e", "--encoder", "nosuchenc"}, "camtap: --encoder nosuchenc is not installed; the h264 encoders here: x264enc, openh264enc"},
      {{"--codec", "vp8", "--encoder", "x264enc"}, "camtap: --encoder x264enc does not encode vp8; the vp8 encoders here: vp8enc"},
      {{"--codec", "h264", "--encoder", "h264parse"}, "camtap: --encoder h264parse does not encode h264"},
  };
  for (const auto& k : cases) {
    camtap::child c(test::camtap_on_camera(at_vga(k.args), vga_camera));
    c.close_input();
    ASSERT_TRUE(c.wait(test::scaled(30s)));
    EXPECT_EQ(c.exit_code(), 255);
    EXPECT_NE(c.standard_error().find(k.told), std::string::npos) << c.standard_error();
    EXPECT_FALSE(c.next_frame(0ms));
  }
}

// Without x264, auto takes the next H.264 encoder of the list.
TEST(EncoderChoice, AutoTakesTheNextEncoderWhereTheBestIsMissing) {
  const test::plugin_farm farm = test::plugins_without("libgstx264.so");
  camtap::child c(test::camtap_on_camera(
      at_vga({"-e", "--stream-info"}),
      {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}, {"GST_PLUGIN_SYSTEM_PATH", farm.dir}, {"GST_REGISTRY", farm.registry}}));
  const auto frames = e2e::take(c, 5);
  ASSERT_EQ(frames.size(), 5u) << c.standard_output() << c.standard_error();
  ASSERT_TRUE(frames[0].stream);
  EXPECT_EQ(frames[0].stream->codec, "h264");
  EXPECT_EQ(frames[0].stream->encoder, "openh264enc");
  EXPECT_TRUE(e2e::warnings_of(c).empty());
  e2e::end(c);
}

}  // namespace
