// SPDX-License-Identifier: MIT
// The parent library against real runs of camtap on the emulated camera.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <system_error>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using camtap::event_kind;

// Collects events until one of `kind` arrives (or the descriptor closes).
std::vector<camtap::event> events_until(camtap::child& c, event_kind kind, std::chrono::milliseconds timeout) {
  std::vector<camtap::event> seen;
  while (auto e = c.next_event(timeout)) {
    seen.push_back(*e);
    if (e->kind == kind) break;
  }
  return seen;
}

TEST(Messages, EveryEventKindArrivesTyped) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    event_kind kind;
    std::string text_start;
  } cases[] = {
      // Five buffers and the capture's end of stream; the replay then has no display.
      {"end of stream", {"-b", "5"}, {}, event_kind::eos, ""},
      {"warning: the replay finds no display", {"-b", "5"}, {}, event_kind::warning, "Could not initialise Xv output"},
      {"error: the camera fails under v4l2src", {}, {{"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO"}}, event_kind::error, ""},
      {"fatal: a camera call fails", {}, {{"FAKE_V4L2_FAIL", "VIDIOC_QUERYCAP=EIO"}}, event_kind::fatal,
       "VIDIOC_QUERYCAP error 5, Input/output error\n"},
  };
  for (const auto& c : cases) {
    camtap::launch how = test::camtap_on_camera(c.args, c.env);
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child child(how);
    const auto seen = events_until(child, c.kind, 20s);
    ASSERT_FALSE(seen.empty()) << c.name;
    const camtap::event& last = seen.back();
    ASSERT_EQ(last.kind, c.kind) << c.name << ": " << last.text;
    EXPECT_EQ(last.text.rfind(c.text_start, 0), 0u) << c.name << ": " << last.text;
    EXPECT_EQ(last.text.find('\0'), std::string::npos) << "the NUL is not part of the text";
    if (c.kind == event_kind::eos) {
      EXPECT_EQ(last.text, "");
      // End of stream goes out at once, on its own descriptor: the last buffers may
      // still be on their way on descriptor 4.
      std::size_t frames = 0;
      while (frames < 5 + 3 && child.next_frame(10s)) ++frames;
      EXPECT_EQ(frames, 5u + 3u) << "five pictures after Theora's three header packets";
      EXPECT_FALSE(child.next_frame(0ms)) << "nothing more";
    }
    if (c.kind == event_kind::error) {
      EXPECT_FALSE(last.text.empty());
    }
    if (c.kind == event_kind::fatal) {
      ASSERT_TRUE(child.wait(10s));
      EXPECT_EQ(child.exit_code(), 1);
    }
    child.close_input();
    ASSERT_TRUE(child.wait(10s)) << c.name;
    EXPECT_EQ(child.stray_data_bytes(), 0u);
  }
}

// The camera's own H.264 at 1920x1080 with fine texture: its key frames are far over
// one message's payload, and the camera's access units are on disk to compare with.
// The first `count` buffers, or fewer when camtap stops sending.
std::vector<camtap::data_frame> first_frames(camtap::child& c, std::size_t count) {
  std::vector<camtap::data_frame> frames;
  while (frames.size() < count) {
    auto f = c.next_frame(30s);
    if (!f) break;
    frames.push_back(std::move(*f));
  }
  return frames;
}

