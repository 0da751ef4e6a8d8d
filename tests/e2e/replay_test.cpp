// SPDX-License-Identifier: MIT
// The replay after the capture: what it shows and in which order, on every capture
// road; how it ends with nothing retained, with and without a display; the parent's
// commands during it; a missing decodebin.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "pattern.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;
using indices = std::vector<std::optional<std::uint32_t>>;

// The test sink (tests/replaysink) sits beside the capture bin's plugin in the build.
std::string replay_sink_dir() {
  return (std::filesystem::path(CAMTAP_BINARY).parent_path().parent_path() / "tests" / "replaysink")
      .string();
}

// One registry for all runs here: the test plugins are scanned once, and the user's
// own registry never sees them.
const std::string& registry_file() {
  static const std::string path = test::make_temp_dir() + "/registry.bin";
  return path;
}

// camtap on the emulated camera with the test plugins on its path. The test sink
// takes the picture only when `log` names its index file; otherwise it steps aside
// and autovideosink picks a real sink.
camtap::launch replay_run(std::vector<std::string> args, env_list env, const std::string& log = {}) {
  env.emplace_back("GST_REGISTRY", registry_file());
  env.emplace_back("GST_PLUGIN_PATH", replay_sink_dir() + ":" + TEST_PLUGIN_DIR);
  if (!log.empty()) env.emplace_back("CAMTAP_REPLAY_LOG", log);
  camtap::launch how = test::camtap_on_camera(std::move(args), std::move(env));
  if (!log.empty()) how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return how;
}

// The frame indices the test sink logged, one per picture shown.
indices shown(const std::string& log) {
  indices out;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);)
    out.push_back(line == "-" ? std::nullopt : std::optional<std::uint32_t>(std::stoul(line)));
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::size_t count_kind(const std::vector<camtap::event>& events, camtap::event_kind kind) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [kind](const auto& e) { return e.kind == kind; }));
}

struct finished {
  int code;
  std::vector<camtap::data_frame> frames;
  std::vector<camtap::event> events;
  std::string out, err;
};

// Collects everything until the child ends by itself.
finished run_to_end(camtap::child& c, std::chrono::seconds limit = 40s) {
  finished f{};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = c.wait(50ms).has_value();
    while (auto frame = c.next_frame(0ms)) f.frames.push_back(std::move(*frame));
    while (auto e = c.next_event(0ms)) f.events.push_back(std::move(*e));
  }
  EXPECT_TRUE(ended) << "did not end";
  f.code = c.exit_code();
  f.out = c.standard_output();
  f.err = c.standard_error();
  return f;
}

std::string event_texts(const std::vector<camtap::event>& events) {
  std::string all;
  for (const auto& e : events) all += std::to_string(static_cast<int>(e.kind)) + ":" + e.text + "|";
  return all;
}

struct road {
  const char* name;
  std::vector<std::string> args;
  env_list env;
  test::codec kind;
  const char* chosen;  // the capture's console line that names the road
};

const char* const formats = "FAKE_V4L2_FORMATS";

// One row per line of the replay's re-plumbing table.
const road roads[] = {
    {"Theora from raw with rate", {}, {}, test::codec::theora, "Raw format supports FrameRate\n"},
    {"Theora from MJPEG with rate", {}, {{formats, "MJPG:352x288=1/15"}}, test::codec::theora,
     "MJPEG supports FrameRate\n"},
    {"Theora negotiated", {}, {{formats, "YUYV:352x288=1/30"}}, test::codec::theora,
     "Pipeline negotiation will decide the frame rate \n"},
    {"encodebin from raw with rate", {"-e"}, {}, test::codec::h264, "Raw Format supports FrameRate\n"},
    {"encodebin from MJPEG with rate", {"-e"}, {{formats, "MJPG:352x288=1/15"}}, test::codec::h264,
     "MJPEG suppors FrameRate\n"},
    {"camera H.264", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"}, {{formats, "H264:640x480=1/30"}},
     test::codec::h264, "gst_element_link_many ret successfully with H264 support Camera \n"},
    {"capture bin", {"-e", "-p", "testh264capturebin"}, {}, test::codec::h264,
     "gst_element_link_many  succeeded with h264capture_bin, appsink\n"},
};

