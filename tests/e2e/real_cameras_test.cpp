// SPDX-License-Identifier: MIT
// Format lists real cameras advertise, in the emulated camera: camtap takes what they
// offer as they offer it.
#include <gtest/gtest.h>

#include <numeric>
#include <sstream>

#include "camera_lists.h"
#include "camtap/source_choice.h"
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
struct headless_run {
  std::vector<std::vector<std::uint8_t>> buffers;
  std::string trace, err;
};

// camtap with `args` (a --buffers limit among them) on a camera with that list, with no
// display to replay on: every buffer up to the end of the capture, and the camera's trace.
headless_run capture_on(const std::vector<std::string>& args, const std::string& formats) {
  const std::string dir = test::make_temp_dir();
  camtap::launch how =
      test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", formats}, {"FAKE_V4L2_TRACE", dir + "/trace"}});
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  camtap::child c(how);
  headless_run run;
  while (auto frame = c.next_frame(test::scaled(20s))) run.buffers.push_back(frame->bytes);
  c.close_input();
  c.wait(test::scaled(20s));
  run.trace = test::read_file(dir + "/trace");
  run.err = c.standard_error();
  return run;
}

TEST(RealCameras, EncodebinNeverTakesTheCamerasH264) {
  const headless_run run = capture_on({"-e", "-w", "640", "-h", "480", "-N", "30", "-b", "10"}, c920_at_640);
  EXPECT_NE(run.trace.find("VIDIOC_S_FMT YUYV 640x480 = 0"), std::string::npos) << run.trace;
  EXPECT_EQ(run.trace.find("VIDIOC_S_FMT H264"), std::string::npos) << run.trace;
  ASSERT_EQ(run.buffers.size(), 10u);
  EXPECT_TRUE(test::in_camera_order(test::decode_sequences(run.buffers, test::codec::h264)));
}

// Every format v4l2src reads goes through the raw roads, converted for the encoder (and
// the JPEG code some drivers give MJPEG through the JPEG decoder): the camera is set to
// it, and each picture is a camera frame, in order.
TEST(RealCameras, EveryFormatV4l2srcReadsIsEncoded) {
  for (const char* fourcc : {"YUYV", "UYVY", "YVYU", "YU12", "YV12", "NV12", "NV21", "GREY", "RGBP", "BGR3", "RGB3",
                             "BGR4", "RGB4", "JPEG"}) {
    SCOPED_TRACE(fourcc);
    const headless_run run = capture_on({"-e", "-N", "30", "-b", "8"}, std::string(fourcc) + ":352x288=1/30");
    EXPECT_NE(run.trace.find(std::string("VIDIOC_S_FMT ") + fourcc + " 352x288 = 0"), std::string::npos);
    EXPECT_EQ(run.buffers.size(), 8u) << run.err;
    EXPECT_TRUE(test::in_camera_order(test::decode_sequences(run.buffers, test::codec::h264)));
  }
}

// --- Every list of cameras.tsv against the asks a parent makes ----------------------

struct node_case {
  std::string name;  // "camera" or "camera#N"
  std::string formats;
};

void PrintTo(const node_case& node, std::ostream* out) { *out << node.name; }

std::vector<node_case> listed_nodes() {
  std::vector<node_case> nodes;
  for (const test::listed_camera& c : test::listed_cameras())
    for (std::size_t i = 0; i < c.nodes.size(); ++i)
      nodes.push_back({c.nodes.size() == 1 ? c.name : c.name + "#" + std::to_string(i), c.nodes[i]});
  return nodes;
}

struct ask_case {
  const char* name;
  std::vector<std::string> args;
  camtap::source_ask ask;
  int column;  // of --list's table: 1 for -e, 2 for -e -a, 3 for Theora
};

camtap::source_ask asked(int width, int height, int rate, bool h264, bool camera_h264) {
  camtap::source_ask ask;
  ask.width = width;
  ask.height = height;
  ask.rate_numerator = rate;
  ask.h264 = h264;
  ask.camera_h264 = camera_h264;
  return ask;
}

std::vector<ask_case> asks_for(const std::string& formats) {
  std::vector<ask_case> asks = {
      {"the defaults", {}, asked(352, 288, 15, false, false), 3},
      {"-e at 640x480@30", {"-e", "-w", "640", "-h", "480", "-N", "30"}, asked(640, 480, 30, true, false), 1},
      {"-e at 1280x720@30", {"-e", "-w", "1280", "-h", "720", "-N", "30"}, asked(1280, 720, 30, true, false), 1},
      {"-e at 1920x1080@30", {"-e", "-w", "1920", "-h", "1080", "-N", "30"}, asked(1920, 1080, 30, true, false), 1},
      // A size no camera of the list offers.
      {"-e at 1024x576@30", {"-e", "-w", "1024", "-h", "576", "-N", "30"}, asked(1024, 576, 30, true, false), 1},
      {"Theora at 800x448@30", {"-w", "800", "-h", "448", "-N", "30"}, asked(800, 448, 30, false, false), 3},
  };
  if (formats.find("H264:") != std::string::npos)
    asks.push_back({"-e -a at 1280x720@30", {"-e", "-a", "-w", "1280", "-h", "720", "-N", "30"},
                    asked(1280, 720, 30, true, true), 2});
  return asks;
}

