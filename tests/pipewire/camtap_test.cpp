// SPDX-License-Identifier: MIT
// camtap reading a camera behind PipeWire (-i pipewire:TARGET): PipeWire's V4L2 node over
// the emulated camera in each format, on every road; a descriptor connected beforehand,
// as the camera portal hands one out; and the faults a parent meets at the start.
#include "pipewire_daemon.h"
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

camtap::launch camtap_on(const test::pipewire_daemon& daemon, std::vector<std::string> args) {
  camtap::launch how;
  how.program = CAMTAP_BINARY;
  how.args = std::move(args);
  how.env = daemon.client_env();
  how.unset = {"PIPEWIRE_REMOTE"};
  return how;
}

// Up to `count` buffers in all, then the hang-up; the buffers as they came.
std::vector<std::vector<std::uint8_t>> take_buffers(camtap::child& c, std::size_t count,
                                                    std::vector<std::vector<std::uint8_t>> buffers = {}) {
  while (buffers.size() < count) {
    auto frame = c.next_frame(test::scaled(20s));
    if (!frame) break;
    buffers.push_back(std::move(frame->bytes));
  }
  c.close_input();
  return buffers;
}

void expect_camera_order(const std::vector<std::vector<std::uint8_t>>& buffers, test::codec codec,
                         const std::string& name) {
  const auto indices = test::decode_sequences(buffers, codec);
  ASSERT_GE(indices.size(), 10u) << name << ": the stream does not decode";
  std::vector<std::optional<std::uint32_t>> read;
  for (const auto& index : indices)
    if (index) read.push_back(index);
  EXPECT_GE(read.size(), indices.size() - 1) << name << ": pictures without the camera's pattern";
  EXPECT_TRUE(test::in_camera_order(read)) << name;
}

TEST(CamtapOnPipeWire, EveryRoadFromTheNodesFormats) {
  const struct {
    const char* name;
    const char* formats;  // what the emulated camera, hence the node, offers
    std::vector<std::string> args;
    test::codec codec;
    bool controls_refused;  // the node's own H.264: nothing of camtap's encodes it
  } roads[] = {
      {"raw to H.264", "YUYV:640x480=1/30", {"-e"}, test::codec::h264, false},
      {"raw to Theora", "YUYV:640x480=1/30", {}, test::codec::theora, false},
      {"MJPEG to H.264", "MJPG:640x480=1/30", {"-e"}, test::codec::h264, false},
      {"the node's own H.264", "H264:640x480=1/30", {"-e", "-a"}, test::codec::h264, true},
  };
  for (const auto& road : roads) {
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", road.formats}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::vector<std::string> args{"-i", "pipewire:fake-camera", "-v", "-w", "640", "-h", "480", "-N", "30"};
    args.insert(args.end(), road.args.begin(), road.args.end());
    camtap::child c(camtap_on(daemon, args));
    auto first = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(first) << road.name << "\n" << c.standard_error();
    c.set_bitrate(500000);
    c.request_keyframe();
    const auto buffers = take_buffers(c, 40, {std::move(first->bytes)});
    ASSERT_TRUE(c.wait(test::scaled(30s))) << road.name;
    std::size_t refusals = 0;
    while (auto e = c.next_event(0ms)) {
      EXPECT_NE(e->kind, camtap::event_kind::error) << road.name << ": " << e->text;
      if (e->kind == camtap::event_kind::warning && e->text.find("not supported") != std::string::npos) ++refusals;
    }
    EXPECT_EQ(refusals, road.controls_refused ? 2u : 0u) << road.name;
    EXPECT_EQ(c.exit_code(), 0) << road.name << "\n" << c.standard_error();
    EXPECT_EQ(c.stray_data_bytes(), 0u) << road.name;
    expect_camera_order(buffers, road.codec, road.name);
    EXPECT_TRUE(daemon.stop()) << road.name << ": the daemon did not survive camtap\n" << daemon.log();
  }
}

// A descriptor inherited by camtap as --pipewire-fd: `fd`, moved to 20 without
// close-on-exec (0 to 4 are the parent's link).
int inheritable(int fd) {
  const int inherited = fcntl(fd, F_DUPFD, 20);
  close(fd);
  return inherited;
}

// The node "fake-camera" over the emulated camera with a webcam's controls, at 640x480.
test::pipewire_options webcam_node(std::vector<std::pair<std::string, std::string>> more = {}) {
  test::pipewire_options options;
  options.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}, {"FAKE_V4L2_WEBCAM_CONTROLS", "1"}};
  options.env.insert(options.env.end(), more.begin(), more.end());
  return options;
}

const camtap::camera_control* named(const std::vector<camtap::camera_control>& list, const std::string& name) {
  for (const auto& c : list)
    if (c.name == name) return &c;
  return nullptr;
}

// The warnings camtap told, in order, once it has ended.
std::vector<std::string> warnings_of(camtap::child& c) {
  std::vector<std::string> warnings;
  while (auto e = c.next_event(0ms))
    if (e->kind == camtap::event_kind::warning) warnings.push_back(e->text);
  return warnings;
}