TEST(Replay, ShowsEveryRetainedBufferInCaptureOrderOnEveryRoad) {
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string log = test::make_temp_dir() + "/shown";
    auto args = r.args;
    args.insert(args.end(), {"-v", "-d", "-b", "8"});
    auto env = r.env;
    env.emplace_back("GST_DEBUG", "camtap:4");
    camtap::child c(replay_run(args, env, log));
    const finished f = run_to_end(c);
    EXPECT_EQ(f.code, 0) << f.err;
    ASSERT_NE(f.out.find(r.chosen), std::string::npos) << "another road was taken:\n" << f.out;
    // The capture's end of stream, then the replay's.
    EXPECT_EQ(count_kind(f.events, camtap::event_kind::eos), 2u) << event_texts(f.events);
    EXPECT_EQ(count_kind(f.events, camtap::event_kind::error), 0u) << event_texts(f.events);

    // What the parent got, decoded, is what the replay showed, picture for picture.
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const auto& frame : f.frames) buffers.push_back(frame.bytes);
    const indices captured = test::decode_sequences(buffers, r.kind);
    EXPECT_TRUE(test::in_camera_order(captured));
    EXPECT_EQ(shown(log), captured);

    // Every retained buffer was pushed, one per request.
    EXPECT_EQ(count(f.out, "pushed OK\n"), f.frames.size());
    EXPECT_EQ(count(f.out, "push returned"), 0u);
    // The decoder lines describe the Theora decoder on every road.
    EXPECT_NE(f.out.find("decoder sink caps='video/x-theora"), std::string::npos);
    EXPECT_NE(f.out.find("decoder src caps='video/x-raw"), std::string::npos);
    EXPECT_NE(f.out.find("sink sink caps='"), std::string::npos);
    const std::size_t pads = count(f.out, " on_new_decoded_pad ADDING PAD\n");
    EXPECT_EQ(pads, r.kind == test::codec::h264 ? 1u : 0u);
    if (pads == 1) {
      const auto added = f.out.find(" on_new_decoded_pad ADDING PAD\n");
      const auto sink_caps = f.out.find("decodebin2 sink caps='", added);
      EXPECT_LT(sink_caps, f.out.find("decodebin2 src caps='video/x-raw", added));
    }

    const auto stopped_input = f.out.find("Stopped input\n");
    const auto now_playing = f.out.find("Now playing /dev/video0\n", stopped_input);
    const auto running = f.out.find("Running\n", now_playing);
    const auto stopped_output = f.out.find("Stopped output\n", running);
    EXPECT_NE(stopped_output, std::string::npos) << f.out;
    EXPECT_NE(f.err.find("main() finished loop"), std::string::npos);
  }
}

// Reads the camera's barcode anywhere on a screenshot: the window sits wherever the
// display put it.
std::optional<std::uint32_t> barcode_on_screen(const std::string& png) {
  const std::string description = "filesrc location=\"" + png +
                                  "\" ! pngdec ! videoconvert ! video/x-raw,format=GRAY8 ! "
                                  "appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(description.c_str(), nullptr);
  if (pipe == nullptr) return std::nullopt;
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::optional<std::uint32_t> found;
  if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 10 * GST_SECOND)) {
    const GstStructure* s = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    int screen_width = 0, screen_height = 0;
    gst_structure_get_int(s, "width", &screen_width);
    gst_structure_get_int(s, "height", &screen_height);
    const int stride = (screen_width + 3) & ~3;  // GRAY8 rows are padded to 4 bytes
    GstMapInfo map;
    if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
      // The barcode of a picture 352 pixels wide or more: 22 blocks of 16 in one row.
      const int width = 352, height = 16;
      for (int y = 0; !found && y + height <= screen_height; ++y) {
        for (int x = 0; !found && x + width <= screen_width; ++x) {
          const std::uint8_t* at = map.data + y * stride + x;
          // Cheap look at the start marker (white, black) before the full read.
          if (at[8 * stride + 8] < 160 || at[8 * stride + 24] > 96) continue;
          found = read_sequence(at, width, height, stride);
        }
      }
      gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(out);
  gst_object_unref(pipe);
  return found;
}