TEST(Messages, LargeBuffersAreReassembledByteForByte) {
  const std::string dump = test::make_temp_dir();
  camtap::child c(test::camtap_on_camera({"-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"},
                                         {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"},
                                          {"FAKE_V4L2_H264_LARGE", "1"},
                                          {"FAKE_V4L2_DUMP_DIR", dump}}));
  std::vector<camtap::data_frame> frames = first_frames(c, 20);
  c.close_input();
  ASSERT_EQ(frames.size(), 20u);
  std::vector<std::string> loop;
  for (int index = 0; index < 64; ++index) {
    char name[64];
    std::snprintf(name, sizeof name, "/H264-1920x1080-%05d.h264", index);
    loop.push_back(test::read_file(dump + name));
    ASSERT_FALSE(loop.back().empty()) << name;
  }
  std::size_t large = 0, at = 0;
  for (const auto& f : frames) {
    const std::string bytes(f.bytes.begin(), f.bytes.end());
    // Each buffer is one of the camera's access units, whole, in the camera's order
    // (a frame the camera dropped may be missing).
    const auto found = std::find(loop.begin() + static_cast<std::ptrdiff_t>(at), loop.end(), bytes);
    ASSERT_NE(found, loop.end()) << "buffer of " << f.bytes.size() << " bytes in " << f.messages
                                 << " messages is not the camera's next access unit";
    at = static_cast<std::size_t>(found - loop.begin()) + 1;
    EXPECT_EQ(f.messages, f.bytes.size() / 65535 + 1);
    if (f.bytes.size() > 65535) ++large;
  }
  EXPECT_GE(large, 1u) << "the key frames span several messages";
  ASSERT_TRUE(c.wait(10s));
  std::filesystem::remove_all(dump);
}

// With --frame-info every buffer, also one spread over several messages, comes with the
// facts of its own frame: never in the middle of a buffer, never with the next one's.
TEST(Messages, FrameFactsComeWithTheBufferTheyPrecede) {
  camtap::child c(test::camtap_on_camera({"--frame-info", "--stream-info", "-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"},
                                         {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"},
                                          {"FAKE_V4L2_H264_LARGE", "1"}}));
  std::vector<camtap::data_frame> frames = first_frames(c, 20);
  c.close_input();
  ASSERT_EQ(frames.size(), 20u);
  ASSERT_TRUE(frames.front().stream);
  std::size_t large = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_TRUE(f.frame) << "buffer " << i << " came without its facts";
    bool idr = false;  // an IDR slice's NAL unit in the access unit
    for (std::size_t at = 0; at + 3 < f.bytes.size() && !idr; ++at)
      idr = f.bytes[at] == 0 && f.bytes[at + 1] == 0 && f.bytes[at + 2] == 1 && (f.bytes[at + 3] & 0x1f) == 5;
    EXPECT_EQ(f.frame->keyframe, idr) << "buffer " << i;
    if (f.messages > 1) ++large;
    if (i == 0) continue;
    const camtap::frame_info& before = *frames[i - 1].frame;
    EXPECT_GT(f.frame->sequence, before.sequence);
    EXPECT_GT(f.frame->capture_us, before.capture_us);
    EXPECT_EQ(f.frame->sequence - before.sequence - 1,
              f.frame->lost_camera + f.frame->lost_corrupt + f.frame->lost_flow + f.frame->lost_encoder);
  }
  EXPECT_GE(large, 1u) << "the key frames span several messages";
  ASSERT_TRUE(c.wait(10s));
}

// Pictures decoded from everything received carry the camera's frames in order.
std::vector<std::optional<std::uint32_t>> camera_indices(const std::vector<camtap::data_frame>& frames) {
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const auto& f : frames) buffers.push_back(f.bytes);
  return test::decode_sequences(buffers, test::codec::theora);
}

// How many buffers may still come once camtap has carried out a command that stops the
// data, beyond those already sent: a flow stop holds every buffer whose write has not
// begun, so only the one being written; a pause lets out, besides, what the sink had
// queued while the flow ran (at most 2, its limit then).
constexpr std::size_t after_flow_stop = 1;
constexpr std::size_t after_pause = 1 + 2;

// After `stop`, written twice: the second changes nothing, and camtap carries out one
// command before it reads the next, so once it has read the second the first has taken
// effect. What had arrived by then was on its way; then at most `on_the_way` more
// buffers come, and then nothing for a second.
bool goes_quiet(camtap::child& c, const std::function<bool()>& stop, std::size_t on_the_way,
                std::vector<camtap::data_frame>* frames) {
  if (!stop() || !stop() || !test::input_read(c.pid(), test::scaled(20s))) {
    ADD_FAILURE() << "camtap did not read the commands";
    return false;
  }
  while (auto f = c.next_frame(0ms)) frames->push_back(std::move(*f));
  for (std::size_t in_flight = 0; in_flight <= on_the_way; ++in_flight) {
    auto f = c.next_frame(1s);
    if (!f) return true;
    frames->push_back(std::move(*f));
  }
  return false;
}