// The node's controls, as PipeWire's V4L2 source offers the emulated webcam's: listed
// under their V4L2 names and ids before the first buffer, set at the start so that the
// first picture shows them, set again on command, and every refusal told once.
TEST(CamtapOnPipeWire, TheNodesControlsAreListedAndSetThroughPipeWire) {
  const std::string trace = test::make_temp_dir() + "/trace";
  test::pipewire_daemon daemon(webcam_node({{"FAKE_V4L2_TRACE", trace}}));
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30",
                                     "--controls", "--power-line", "50", "--control", "brightness=200"}));
  std::vector<camtap::data_frame> frames;
  auto first = c.next_frame(test::scaled(20s));
  ASSERT_TRUE(first) << c.standard_error();
  ASSERT_TRUE(first->controls);
  const auto& list = *first->controls;
  const camtap::camera_control* brightness = named(list, "brightness");
  ASSERT_NE(brightness, nullptr);
  EXPECT_EQ(brightness->id, 0x00980900u);
  EXPECT_EQ(brightness->type, "int");
  EXPECT_EQ(brightness->minimum, 0);
  EXPECT_EQ(brightness->maximum, 255);
  EXPECT_EQ(brightness->default_value, 128);
  EXPECT_EQ(brightness->value, 200);  // as camtap set it: PipeWire 0.3.65 reports no value
  EXPECT_TRUE(brightness->unread);
  const camtap::camera_control* power_line = named(list, "power_line_frequency");
  ASSERT_NE(power_line, nullptr);
  EXPECT_EQ(power_line->id, 0x00980918u);
  EXPECT_EQ(power_line->type, "menu");
  EXPECT_EQ(power_line->value, 1);
  EXPECT_EQ(power_line->menu, (std::vector<std::pair<std::int64_t, std::string>>{
                                  {0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}, {3, "Auto"}}));
  const camtap::camera_control* automatic = named(list, "white_balance_automatic");
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(automatic->id, 0x0098090cu);
  EXPECT_EQ(automatic->type, "bool");
  for (const char* name : {"contrast", "saturation", "gain", "sharpness", "white_balance_temperature", "auto_exposure",
                           "exposure_time_absolute", "pan_absolute", "tilt_absolute", "focus_absolute",
                           "focus_automatic_continuous", "zoom_absolute"})
    EXPECT_NE(named(list, name), nullptr) << name;
  EXPECT_EQ(named(list, "device"), nullptr) << "the node's own properties are no controls";
  frames.push_back(std::move(*first));

  // Back to the default on command: the list says so, and the pictures follow.
  ASSERT_TRUE(c.set_control(0x00980900, 128));
  ASSERT_TRUE(c.set_control(0x00980900, 300));
  ASSERT_TRUE(c.set_control(0x00980970, 1));
  std::size_t listed_at = 0;
  while (listed_at == 0 && frames.size() < 150) {
    auto f = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(f) << c.standard_error();
    if (f->controls && named(*f->controls, "brightness")->value == 128) listed_at = frames.size();
    frames.push_back(std::move(*f));
  }
  ASSERT_NE(listed_at, 0u) << "no list after the set";
  const std::size_t later = frames.size() + 10;  // past pictures taken before the set
  while (frames.size() < later + 20) {
    auto f = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(f) << c.standard_error();
    frames.push_back(std::move(*f));
  }
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  const auto payloads = test::payloads(frames);
  const double bright = test::mean_luma({payloads.front()}, test::codec::h264);
  const double plain = test::mean_luma(payloads, test::codec::h264, later);
  EXPECT_NEAR(bright - plain, 72, 12) << "first picture " << bright << ", after the set " << plain;

  const std::vector<std::string> warnings = warnings_of(c);
  ASSERT_EQ(warnings.size(), 2u) << c.standard_error();
  EXPECT_EQ(warnings[0], "control brightness not set: brightness takes 0 to 255, not 300");
  EXPECT_EQ(warnings[1].rfind("control 0x00980970 not set: the camera has no such control (its controls: brightness, "),
            0u) << warnings[1];
  // Both settings reached the camera before it streamed.
  const std::string calls = test::read_file(trace);
  const std::size_t streaming = calls.find("VIDIOC_STREAMON");
  EXPECT_LT(calls.find("VIDIOC_S_CTRL power_line_frequency=1 = 0"), streaming) << calls;
  EXPECT_LT(calls.find("VIDIOC_S_CTRL brightness=200 = 0"), streaming) << calls;
  EXPECT_NE(calls.find("VIDIOC_S_CTRL brightness=128 = 0", streaming), std::string::npos);
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// A parent that floods camtap with sets while the daemon takes none: camtap reads them as
// fast as they come and keeps each control's newest value for the node, goes on
// capturing, and ends on the hang-up with the last value listed.
TEST(CamtapOnPipeWire, AFloodOfSetsNeitherBlocksNorChokesTheConnection) {
  const std::string trace = test::make_temp_dir() + "/trace";
  test::pipewire_daemon daemon(webcam_node({{"FAKE_V4L2_TRACE", trace}}));
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30",
                                     "--controls"}));
  ASSERT_TRUE(c.next_frame(test::scaled(20s))) << c.standard_error();
  // Frozen meanwhile, the daemon reads none of them until the flood is over.
  daemon.signal_daemon(SIGSTOP);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(c.set_control(0x00980900, i % 200));
  ASSERT_TRUE(c.set_control(0x00980900, 222));
  daemon.signal_daemon(SIGCONT);
  std::optional<camtap::data_frame> listed;
  for (int frames = 0; frames < 300 && !listed; ++frames) {
    auto f = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(f) << "the capture stopped after the flood\n" << c.standard_error();
    if (f->controls && named(*f->controls, "brightness")->value == 222) listed = std::move(f);
  }
  EXPECT_TRUE(listed) << "the last value was never listed";
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_EQ(warnings_of(c), std::vector<std::string>{});
  EXPECT_TRUE(daemon.running());
  EXPECT_TRUE(daemon.stop()) << daemon.log();
  // What the daemon could not take meanwhile waited in camtap as one newest value, not
  // as a hundred thousand messages; after it woke, at most one each for the commands
  // still in camtap's input (a pipe holds 4096).
  const std::string calls = test::read_file(trace);
  std::size_t writes = 0;
  for (std::size_t at = calls.find("S_CTRL brightness="); at != std::string::npos;
       at = calls.find("S_CTRL brightness=", at + 1))
    ++writes;
  EXPECT_LT(writes, 5000u);
}