std::string fourcc_text(std::uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((code >> shift) & 0xff);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string reduced(camtap::fraction f) {
  const std::uint32_t d = std::gcd(f.numerator, f.denominator);
  return std::to_string(f.numerator / d) + "/" + std::to_string(f.denominator / d);
}

// The cell of --list's road table in the asked row (marked *) and the column; the
// table's columns are set apart by two spaces or more.
std::string listed_road(const std::string& listing, int column) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" *  ") == std::string::npos) continue;
    std::vector<std::string> cells;
    std::size_t at = line.find_first_not_of(' ');
    while (at != std::string::npos) {
      const std::size_t gap = line.find("  ", at);
      cells.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
      at = gap == std::string::npos ? gap : line.find_first_not_of(' ', gap);
    }
    if (static_cast<int>(cells.size()) > column) return cells[column];
  }
  return {};
}

// The last format and interval camtap or v4l2src set before streaming.
std::string last_line_with(const std::string& trace, const std::string& part) {
  std::string found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    if (line.find(part) != std::string::npos) found = line;
  return found;
}

class EveryListedCamera : public testing::TestWithParam<node_case> {};

// camtap sets the camera to the source its road decision gives for the camera's list,
// --list predicted that very source, and the stream has the asked size, each picture a
// frame of the camera's wherever the camera gives the asked rate.
TEST_P(EveryListedCamera, TakesTheSourceTheRulesGiveAndListPredictsIt) {
  const node_case& node = GetParam();
  camtap::available_elements all;
  all.jpeg_decoder = all.h264_encoder = all.h264_decoder = true;
  const camtap::camera_offers offers = test::offers_of(node.formats);
  for (const ask_case& a : asks_for(node.formats)) {
    SCOPED_TRACE(node.name + ", " + a.name);
    const camtap::source_choice expected = camtap::choose_source(offers, a.ask, all);
    ASSERT_TRUE(expected.source) << "every list here has a source camtap can take";
    const camtap::source_caps& source = *expected.source;
    const std::string source_text = fourcc_text(source.fourcc) + " " + std::to_string(source.width) + "x" +
                                    std::to_string(source.height);

    // What --list predicts.
    auto list_args = a.args;
    list_args.insert(list_args.begin(), "--list");
    camtap::launch list_how = test::recorder_on_camera(list_args, {{"FAKE_V4L2_FORMATS", node.formats}});
    camtap::child lister(list_how);
    lister.close_input();
    ASSERT_TRUE(lister.wait(test::scaled(60s)));
    const std::string cell = listed_road(lister.standard_output(), a.column);
    const bool camera_road = camtap::kind_of(expected.path) == camtap::road_kind::camera;
    if (camera_road && expected.size == camtap::size_change::none && expected.rate == camtap::rate_change::none) {
      EXPECT_EQ(cell, "camera's H.264") << lister.standard_output();
    } else if (camera_road) {
      EXPECT_EQ(cell.rfind("camera's H.264 " + source_text.substr(5), 0), 0u) << cell;
    } else {
      EXPECT_EQ(cell.rfind(source_text + "@", 0), 0u) << cell << "\n" << lister.standard_output();
      EXPECT_NE(cell.find(kind_of(expected.path) == camtap::road_kind::theora ? "-> Theora" : "-> H.264 (encodebin)"),
                std::string::npos)
          << cell;
    }

    // What camtap does.
    const std::string dir = test::make_temp_dir();
    auto args = a.args;
    args.insert(args.end(), {"-b", "5"});
    camtap::launch how =
        test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", node.formats}, {"FAKE_V4L2_TRACE", dir + "/trace"}});
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child c(how);
    std::vector<std::vector<std::uint8_t>> buffers;
    bool ended = false;
    while (!ended) {
      while (auto f = c.next_frame(0ms)) buffers.push_back(f->bytes);
      auto e = c.next_event(test::scaled(30s));
      ASSERT_TRUE(e) << "the capture did not end";
      ended = e->kind == camtap::event_kind::eos;
      ASSERT_NE(e->kind, camtap::event_kind::error) << e->text;
    }
    while (auto f = c.next_frame(test::scaled(2s))) buffers.push_back(f->bytes);
    c.close_input();
    c.wait(test::scaled(20s));

    const std::string trace = test::read_file(dir + "/trace");
    EXPECT_NE(last_line_with(trace, "VIDIOC_S_FMT ").find("VIDIOC_S_FMT " + source_text + " = 0"), std::string::npos)
        << trace;
    EXPECT_NE(last_line_with(trace, "VIDIOC_S_PARM ").find("VIDIOC_S_PARM " + reduced(source.frame_interval) + " ->"),
              std::string::npos)
        << trace;

    // The stream: the asked size (or the Theora roads' fallback, or the camera's own
    // H.264's), and no picture twice where the camera gives the rate.
    const test::codec kind = a.ask.h264 ? test::codec::h264 : test::codec::theora;
    std::vector<std::pair<int, int>> sizes;
    ASSERT_TRUE(test::decode_pictures(buffers, kind, [&](const std::uint8_t*, int w, int h, int) {
      sizes.emplace_back(w, h);
    }));
    ASSERT_FALSE(sizes.empty()) << "nothing decoded";
    for (const auto& [w, h] : sizes) {
      EXPECT_EQ(w, expected.width);
      EXPECT_EQ(h, expected.height);
    }
    if (expected.rate == camtap::rate_change::none) {
      std::size_t dequeued = 0;
      for (std::size_t at = trace.find("VIDIOC_DQBUF index="); at != std::string::npos;
           at = trace.find("VIDIOC_DQBUF index=", at + 1))
        ++dequeued;
      EXPECT_LE(sizes.size(), dequeued) << "pictures the camera never sent";
      if (expected.size == camtap::size_change::none) {
        EXPECT_TRUE(test::in_camera_order(test::decode_sequences(buffers, kind)));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, EveryListedCamera, testing::ValuesIn(listed_nodes()),
                         [](const testing::TestParamInfo<node_case>& listed) {
                           std::string name;
                           for (char ch : listed.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