TEST(Commands, FlowControlHoldsBuffersBackAndDeliversThemAllInOrder) {
  camtap::child c(test::camtap_on_camera({"-b", "30"}));
  std::vector<camtap::data_frame> frames;
  auto first = c.next_frame(20s);
  ASSERT_TRUE(first);
  frames.push_back(std::move(*first));
  ASSERT_TRUE(goes_quiet(c, [&] { return c.flow(false); }, after_flow_stop, &frames))
      << "data kept coming with the flow stopped";
  const std::size_t before = frames.size();
  ASSERT_TRUE(c.flow(true));
  const auto seen = events_until(c, event_kind::eos, 20s);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, event_kind::eos);
  // The capture's data precede its end of stream.
  while (auto f = c.next_frame(0ms)) frames.push_back(std::move(*f));
  EXPECT_GT(frames.size(), before + 5) << "the held-back buffers came when the flow ran again";
  EXPECT_EQ(frames.size(), 30u + 3u) << "every buffer arrives, none twice";
  EXPECT_TRUE(test::in_camera_order(camera_indices(frames)));
  c.close_input();
  ASSERT_TRUE(c.wait(10s));
  EXPECT_EQ(c.exit_code(), 0);
}

// On an encoding road and on the camera's own, whose frames can reach the parent
// without passing the sink when nothing waits ahead of them.
TEST(Commands, PauseStopsTheCaptureAndPlayResumesIt) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    test::codec codec;
    std::size_t headers;  // buffers before the first picture
  } roads[] = {
      {"Theora", {}, {}, test::codec::theora, 3},
      // At Theora's 15 a second, so that the jump across the pause stays well inside the
      // camera's loop of 64 frames.
      {"the camera's own H.264",
       {"-e", "-a", "-w", "352", "-h", "288", "-N", "15"},
       {{"FAKE_V4L2_FORMATS", "H264:352x288=1/15"}},
       test::codec::h264,
       0},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    camtap::child c(test::camtap_on_camera(road.args, road.env));
    std::vector<camtap::data_frame> frames;
    while (frames.size() < 6) {
      auto f = c.next_frame(20s);
      ASSERT_TRUE(f);
      frames.push_back(std::move(*f));
    }
    ASSERT_TRUE(goes_quiet(c, [&] { return c.set_state(camtap::requested_state::paused); }, after_pause, &frames))
        << "still capturing when paused";
    const std::size_t before = frames.size();
    ASSERT_TRUE(c.set_state(camtap::requested_state::playing));
    while (frames.size() < before + 6) {
      auto f = c.next_frame(20s);
      ASSERT_TRUE(f) << "no data after play";
      frames.push_back(std::move(*f));
    }
    // Frames go on where they stopped: in order on each side of the pause (the camera
    // went on meanwhile, so the jump across it can be of any length).
    std::vector<std::vector<std::uint8_t>> buffers;
    for (const auto& f : frames) buffers.push_back(f.bytes);
    const auto indices = test::decode_sequences(buffers, road.codec);
    ASSERT_EQ(indices.size(), frames.size() - road.headers) << "every picture decodes";
    const auto split = indices.begin() + static_cast<std::ptrdiff_t>(before - road.headers);
    EXPECT_TRUE(test::in_camera_order({indices.begin(), split}));
    EXPECT_TRUE(test::in_camera_order({split, indices.end()}));
    c.close_input();
    ASSERT_TRUE(c.wait(10s));
    EXPECT_EQ(c.exit_code(), 0);
  }
}