// A name the node does not offer ends camtap at the start, naming the node's controls;
// over a given descriptor camtap reaches no node's controls, and says so once.
TEST(CamtapOnPipeWire, ControlSettingsTheNodeCannotTake) {
  test::pipewire_daemon daemon(webcam_node());
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  {
    camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30",
                                       "--control", "britghness=20"}));
    ASSERT_TRUE(c.wait(test::scaled(30s)));
    EXPECT_EQ(c.exit_code(), 255);
    EXPECT_NE(c.standard_output().find("Failed to initialise: --control britghness=20: the camera at "
                                       "pipewire:fake-camera has no control 'britghness'; the camera's controls: "
                                       "brightness, contrast, "),
              std::string::npos)
        << c.standard_output();
  }
  const int inherited = inheritable(daemon.connect());
  ASSERT_GE(inherited, 0);
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "--pipewire-fd", std::to_string(inherited), "-e",
                                     "-w", "640", "-h", "480", "-N", "30", "--power-line", "50", "--controls"}));
  close(inherited);
  auto first = c.next_frame(test::scaled(20s));
  ASSERT_TRUE(first) << c.standard_error();
  EXPECT_FALSE(first->controls);
  c.set_control(0x00980900, 200);
  const auto buffers = take_buffers(c, 20, {std::move(first->bytes)});
  EXPECT_EQ(buffers.size(), 20u);
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(warnings_of(c), std::vector<std::string>{"camera controls not supported: over a given PipeWire "
                                                      "connection camtap reaches no node's controls"});
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// --frame-info behind PipeWire: every buffer with its frame's facts, numbered as the
// node numbers them, taken when camtap saw them, with every gap told as lost frames.
TEST(CamtapOnPipeWire, FrameFactsComeWithEveryBuffer) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "--frame-info", "-e", "-w", "640", "-h", "480",
                                     "-N", "30"}));
  std::vector<camtap::frame_info> facts;
  while (facts.size() < 30) {
    auto frame = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(frame) << c.standard_error();
    ASSERT_TRUE(frame->frame) << "a buffer without its frame facts";
    facts.push_back(*frame->frame);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    EXPECT_LE(facts.back().capture_us, static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000);
  }
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(c.exit_code(), 0);
  for (std::size_t i = 1; i < facts.size(); ++i) {
    EXPECT_GT(facts[i].sequence, facts[i - 1].sequence);
    EXPECT_GT(facts[i].capture_us, facts[i - 1].capture_us);
    EXPECT_EQ(facts[i].sequence - facts[i - 1].sequence - 1,
              facts[i].lost_camera + facts[i].lost_corrupt + facts[i].lost_flow + facts[i].lost_encoder);
  }
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// An unplug: the node goes in mid-stream. The capture ends with an error, as an unplugged
// V4L2 camera's does, and the output file holds what the parent got, whole.
TEST(CamtapOnPipeWire, ANodeThatGoesEndsTheCaptureWithAnError) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string output = test::make_temp_dir() + "/out.h264";
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30", "-o", output}));
  std::vector<std::vector<std::uint8_t>> buffers;
  while (buffers.size() < 20) {
    auto frame = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(frame) << c.standard_error();
    buffers.push_back(std::move(frame->bytes));
  }
  ASSERT_TRUE(daemon.tool({"pw-cli", "destroy", daemon.serial_of("fake-camera")}));
  std::optional<camtap::event> error;
  while (!error) {
    auto e = c.next_event(test::scaled(10s));
    ASSERT_TRUE(e) << "no error after the node went";
    if (e->kind == camtap::event_kind::error) error = e;
  }
  EXPECT_NE(error->text.find("The PipeWire camera 'fake-camera' went away"), std::string::npos) << error->text;
  while (auto frame = c.next_frame(0ms)) buffers.push_back(std::move(frame->bytes));
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  while (auto frame = c.next_frame(0ms)) buffers.push_back(std::move(frame->bytes));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  std::string received;
  for (const auto& b : buffers) received.append(b.begin(), b.end());
  EXPECT_EQ(test::read_file(output), received) << "the output file is not what the parent got";
  expect_camera_order(buffers, test::codec::h264, "after the unplug");
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// What a parent got from camtap so far, read until a condition holds.
struct watched_run {
  std::vector<camtap::data_frame> frames;
  std::vector<camtap::event> events;
  bool has_warning(const std::string& start) const {
    return std::any_of(events.begin(), events.end(), [&start](const camtap::event& e) {
      return e.kind == camtap::event_kind::warning && e.text.rfind(start, 0) == 0;
    });
  }
  bool has_error() const {
    return std::any_of(events.begin(), events.end(), [](const camtap::event& e) { return e.kind == camtap::event_kind::error; });
  }
  // False when camtap ended or the deadline passed first.
  bool read_until(camtap::child& c, const std::function<bool()>& enough, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough()) {
      if (!c.running() || std::chrono::steady_clock::now() >= deadline) return false;
      if (auto frame = c.next_frame(50ms)) frames.push_back(std::move(*frame));
      while (auto e = c.next_event(0ms)) events.push_back(std::move(*e));
    }
    return true;
  }
  // Reads until `more` frames came after the warning that starts with `start`: the
  // count of frames before them, or nothing when they did not come.
  std::optional<std::size_t> frames_after(camtap::child& c, const std::string& start, std::size_t more,
                                          std::chrono::milliseconds timeout) {
    std::optional<std::size_t> at;
    const bool came = read_until(
        c,
        [&] {
          if (!at && has_warning(start)) at = frames.size();
          return at && frames.size() >= *at + more;
        },
        timeout);
    return came ? at : std::nullopt;
  }
  // The hang-up, camtap's end, and all it sent before it; false when it outlived the deadline.
  bool end(camtap::child& c) {
    c.close_input();
    if (!c.wait(test::scaled(30s))) return false;
    drain(c);
    return true;
  }
  void drain(camtap::child& c) {
    while (auto frame = c.next_frame(0ms)) frames.push_back(std::move(*frame));
    while (auto e = c.next_event(0ms)) events.push_back(std::move(*e));
  }
  bool times_rise() const {
    for (std::size_t i = 1; i < frames.size(); ++i)
      if (frames[i].start_ms < frames[i - 1].start_ms) return false;
    return true;
  }
};