TEST(Replay, WindowShowsTheCameraPicture) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const std::string dir = test::make_temp_dir();
  const road on_screen[] = {
      roads[0],
      roads[3],
      {"camera H.264", {"-e", "-a", "-w", "352", "-h", "288", "-N", "15"}, {{formats, "H264:352x288=1/15"}},
       test::codec::h264, ""},
  };
  for (const road& r : on_screen) {
    SCOPED_TRACE(r.name);
    auto args = r.args;
    args.insert(args.end(), {"-b", "60"});
    auto env = r.env;
    env.emplace_back("DISPLAY", display.name());
    camtap::child c(replay_run(args, env));
    // The replay begins once the capture has ended.
    std::optional<camtap::event> e;
    while ((e = c.next_event(test::scaled(20s))) && e->kind != camtap::event_kind::eos) {
    }
    ASSERT_TRUE(e) << "the capture did not end";
    // The replay held paused shows its first picture until it plays again, so the
    // window stays up for as long as the screenshots take, on any machine. The capture's
    // loop has quit by the time its end of stream is out: the replay's loop reads this.
    ASSERT_TRUE(c.set_state(camtap::requested_state::paused));
    std::optional<std::uint32_t> seen;
    std::size_t shots = 0;
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
    while (!seen && c.running() && std::chrono::steady_clock::now() < deadline) {
      const std::string png = dir + "/screen" + std::to_string(shots) + ".png";
      if (display.screenshot(png)) {
        ++shots;
        seen = barcode_on_screen(png);
      }
    }
    EXPECT_TRUE(seen) << "no camera picture on the screen during the replay (" << shots << " screenshots)";
    ASSERT_TRUE(c.set_state(camtap::requested_state::playing));
    while ((e = c.next_event(test::scaled(30s))) && e->kind != camtap::event_kind::eos) {
    }
    EXPECT_TRUE(e) << "the replay did not end once it played again";
    c.close_input();
    const finished f = run_to_end(c, 10s);
    EXPECT_EQ(f.code, 0);
  }
}

TEST(Replay, WithoutDecodebinAnH264RoadEndsWithItsFatalLine) {
  // The system plugins minus the one that holds decodebin, in a registry of their own.
  const test::plugin_farm farm = test::plugins_without("libgstplayback.so");
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    const char* line;
  } cases[] = {
      {"camera H.264", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"}, {{formats, "H264:640x480=1/30"}},
       "Failed gst_element_link(appsrc,dbin) at line 1623"},
      {"encodebin", {"-e"}, {}, "Failed gst_element_link(appsrc,dbin) at line 1650"},
      {"capture bin", {"-e", "-p", "testh264capturebin"}, {}, "Failed gst_element_link(appsrc,dbin) at line 1615"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The fatal line ends the process by an abort; the output file still holds every
    // byte the parent got.
    const std::string file = test::make_temp_dir() + "/stream.h264";
    auto args = k.args;
    args.insert(args.end(), {"-b", "5", "-o", file});
    auto env = k.env;
    env.emplace_back("GST_PLUGIN_SYSTEM_PATH", farm.dir);
    camtap::launch how = replay_run(args, env, test::make_temp_dir() + "/shown");
    for (auto& [name, value] : how.env)
      if (name == "GST_REGISTRY") value = farm.registry;
    camtap::child c(how);
    const finished f = run_to_end(c);
    EXPECT_FALSE(f.frames.empty()) << "the capture itself needs no decodebin";
    EXPECT_NE(f.err.find(k.line), std::string::npos) << f.err;
    EXPECT_NE(f.code, 0);
    std::string received;
    for (const auto& frame : f.frames) received.append(frame.bytes.begin(), frame.bytes.end());
    EXPECT_EQ(test::read_file(file).substr(0, received.size()), received) << "the output file lost its tail";
  }
}

