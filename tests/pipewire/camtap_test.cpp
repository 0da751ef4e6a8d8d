// camtap reading a camera behind PipeWire (-i pipewire:TARGET): PipeWire's V4L2 node over
// the emulated camera in each format, on every road; a descriptor connected beforehand,
// as the camera portal hands one out; and the faults a parent meets at the start.
#include "pipewire_daemon.h"
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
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

}  // namespace

int main(int argc, char** argv) {
  // First: it changes the environment the children inherit, before any thread starts.
  ::testing::AddGlobalTestEnvironment(new test::sanitizer_reports);
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);  // the decoder of the received streams
  return RUN_ALL_TESTS();
}