camtap::launch reconnecting(const test::pipewire_daemon& daemon, const std::string& seconds,
                            std::vector<std::string> more = {"-e"}) {
  std::vector<std::string> args{"-i", "pipewire:fake-camera", "-w", "640", "-h", "480", "-N", "30",
                                "--reconnect", seconds};
  args.insert(args.end(), more.begin(), more.end());
  return camtap_on(daemon, args);
}

// The node taken away and made again under its name (a new id and serial), as a camera
// unplugged and plugged back in: camtap waits for it and reads it again in the same
// pipeline, so the parent's stream and the -o file stay one stream.
TEST(CamtapOnPipeWire, ANodeBackUnderItsNameIsReadAgainWithReconnect) {
  const struct {
    const char* name;
    const char* formats;
    std::vector<std::string> args;
    test::codec kind;
  } roads[] = {
      {"raw to H.264", "YUYV:640x480=1/30", {"-e"}, test::codec::h264},
      {"raw to Theora", "YUYV:640x480=1/30", {}, test::codec::theora},
      {"the node's own H.264", "H264:640x480=1/30", {"-e", "-a"}, test::codec::h264},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", road.formats}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    const std::string output = test::make_temp_dir() + "/out";
    std::vector<std::string> args = road.args;
    args.insert(args.end(), {"--stream-info", "--keyframe-marks", "-o", output});
    const auto launched = std::chrono::steady_clock::now();
    camtap::child c(reconnecting(daemon, "10", args));
    watched_run run;
    ASSERT_TRUE(run.read_until(c, [&] { return run.frames.size() >= 20; }, test::scaled(20s))) << c.standard_error();
    ASSERT_TRUE(daemon.remove_node("fake-camera"));
    ASSERT_TRUE(run.read_until(c, [&] { return run.has_warning("camera lost: "); }, test::scaled(10s)))
        << c.standard_error();
    const std::size_t before = run.frames.size();
    ASSERT_TRUE(daemon.add_camera_node());
    ASSERT_TRUE(run.frames_after(c, "camera back: ", 30, test::scaled(30s))) << c.standard_error();
    ASSERT_TRUE(run.end(c));
    EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
    EXPECT_EQ(c.failure(), "");
    EXPECT_TRUE(run.has_warning("camera lost: pipewire:fake-camera (gone); waiting up to 10 s for it to come back"))
        << c.standard_error();
    EXPECT_TRUE(run.has_warning("camera back: pipewire:fake-camera after ")) << c.standard_error();
    EXPECT_TRUE(run.times_rise());
    // Running times: none later than the time camtap has run.
    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
    EXPECT_LE(run.frames.back().start_ms, static_cast<std::uint64_t>(ran.count()));
    // The stream described again after the gap, and a keyframe first (after Theora's
    // headers, whose packets have the top bit set).
    std::size_t again = before;
    while (again < run.frames.size() && !run.frames[again].stream) ++again;
    ASSERT_LT(again, run.frames.size()) << "no description after the gap";
    std::size_t first = again;
    while (road.kind == test::codec::theora && first < run.frames.size() && !run.frames[first].bytes.empty() &&
           (run.frames[first].bytes[0] & 0x80) != 0)
      ++first;
    ASSERT_LT(first, run.frames.size());
    EXPECT_TRUE(run.frames[first].keyframe);
    EXPECT_EQ(test::read_file(output), [&run] {
      std::string received;
      for (const auto& f : run.frames) received.append(f.bytes.begin(), f.bytes.end());
      return received;
    }()) << "the output file is not what the parent got";
    const std::vector<camtap::data_frame> after(run.frames.begin() + static_cast<std::ptrdiff_t>(again),
                                                run.frames.end());
    EXPECT_FALSE(test::decode_sequences(test::payloads(after), road.kind).empty()) << "no decoding from the gap";
    if (road.kind == test::codec::h264) {
      EXPECT_EQ(test::run_command({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", output, "-f", "null", "-"},
                                  120s),
                0)
          << "the -o file does not decode across the gap";
    } else {
      EXPECT_FALSE(test::decode_sequences(test::payloads(run.frames), road.kind).empty()) << "nor as one stream";
    }
    EXPECT_TRUE(daemon.stop()) << daemon.log();
  }
}

// The camera's controls across an unplug: a set while the node is gone is told, and the
// node back under its name is listed anew and takes the parent's sets.
TEST(CamtapOnPipeWire, ANodeBackIsListedAnewAndTakesSets) {
  const std::string trace = test::make_temp_dir() + "/trace";
  test::pipewire_daemon daemon(webcam_node({{"FAKE_V4L2_TRACE", trace}}));
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  camtap::child c(reconnecting(daemon, "10", {"-e", "--controls", "--control", "brightness=200"}));
  watched_run run;
  ASSERT_TRUE(run.read_until(c, [&] { return run.frames.size() >= 10; }, test::scaled(20s))) << c.standard_error();
  ASSERT_TRUE(run.frames[0].controls);
  EXPECT_EQ(named(*run.frames[0].controls, "brightness")->value, 200);
  ASSERT_TRUE(daemon.remove_node("fake-camera"));
  ASSERT_TRUE(run.read_until(c, [&] { return run.has_warning("camera lost: "); }, test::scaled(10s)))
      << c.standard_error();
  ASSERT_TRUE(c.set_control(0x00980901, 10));  // contrast, while there is no node
  ASSERT_TRUE(run.read_until(c, [&] { return run.has_warning("control contrast not set: "); }, test::scaled(10s)));
  ASSERT_TRUE(daemon.add_camera_node());
  ASSERT_TRUE(run.frames_after(c, "camera back: ", 5, test::scaled(30s))) << c.standard_error();
  ASSERT_TRUE(c.set_control(0x00980900, 60));
  const auto listed = [&run](std::int64_t value) {
    return std::any_of(run.frames.begin(), run.frames.end(), [value](const camtap::data_frame& f) {
      return f.controls && named(*f.controls, "brightness")->value == value;
    });
  };
  ASSERT_TRUE(run.read_until(c, [&] { return listed(60); }, test::scaled(20s))) << c.standard_error();
  ASSERT_TRUE(run.end(c));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_TRUE(run.has_warning("control contrast not set: the PipeWire camera is gone"));
  EXPECT_EQ(test::read_file(trace).find("contrast=10"), std::string::npos);
  EXPECT_NE(test::read_file(trace).find("VIDIOC_S_CTRL brightness=60 = 0"), std::string::npos);
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// A node that stops sending for a while: told as on the V4L2 roads, the source started
// again in place, and the stream goes on when the node sends again.
TEST(CamtapOnPipeWire, AStalledNodeIsRestartedInPlaceWithReconnect) {
  const std::string trace = test::make_temp_dir() + "/trace";
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"},
                                        {"FAKE_V4L2_QUIRKS", "stall=20:3000"},
                                        {"FAKE_V4L2_TRACE", trace}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  camtap::child c(reconnecting(daemon, "10"));
  watched_run run;
  ASSERT_TRUE(run.frames_after(c, "the camera sent no frame for 2 s", 20, test::scaled(30s))) << c.standard_error();
  ASSERT_TRUE(run.end(c));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_FALSE(run.has_warning("camera lost")) << c.standard_error();
  EXPECT_FALSE(run.has_error()) << c.standard_error();
  // The node's camera streamed again for the new stream.
  const std::string calls = test::read_file(trace);
  std::size_t streamons = 0;
  for (auto at = calls.find("VIDIOC_STREAMON"); at != std::string::npos; at = calls.find("VIDIOC_STREAMON", at + 1))
    ++streamons;
  EXPECT_GE(streamons, 2u) << "the source was not restarted";
  EXPECT_TRUE(run.times_rise());
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// A node that does not come back: the wait ends when the time given has passed, with
// the words of the V4L2 roads, or at once on a hang-up or SIGTERM.
TEST(CamtapOnPipeWire, TheWaitForANodeEndsInTimeOrOnAHangUpOrASignal) {
  enum class ending { time, hang_up, signal };
  const struct {
    const char* name;
    const char* seconds;
    ending how;
  } cases[] = {
      {"the time given", "2", ending::time},
      {"a hang-up", "600", ending::hang_up},
      {"SIGTERM", "600", ending::signal},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    camtap::child c(reconnecting(daemon, k.seconds));
    watched_run run;
    ASSERT_TRUE(run.read_until(c, [&] { return run.frames.size() >= 10; }, test::scaled(20s))) << c.standard_error();
    ASSERT_TRUE(daemon.remove_node("fake-camera"));
    ASSERT_TRUE(run.read_until(c, [&] { return run.has_warning("camera lost: "); }, test::scaled(10s)))
        << c.standard_error();
    const std::string lost = "camera pipewire:fake-camera was lost for 2 s and did not come back";
    switch (k.how) {
      case ending::time:
        ASSERT_TRUE(run.read_until(c, [&] { return run.has_error(); }, test::scaled(20s))) << c.standard_error();
        c.close_input();
        break;
      case ending::hang_up:
        c.close_input();
        break;
      case ending::signal:
        kill(c.pid(), SIGTERM);
        break;
    }
    ASSERT_TRUE(c.wait(test::scaled(10s))) << "still waiting for the node\n" << c.standard_error();
    run.drain(c);
    EXPECT_EQ(k.how == ending::signal ? c.signal_number() : c.exit_code(), k.how == ending::signal ? SIGTERM : 0)
        << c.standard_error();
    if (k.how == ending::time) {
      EXPECT_EQ(c.failure(), "the capture ended with an error: " + lost);
    } else {
      EXPECT_FALSE(run.has_error());
    }
  }
}

// A node whose format changes in mid-stream: here a stream of the test's own offering
// itself as a camera, whose pictures shrink. The capture ends with an error that says
// so, as at an unplug, and the pictures before it decode.
TEST(CamtapOnPipeWire, ANodeThatChangesItsFormatEndsTheCaptureWithAnError) {
  test::pipewire_daemon daemon({.camera = false});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  // Stopped before the daemon on every way out of the test: a stream left running when
  // the daemon goes would write to a closed socket.
  struct stream_camera {
    GstElement* pipeline = nullptr;
    int connection = -1;
    void stop() {
      if (pipeline != nullptr) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
      }
      if (connection >= 0) close(connection);
      pipeline = nullptr;
      connection = -1;
    }
    ~stream_camera() { stop(); }
  } camera;
  GError* error = nullptr;
  camera.pipeline = gst_parse_launch(
      "videotestsrc is-live=true ! capsfilter name=format caps=video/x-raw,format=YUY2,width=640,height=480,"
      "framerate=30/1 ! pipewiresink name=node mode=provide client-name=changer "
      "stream-properties=\"props,media.class=Video/Source,media.role=Camera,node.name=changer\"",
      &error);
  ASSERT_NE(camera.pipeline, nullptr) << error->message;
  camera.connection = daemon.connect();
  ASSERT_GE(camera.connection, 0);
  GstElement* node = gst_bin_get_by_name(GST_BIN(camera.pipeline), "node");
  g_object_set(node, "fd", camera.connection, nullptr);
  gst_object_unref(node);
  ASSERT_NE(gst_element_set_state(camera.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(20s);
  while (daemon.serial_of("changer").empty()) ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no node";

  camtap::child c(camtap_on(daemon, {"-i", "pipewire:changer", "-e", "-w", "640", "-h", "480", "-N", "30"}));
  std::vector<std::vector<std::uint8_t>> buffers;
  while (buffers.size() < 15) {
    auto frame = c.next_frame(test::scaled(20s));
    ASSERT_TRUE(frame) << c.standard_error();
    buffers.push_back(std::move(frame->bytes));
  }
  GstElement* format = gst_bin_get_by_name(GST_BIN(camera.pipeline), "format");
  GstCaps* smaller = gst_caps_from_string("video/x-raw,format=YUY2,width=320,height=240,framerate=30/1");
  g_object_set(format, "caps", smaller, nullptr);
  gst_caps_unref(smaller);
  gst_object_unref(format);
  std::optional<camtap::event> said;
  const auto patience = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!said) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(patience - std::chrono::steady_clock::now());
    auto e = c.next_event(std::max(left, 0ms));
    ASSERT_TRUE(e) << "no error after the format changed\n" << c.standard_error();
    if (e->kind == camtap::event_kind::error) said = e;
  }
  EXPECT_NE(said->text.find("The PipeWire camera 'changer' changed its format"), std::string::npos) << said->text;
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  while (auto frame = c.next_frame(0ms)) buffers.push_back(std::move(frame->bytes));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_EQ(test::decode_sequences(buffers, test::codec::h264).size(), buffers.size()) << "the pictures do not decode";
  camera.stop();
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// "pipewire:" alone reads the session's default camera where the session manager keeps
// one, though another node would win by the rule used where none is kept.
TEST(CamtapOnPipeWire, PipeWireAloneReadsTheSessionsDefaultCamera) {
  test::pipewire_daemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  ASSERT_TRUE(daemon.tool({"pw-metadata", "-n", "default", "0", "default.video.source", R"({"name":"test-camera"})",
                           "Spa:String:JSON"}));
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:", "-v"}));
  ASSERT_TRUE(c.next_frame(test::scaled(20s))) << c.standard_error();
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_NE(c.standard_output().find("PipeWire camera test-camera ("), std::string::npos) << c.standard_output();
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// camtap-record, as a user runs it: its output once it has ended.
camtap::child recorder(const test::pipewire_daemon& daemon, std::vector<std::string> args) {
  camtap::launch how = camtap_on(daemon, std::move(args));
  how.program = RECORDER_BINARY;
  how.parent_descriptors = false;
  return camtap::child(how);
}

TEST(CamtapOnPipeWire, TheRecorderListsTheNodesWithTheirRoadsAndControlsAndRecordsFromOne) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30;MJPG:1280x720=1/30;H264:640x480=1/30"},
                                        {"FAKE_V4L2_WEBCAM_CONTROLS", "1"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  {
    camtap::child list = recorder(daemon, {"--list", "-w", "640", "-h", "480", "-N", "30"});
    ASSERT_TRUE(list.wait(test::scaled(30s)));
    EXPECT_EQ(list.exit_code(), 0) << list.standard_error();
    const std::string& text = list.standard_output();
    for (const char* expected :
         {"pipewire:fake-camera: fake-camera (PipeWire, serial ", "pipewire:test-camera: test-camera",
          "YUY2 (video/x-raw YUY2)", "640x480: 30 fps", "MJPG (image/jpeg)", "1280x720: 30 fps",
          "640x480@30 *  raw -> H.264 (encodebin)    camera's H.264 ", "1280x720@30   MJPEG -> H.264 (encodebin)",
          "RGB (video/x-raw RGB)", "  controls (--control NAME=VALUE):\n",
          "brightness 0x00980900 (int)    : min=0 max=255 step=1 default=128 value=128 flags=unread\n",
          "power_line_frequency 0x00980918 (menu)   : min=0 max=3 default=2 value=2 (60 Hz) flags=unread\n"})
      EXPECT_NE(text.find(expected), std::string::npos) << expected << " is not in\n" << text;
  }
  {
    camtap::child none = recorder(daemon, {"--list", "-i", "pipewire:nosuch"});
    ASSERT_TRUE(none.wait(test::scaled(30s)));
    EXPECT_EQ(none.exit_code(), 2);
    EXPECT_NE(none.standard_error().find("no PipeWire camera 'nosuch'; the cameras: fake-camera"), std::string::npos)
        << none.standard_error();
  }
  const std::string file = test::make_temp_dir() + "/clip.mp4";
  camtap::child record = recorder(daemon, {"-i", "pipewire:fake-camera", "-e", "-a", "-w", "640", "-h", "480", "-N",
                                           "30", "-n", "45", file});
  ASSERT_TRUE(record.wait(test::scaled(60s)));
  EXPECT_EQ(record.exit_code(), 0) << record.standard_error();
  EXPECT_NE(record.standard_output().find("Recorded 45 frames of H.264"), std::string::npos)
      << record.standard_output();
  EXPECT_EQ(test::run_command({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
                               "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file},
                              30s),
            0);
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// Waits until the camera inside the daemon has handed out `frames` frames, as its trace
// file says: the file is watched, and read again whenever it grows.
bool wait_for_frames(const std::string& trace, std::size_t frames, std::chrono::milliseconds timeout) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, trace.c_str(), IN_MODIFY) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool reached = false;
  for (;;) {
    const std::string text = test::read_file(trace);
    std::size_t count = 0;
    for (std::size_t at = text.find("VIDIOC_DQBUF"); at != std::string::npos; at = text.find("VIDIOC_DQBUF", at + 1))
      ++count;
    if ((reached = count >= frames)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{watch, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    if (read(watch, events, sizeof events) < 0) break;
  }
  close(watch);
  return reached;
}

// The camera unplugged while camtap-record records from it: the recording ends with the
// error (at once, or once its --reconnect wait is over), and the file plays up to the
// unplug.
TEST(CamtapOnPipeWire, AnUnplugLeavesAPlayableRecording) {
  const struct {
    const char* reconnect;
    const char* error;
  } cases[] = {
      {"0", "The PipeWire camera 'fake-camera' went away"},
      {"1", "camera pipewire:fake-camera was lost for 1 s and did not come back"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("--reconnect ") + k.reconnect);
    const std::string dir = test::make_temp_dir();
    const std::string trace = dir + "/trace";
    { std::ofstream{trace}; }
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}, {"FAKE_V4L2_TRACE", trace}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    const std::string file = dir + "/clip.mp4";
    camtap::child record = recorder(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30",
                                             "-t", "60", "--reconnect", k.reconnect, file});
    ASSERT_TRUE(wait_for_frames(trace, 45, test::scaled(30s))) << "the camera did not stream";
    ASSERT_TRUE(daemon.tool({"pw-cli", "destroy", daemon.serial_of("fake-camera")}));
    ASSERT_TRUE(record.wait(test::scaled(30s))) << "the recording did not end at the unplug";
    EXPECT_EQ(record.exit_code(), 1) << record.standard_error();
    EXPECT_NE(record.standard_error().find(k.error), std::string::npos) << record.standard_error();
    camtap::launch probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-count_frames", "-select_streams", "v", "-show_entries", "stream=nb_read_frames",
                  "-of", "default=nw=1:nk=1", file};
    probe.parent_descriptors = false;
    camtap::child ffprobe(probe);
    ASSERT_TRUE(ffprobe.wait(30s));
    EXPECT_EQ(ffprobe.exit_code(), 0) << ffprobe.standard_error();
    EXPECT_GE(std::atoi(ffprobe.standard_output().c_str()), 30)
        << "frames in the recording: " << ffprobe.standard_output();
    EXPECT_TRUE(daemon.stop()) << daemon.log();
  }
}

// As the camera portal does it: a descriptor connected to PipeWire, and no runtime
// folder that leads anywhere.
TEST(CamtapOnPipeWire, AConnectedDescriptorIsUsedAsItIs) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const int connected = daemon.connect();
  ASSERT_GE(connected, 0);
  const int inherited = fcntl(connected, F_DUPFD, 20);  // without close-on-exec
  close(connected);
  camtap::launch how = camtap_on(daemon, {"-i", "pipewire:fake-camera", "--pipewire-fd", std::to_string(inherited),
                                          "-e", "-w", "640", "-h", "480", "-N", "30"});
  const std::string nowhere = test::make_temp_dir();
  how.env = {{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"XDG_RUNTIME_DIR", nowhere}};
  camtap::child c(how);
  close(inherited);
  const auto buffers = take_buffers(c, 30);
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  expect_camera_order(buffers, test::codec::h264, "--pipewire-fd");
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// The first error camtap tells, or none within `timeout`.
std::optional<camtap::event> next_error(camtap::child& c, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto e = c.next_event(std::max(left, 0ms));
    if (!e || e->kind == camtap::event_kind::error || e->kind == camtap::event_kind::fatal) return e;
  }
}

// The daemon killed in mid-stream: camtap's connection dies with it, and the capture
// ends as at an unplug, with an error that says the daemon went away, on each kind of
// connection and on the node's own H.264 too.
TEST(CamtapOnPipeWire, ADaemonThatDiesEndsTheCaptureWithAnError) {
  const struct {
    const char* name;
    const char* formats;
    std::vector<std::string> args;
    bool over_descriptor;
  } cases[] = {
      {"raw to H.264 over the socket", "YUYV:640x480=1/30", {"-e"}, false},
      {"the node's own H.264", "H264:640x480=1/30", {"-e", "-a"}, false},
      {"raw to H.264 over --pipewire-fd", "YUYV:640x480=1/30", {"-e"}, true},
  };
  for (const auto& k : cases) {
    test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", k.formats}}});
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::vector<std::string> args{"-i", "pipewire:fake-camera", "-w", "640", "-h", "480", "-N", "30"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    int inherited = -1;
    if (k.over_descriptor) {
      inherited = inheritable(daemon.connect());
      ASSERT_GE(inherited, 0);
      args.insert(args.end(), {"--pipewire-fd", std::to_string(inherited)});
    }
    camtap::child c(camtap_on(daemon, args));
    if (inherited >= 0) close(inherited);
    for (int taken = 0; taken < 10; ++taken) ASSERT_TRUE(c.next_frame(test::scaled(20s))) << k.name << "\n" << c.standard_error();
    daemon.signal_daemon(SIGKILL);
    const auto error = next_error(c, test::scaled(10s));
    if (!error) {
      ADD_FAILURE() << k.name << ": nothing told after the daemon died\n" << c.standard_error();
      continue;
    }
    EXPECT_EQ(error->kind, camtap::event_kind::error) << k.name;
    EXPECT_NE(error->text.find("The PipeWire daemon"), std::string::npos) << k.name << ": " << error->text;
    EXPECT_NE(error->text.find("went away"), std::string::npos) << k.name << ": " << error->text;
    c.close_input();
    ASSERT_TRUE(c.wait(test::scaled(10s))) << k.name << ": camtap outlived its hang-up";
    EXPECT_EQ(c.exit_code(), 0) << k.name << "\n" << c.standard_error();
  }
}

// A daemon or a descriptor's peer that does not answer holds up neither the start nor
// the hang-up: left alone, camtap gives up with a fatal message that names what did not
// answer; hung up on, it ends as a hang-up ends it. A descriptor whose peer has closed
// is told as a dead connection, not as a daemon without cameras.
TEST(CamtapOnPipeWire, AConnectionThatDoesNotAnswerIsNamedAndHoldsNoHangUp) {
  enum class peer { stopped_daemon, silent_descriptor, closed_descriptor };
  const struct {
    const char* name;
    peer kind;
    bool hang_up;
    int status;
    std::vector<std::string> texts;  // in the fatal message
  } cases[] = {
      {"a stopped daemon", peer::stopped_daemon, false, 1, {"did not answer", "/pipewire-0"}},
      {"a stopped daemon, hung up on", peer::stopped_daemon, true, 0, {}},
      {"a descriptor whose peer never answers", peer::silent_descriptor, false, 1, {"did not answer", "descriptor 20"}},
      {"a descriptor whose peer never answers, hung up on", peer::silent_descriptor, true, 0, {}},
      {"a descriptor whose peer closed", peer::closed_descriptor, false, 1, {"descriptor 20", "closed"}},
  };
  for (const auto& k : cases) {
    test::pipewire_daemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    std::vector<std::string> args{"-i", "pipewire:fake-camera", "-e"};
    int ends[2] = {-1, -1};
    if (k.kind == peer::stopped_daemon) {
      daemon.signal_daemon(SIGSTOP);
    } else {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      ends[0] = inheritable(ends[0]);
      ASSERT_EQ(ends[0], 20);
      if (k.kind == peer::closed_descriptor) close(std::exchange(ends[1], -1));
      args.insert(args.end(), {"--pipewire-fd", std::to_string(ends[0])});
    }
    camtap::child c(camtap_on(daemon, args));
    close(ends[0]);
    if (k.hang_up) c.close_input();
    const bool ended = c.wait(test::scaled(k.hang_up ? 10s : 30s)).has_value();
    if (ends[1] >= 0) close(ends[1]);
    if (!ended) {
      ADD_FAILURE() << k.name << ": did not end\n" << c.standard_error();
      continue;
    }
    EXPECT_EQ(c.exit_code(), k.status) << k.name << "\n" << c.standard_error();
    std::string fatal;
    while (auto e = c.next_event(0ms))
      if (e->kind == camtap::event_kind::fatal) fatal = e->text;
    for (const std::string& text : k.texts) EXPECT_NE(fatal.find(text), std::string::npos) << k.name << ": " << fatal;
  }
}

// The daemon frozen as the capture ends (-b): pipewiresrc's stop waits on it, and the
// hang-up still ends camtap.
TEST(CamtapOnPipeWire, AStoppedDaemonAtTheEndHoldsNoHangUp) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  constexpr int count = 40;
  camtap::child c(camtap_on(daemon, {"-i", "pipewire:fake-camera", "-e", "-w", "640", "-h", "480", "-N", "30", "-b",
                                     std::to_string(count)}));
  for (int taken = 0; taken < count; ++taken) ASSERT_TRUE(c.next_frame(test::scaled(20s))) << c.standard_error();
  daemon.signal_daemon(SIGSTOP);
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(5s))) << "camtap outlived its hang-up\n" << c.standard_error();
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
}