TEST(Replay, NothingRetainedEndsOnEndOfStreamWithOrWithoutADisplay) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    std::vector<std::string> unset;
  } cases[] = {
      {"Theora, display", {}, {{"DISPLAY", display.name()}}, {}},
      {"camera H.264, display", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
       {{formats, "H264:640x480=1/30"}, {"DISPLAY", display.name()}}, {}},
      {"Theora, no display", {}, {}, {"DISPLAY", "WAYLAND_DISPLAY"}},
      {"encodebin, no display", {"-e"}, {}, {"DISPLAY", "WAYLAND_DISPLAY"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    camtap::launch how = replay_run(k.args, k.env);
    how.unset = k.unset;
    camtap::child c(how);
    // The parent lets a few buffers through, then sends a short record, which ends
    // the capture; standard input stays open.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.next_frame(test::scaled(20s))) << "no capture";
    ASSERT_TRUE(c.write_input("x", 1));
    const finished f = run_to_end(c);
    EXPECT_EQ(f.code, 0) << "a crash or a fatal shows here: " << f.err;
    EXPECT_EQ(count_kind(f.events, camtap::event_kind::eos), 1u) << event_texts(f.events);
    EXPECT_EQ(count_kind(f.events, camtap::event_kind::error), 0u) << event_texts(f.events);
    ASSERT_FALSE(f.events.empty());
    EXPECT_EQ(f.events.back().kind, camtap::event_kind::eos);
  }
}

// Where no sink can show the picture, autovideosink's probe goes down its list as far
// as the DirectFB sink, whose failed start crashed the process a moment later.
TEST(Replay, NoUsableDisplayDoesNotCrashTheReplay) {
  const struct {
    const char* name;
    env_list env;
    std::vector<std::string> unset;
  } cases[] = {
      {"X server gone", {{"DISPLAY", ":64999"}}, {"WAYLAND_DISPLAY"}},
      {"no Wayland compositor", {{"WAYLAND_DISPLAY", "camtap-none"}}, {"DISPLAY"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    camtap::launch how = replay_run({"-b", "15"}, k.env);
    how.unset = k.unset;
    camtap::child c(how);
    const finished f = run_to_end(c);
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(count_kind(f.events, camtap::event_kind::eos), 2u) << event_texts(f.events);
  }
}

TEST(Replay, CaptureThatFailedToStartStillReplaysAndExitsOne) {
  // The capture bin opens the camera itself (the probe is skipped on its road), so
  // a refused open fails the pipeline's start.
  camtap::launch how = replay_run({"-e", "-p", "testh264capturebin"}, {{"FAKE_V4L2_FAIL", "open=EACCES"}});
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  camtap::child c(how);
  const finished f = run_to_end(c);
  EXPECT_EQ(f.code, 1);
  EXPECT_TRUE(f.frames.empty());
  ASSERT_GE(f.events.size(), 2u);
  EXPECT_EQ(f.events.front().kind, camtap::event_kind::error);
  EXPECT_EQ(f.events.back().kind, camtap::event_kind::eos) << "the empty replay's end";
}

// Waits, draining the child, until the test sink has shown `n` pictures.
bool wait_shown(camtap::child& c, const std::string& log, std::size_t n, std::vector<camtap::event>& events) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(20s);
  while (shown(log).size() < n) {
    if (std::chrono::steady_clock::now() > deadline || !c.running()) return false;
    if (auto e = c.next_event(20ms)) events.push_back(*e);
    while (c.next_frame(0ms)) {
    }
  }
  return true;
}

TEST(Replay, ParentPausesAndResumesTheReplay) {
  const std::string log = test::make_temp_dir() + "/shown";
  // 30 buffers at 15 per second: two seconds of replay, held after its third picture
  // until the pause comes.
  camtap::child c(replay_run({"-d", "-b", "30"}, {{"CAMTAP_REPLAY_HOLD", "3"}}, log));
  std::vector<camtap::event> events;
  ASSERT_TRUE(wait_shown(c, log, 3, events));
  ASSERT_TRUE(c.set_state(camtap::requested_state::paused));
  // The pipeline reports its arrival in PAUSED (debug mode prints its transitions).
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (c.standard_output().find("videocapture\tPLAYING->PAUSED") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (auto e = c.next_event(20ms)) events.push_back(*e);
  }
  ASSERT_NE(c.standard_output().find("videocapture\tPLAYING->PAUSED"), std::string::npos);
  const std::size_t at_pause = shown(log).size();
  // Held: a second with no end of stream and no new pictures (unpaused, this second
  // would show fifteen more).
  EXPECT_FALSE(c.next_event(1000ms)) << "an event while paused";
  EXPECT_LE(shown(log).size(), at_pause + 1);
  EXPECT_LT(shown(log).size(), 30u);

  ASSERT_TRUE(c.set_state(camtap::requested_state::playing));
  finished f = run_to_end(c);
  f.events.insert(f.events.begin(), events.begin(), events.end());
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(count_kind(f.events, camtap::event_kind::eos), 2u) << event_texts(f.events);
  const indices all = shown(log);
  EXPECT_EQ(all.size(), 30u);
  EXPECT_TRUE(test::in_camera_order(all));
}

TEST(Replay, HangUpDuringTheReplayEndsAtOnceWithZero) {
  const std::string log = test::make_temp_dir() + "/shown";
  // Held after its second picture: the hang-up comes before the replay could end.
  camtap::child c(replay_run({"-b", "30"}, {{"CAMTAP_REPLAY_HOLD", "2"}}, log));
  std::vector<camtap::event> events;
  ASSERT_TRUE(wait_shown(c, log, 2, events));
  c.close_input();
  const finished f = run_to_end(c, 10s);
  EXPECT_EQ(f.code, 0);
  events.insert(events.end(), f.events.begin(), f.events.end());
  EXPECT_EQ(count_kind(events, camtap::event_kind::eos), 1u) << "only the capture's: the replay was cut";
  EXPECT_LT(shown(log).size(), 30u);
}

}  // namespace