TEST(Child, OneThatIsKilledIsReportedWithItsSignal) {
  camtap::child c(test::camtap_on_camera({}));
  ASSERT_TRUE(c.next_frame(20s));
  ASSERT_EQ(kill(c.pid(), SIGKILL), 0);
  // Its descriptors close with it: the reads end instead of waiting out the minute.
  while (c.next_frame(60s)) {
  }
  EXPECT_FALSE(c.next_event(60s));
  ASSERT_TRUE(c.wait(10s));
  EXPECT_FALSE(c.running());
  EXPECT_EQ(c.signal_number(), SIGKILL);
  EXPECT_EQ(c.exit_code(), -1);
  EXPECT_EQ(camtap::describe_status(*c.status()).rfind("killed by signal 9", 0), 0u);
  // Commands to a child that has gone fail; they do not end this process with SIGPIPE.
  EXPECT_FALSE(c.flow(true));
  EXPECT_FALSE(c.set_state(camtap::requested_state::paused));
}

TEST(Child, AProgramThatCannotRunIsAnErrorAtStart) {
  camtap::launch how;
  how.program = "/nonexistent/camtap";
  try {
    camtap::child c(how);
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("/nonexistent/camtap"), std::string::npos) << e.what();
  }
  EXPECT_EQ(camtap::describe_status(1 << 8), "exited with status 1");
}

// A start that fails leaves no descriptor open in the parent.
TEST(Child, AFailedStartLeavesNoDescriptorOpen) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = open_descriptors();
  camtap::launch how;
  how.program = "/nonexistent/camtap";
  EXPECT_THROW(camtap::child c(how), std::system_error);
  EXPECT_EQ(open_descriptors(), before);
}

// The destructor ends the child by closing its input, and only then by SIGTERM and
// SIGKILL, each after its bounded wait.
TEST(Child, EndClosesInputThenSignalsEachAfterItsWait) {
  const struct {
    const char* name;
    const char* script;
    int status;  // as from waitpid
  } cases[] = {
      {"ends when its input closes", "echo ready; exec cat >/dev/null", 0},
      {"ends at SIGTERM", "echo ready; exec sleep 600", SIGTERM},
      {"ignores SIGTERM too", "trap '' TERM; echo ready; exec sleep 600", SIGKILL},
  };
  for (const auto& k : cases) {
    camtap::launch how;
    how.program = "sh";
    how.args = {"-c", k.script};
    camtap::child c(how);
    // Its trap is set once it says so.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (c.standard_output().empty() && std::chrono::steady_clock::now() < deadline) c.wait_message(50ms);
    ASSERT_EQ(c.standard_output(), "ready\n") << k.name;
    EXPECT_EQ(c.end(), k.status) << k.name;
    EXPECT_FALSE(c.running());
  }
}

// Destroyed while camtap captures, the client ends it the way camtap ends cleanly:
// camtap exits with status 0 (seen here by a shell that waits for it), so its -o file
// is closed whole, not cut by SIGKILL.
TEST(Child, TheDestructorLetsCamtapEndCleanly) {
  const std::string dir = test::make_temp_dir();
  camtap::launch how = test::camtap_on_camera({"-o", dir + "/out.ogv"});
  how.args.insert(how.args.begin(), {"-c", "\"$0\" \"$@\"; echo $? > " + dir + "/status", how.program});
  how.program = "sh";
  {
    camtap::child c(how);
    ASSERT_TRUE(c.next_frame(20s));
  }
  std::ifstream status(dir + "/status");
  std::string code;
  std::getline(status, code);
  EXPECT_EQ(code, "0");
  EXPECT_GT(std::filesystem::file_size(dir + "/out.ogv"), 0u);
  std::filesystem::remove_all(dir);
}

// camtap's one silent refusal, a device path that does not exist, becomes a clear error.
TEST(Child, AMissingDeviceIsSaidInPlainWords) {
  camtap::child c(test::camtap_on_camera({"-i", "/dev/nonexistent-camera"}));
  ASSERT_TRUE(c.wait(20s));
  EXPECT_EQ(c.exit_code(), 255);
  EXPECT_EQ(c.standard_error() + c.standard_output(), "");
  EXPECT_EQ(c.failure(), "no camera at /dev/nonexistent-camera: the path does not exist (camtap ended with status 255)");
}

}  // namespace