// Each fault a camera failure: its text on standard error and as the fatal message,
// status 1; mistakes in the options: status 255.
TEST(CamtapOnPipeWire, FaultsAreNamed) {
  test::pipewire_daemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string nowhere = test::make_temp_dir();
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool no_daemon;
    int status;
    std::vector<std::string> texts;  // in the fatal message (or standard output for options)
  } cases[] = {
      {"no daemon", {"-i", "pipewire:"}, true, 1, {"no PipeWire daemon at " + nowhere + "/pipewire-0"}},
      {"no such camera",
       {"-i", "pipewire:nosuch"},
       false,
       1,
       {"no PipeWire camera 'nosuch'", "fake-camera (serial ", "test-camera (serial "}},
      {"a descriptor without PipeWire", {"-i", "pipewire:", "--pipewire-fd", "0"}, false, 255, {"--pipewire-fd"}},
      {"a descriptor for V4L2", {"-i", "/dev/video0", "--pipewire-fd", "7"}, false, 255, {"--pipewire-fd"}},
      {"a capture element", {"-i", "pipewire:", "-e", "-p", "x264enc"}, false, 255, {"--H264capturebin"}},
  };
  for (const auto& k : cases) {
    camtap::launch how = camtap_on(daemon, k.args);
    if (k.no_daemon) how.env = {{"PIPEWIRE_RUNTIME_DIR", nowhere}, {"XDG_RUNTIME_DIR", nowhere}};
    camtap::child c(how);
    ASSERT_TRUE(c.wait(test::scaled(30s))) << k.name << ": did not end by itself";
    EXPECT_EQ(c.exit_code() & 0xff, k.status & 0xff) << k.name << "\n" << c.standard_error();
    std::string fatal;
    while (auto e = c.next_event(0ms))
      if (e->kind == camtap::event_kind::fatal) fatal = e->text;
    const std::string said = k.status == 1 ? fatal + c.standard_error() : c.standard_output();
    for (const std::string& text : k.texts) EXPECT_NE(said.find(text), std::string::npos) << k.name << ": " << said;
  }
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

// The bash completion offers the daemon's camera nodes after "-i pipewire:", which bash
// hands over split at the colon, and "pipewire:" itself among the devices.
TEST(CamtapOnPipeWire, CompletionOffersTheCameraNodes) {
  test::pipewire_daemon daemon({.env = {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}});
  ASSERT_TRUE(daemon.ok()) << daemon.error();
  const std::string script = std::string("cd / && source ") + CAMTAP_COMPLETION + R"(
offered() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _camtap; echo "${COMPREPLY[*]}"; }
offered camtap -i pipewire :
offered camtap -i pipewire : fa
offered camtap -i pip
)";
  const auto out = daemon.tool({"bash", "-c", script});
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  std::string every, fa, pip;
  std::getline(lines, every);
  std::getline(lines, fa);
  std::getline(lines, pip);
  EXPECT_NE(every.find("fake-camera"), std::string::npos) << *out;
  EXPECT_NE(every.find("test-camera"), std::string::npos) << *out;
  EXPECT_EQ(fa, "fake-camera");
  EXPECT_EQ(pip, "pipewire:");
  EXPECT_TRUE(daemon.stop()) << daemon.log();
}

}  // namespace

int main(int argc, char** argv) {
  // First: it changes the environment the children inherit, before any thread starts.
  ::testing::AddGlobalTestEnvironment(new test::sanitizer_reports);
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);  // the decoder of the received streams
  return RUN_ALL_TESTS();
}
