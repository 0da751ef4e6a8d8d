// SPDX-License-Identifier: MIT
// The camera failing mid-stream on both capture roads, access units far larger than
// one message, and two threads writing events at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "camtap/spawn.h"
#include "harness.h"
#include "link/sender.h"

namespace {

using namespace reliability;

const std::vector<std::string> camera_h264_args{"-e", "-a", "-w", "640", "-h", "480", "-N", "30"};
const std::pair<std::string, std::string> camera_h264_formats{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"};

enum class expect { fatal, bus_error, carries_on, waits };

TEST(CameraFaults, MidStreamOnBothRoads) {
  const struct {
    const char* name;
    bool camera_road;
    std::pair<std::string, std::string> fault;
    expect what;
    const char* text;  // start of the fatal or error text
    int status;
  } cases[] = {
      {"camera H.264: stops delivering", true, {"FAKE_V4L2_STOP_AFTER", "20"}, expect::fatal, "select timeout error ", 1},
      {"camera H.264: EAGAIN", true, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN*5@20"}, expect::carries_on, "", 0},
      {"camera H.264: dequeue fails", true, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO@20"}, expect::fatal,
       "VIDIOC_DQBUF error 5, Input/output error\n", 1},
      {"camera H.264: camera gone", true, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=ENODEV@20"}, expect::fatal,
       "VIDIOC_DQBUF error 19, No such device: camera /dev/video0 is gone (unplugged?)\n", 1},
      {"camera H.264: requeue fails", true, {"FAKE_V4L2_FAIL", "VIDIOC_QBUF=EIO@30"}, expect::fatal,
       "VIDIOC_QBUF error 5, Input/output error\n", 1},
      // v4l2src has no time limit of its own: camtap waits for the camera, like for a
      // paused one, and the parent decides.
      {"v4l2src: stops delivering", false, {"FAKE_V4L2_STOP_AFTER", "20"}, expect::waits, "", 0},
      // v4l2src takes a dequeue that finds nothing after a ready poll for an error.
      {"v4l2src: EAGAIN", false, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN*5@20"}, expect::bus_error, "", 0},
      {"v4l2src: dequeue fails", false, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO@20"}, expect::bus_error,
       "Failed to allocate a buffer", 0},
      {"v4l2src: camera gone", false, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=ENODEV@20"}, expect::bus_error,
       "camera /dev/video0 is gone (unplugged?)\n", 0},
  };
  for (const auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> env{k.fault};
    if (k.camera_road) env.push_back(camera_h264_formats);
    camtap::child c(test::camtap_on_camera(k.camera_road ? camera_h264_args : std::vector<std::string>{}, env));
    std::size_t frames = 0;
    std::vector<camtap::event> events;
    // Up to 60 buffers, or until it ends by itself (or goes quiet for a while).
    const auto quiet = test::scaled(5s);
    while (frames < 60) {
      if (c.next_frame(quiet)) {
        ++frames;
        continue;
      }
      if (!c.running() || c.wait(0ms) || !c.next_frame(quiet)) break;
      ++frames;
    }
    if (k.what == expect::carries_on) {
      EXPECT_EQ(frames, 60u) << k.name;
    } else {
      EXPECT_LT(frames, 60u) << k.name << ": the fault did not stop the buffers";
    }
    if (k.what == expect::waits) {
      EXPECT_TRUE(c.running()) << k.name;
    }
    c.close_input();
    ASSERT_TRUE(c.wait(30s)) << k.name;
    while (auto e = c.next_event(0ms)) events.push_back(*e);
    EXPECT_EQ(c.exit_code(), k.status) << k.name << "\n" << c.standard_error();
    EXPECT_EQ(c.stray_data_bytes(), 0u) << k.name << ": a half-written data message";

    const auto fatal = std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == camtap::event_kind::fatal; });
    const auto error = std::find_if(events.begin(), events.end(), [](auto& e) { return e.kind == camtap::event_kind::error; });
    switch (k.what) {
      case expect::fatal:
        ASSERT_NE(fatal, events.end()) << k.name;
        EXPECT_EQ(fatal->text.rfind(k.text, 0), 0u) << k.name << ": " << fatal->text;
        EXPECT_EQ(fatal + 1, events.end()) << k.name << ": the fatal message comes last";
        break;
      case expect::bus_error:
        ASSERT_NE(error, events.end()) << k.name;
        EXPECT_EQ(error->text.rfind(k.text, 0), 0u) << k.name << ": " << error->text;
        EXPECT_EQ(fatal, events.end()) << k.name;
        break;
      case expect::carries_on:
      case expect::waits:
        EXPECT_EQ(fatal, events.end()) << k.name;
        EXPECT_EQ(error, events.end()) << k.name;
        break;
    }
    // The client says why the capture ended whatever the status: an error ends it with 0.
    const std::string said(k.text, std::strcspn(k.text, "\n"));
    if (k.what == expect::fatal || k.what == expect::bus_error) {
      EXPECT_NE(c.failure().find(said), std::string::npos) << k.name << ": " << c.failure();
    } else {
      EXPECT_EQ(c.failure(), "") << k.name;
    }
  }
}

// A camera that answers every dequeue with EAGAIN while poll says a frame is ready:
// the wait for a frame still ends 2 s after the last one, as a stall does, and camtap
// does not spin meanwhile: it rests between tries, so a try comes at most every few
// milliseconds however fast the machine (a slow one makes fewer).
TEST(CameraFaults, EndlessEagainEndsLikeAStall) {
  const std::string trace = test::make_temp_dir() + "/trace";
  camtap::child c(test::camtap_on_camera(
      camera_h264_args, {camera_h264_formats, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN@20"}, {"FAKE_V4L2_TRACE", trace}}));
  ASSERT_TRUE(c.wait(test::scaled(30s))) << "still trying after the camera went quiet";
  EXPECT_EQ(c.exit_code(), 1) << c.standard_error();
  std::optional<camtap::event> fatal;
  while (auto e = c.next_event(0ms))
    if (e->kind == camtap::event_kind::fatal) fatal = e;
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->text, "select timeout error 0, Success\n");
  EXPECT_NE(c.standard_error().find("camtap: the camera sent no frame for 2 s"), std::string::npos);
  std::istringstream lines(test::read_file(trace));
  std::size_t refused = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("VIDIOC_DQBUF") != std::string::npos && line.find("EAGAIN") != std::string::npos) ++refused;
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, 1000u) << "a busy loop on the dequeue";
}

// 1920x1080 from the camera: IDR access units of about 1.1 MB arrive as consecutive
// data messages and are put back together byte for byte: each buffer is the camera's
// next frame, or a later one where camtap skipped frames after a loss.
TEST(LargeFrames, AccessUnitsOverOneMessageArriveWhole) {
  const std::string dir = test::make_temp_dir();
  camtap::child c(test::camtap_on_camera(
      {"-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"},
      {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"}, {"FAKE_V4L2_H264_LARGE", "1"},
       {"FAKE_V4L2_TRACE", dir + "/trace"}, {"FAKE_V4L2_DUMP_DIR", dir}}));
  std::vector<camtap::data_frame> frames;
  while (frames.size() < 40) {
    auto frame = c.next_frame(30s);
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  ASSERT_EQ(frames.size(), 40u);
  c.close_input();
  ASSERT_TRUE(c.wait(30s));
  EXPECT_EQ(c.exit_code(), 0);

  std::vector<std::vector<std::uint8_t>> buffers;
  for (const auto& f : frames) buffers.push_back(f.bytes);
  std::string fault;
  const auto account = account_camera_frames(buffers, dir, &fault);
  ASSERT_TRUE(account) << fault;
  // Skipped: frames after one the camera lost, up to the next IDR picture.
  EXPECT_EQ(account->skipped_unexplained, 0u) << "frames left out that followed no loss";
  std::size_t large = 0, largest = 0;
  for (const auto& frame : frames) {
    if (frame.bytes.size() > max_payload) {
      ++large;
      EXPECT_EQ(frame.messages, frame.bytes.size() / max_payload + 1);
    }
    largest = std::max(largest, frame.bytes.size());
  }
  std::cout << "[figures] large frames: " << frames.size() << " access units, " << large
            << " over 65,535 bytes, largest " << largest << " bytes, " << account->skipped
            << " camera frames skipped after losses\n";
  EXPECT_GE(large, 3u);
}

// Bus errors on the main thread and a failing camera call on another, both on
// descriptor 3 at once: the texts are longer than the pipe's atomic write size, so only
// the sender's own lock keeps them whole. The child is this test binary itself.
TEST(TwoWriters, ErrorsWhileTheCameraThreadFails) {
  int events[2];
  ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
  camtap::spawn_options self{"/proc/self/exe", {"--two-writers-child"}};
  self.descriptors = {{events_fd, events[1]}};
  const pid_t pid = camtap::spawn(self);
  close(events[1]);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  for (;;) {
    // Small reads keep the pipe full, so the writers are cut short and must resume.
    const ssize_t n = read(events[0], chunk, 1000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(events[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 1);

  std::size_t rest = 0;
  std::string fault;
  const auto messages = strict_messages(bytes, false, &rest, &fault);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(rest, 0u);
  ASSERT_FALSE(messages.empty());
  std::size_t errors = 0, garbled = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const std::string text = messages[i].text();
    ++errors;
    // Each text is one writer's letter repeated: a byte of another writer's text would show.
    if (messages[i].header.type != READER_INPUT_ERROR || text.size() != 5000 ||
        text.find_first_not_of(text[0]) != std::string::npos)
      ++garbled;
  }
  EXPECT_EQ(garbled, 0u);
  EXPECT_EQ(messages.back().header.type, READER_INPUT_FATAL);
  EXPECT_EQ(messages.back().text(), "VIDIOC_DQBUF error 5, Input/output error\n");
  std::cout << "[figures] two writers: " << errors << " error messages and one fatal, " << garbled
            << " garbled\n";
}

// A parent that never reads descriptor 3 while errors pour in: the sender neither
// blocks nor keeps them all. The child is this test binary itself; it says on standard
// output when it has sent them all, and then waits until the parent has read them.
TEST(TwoWriters, ErrorsNobodyReadsAreBoundedAndNeverBlock) {
  int events[2], said[2];
  ASSERT_EQ(pipe2(events, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
  camtap::spawn_options self{"/proc/self/exe", {"--unread-events-child"}};
  self.descriptors = {{events_fd, events[1]}, {STDOUT_FILENO, said[1]}, {STDERR_FILENO, said[1]}};
  const pid_t pid = camtap::spawn(self);
  close(events[1]);
  close(said[1]);
  std::string output;
  char c = 0;
  while (read(said[0], &c, 1) == 1 && c != '.') output += c;  // all sent, none read yet
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[4096];
  for (ssize_t n; (n = read(events[0], chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 0);
  close(events[0]);
  close(said[0]);

  std::size_t rest = 0;
  std::string fault;
  const auto messages = strict_messages(bytes, false, &rest, &fault);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(rest, 0u);
  std::cout << "[figures] 2,000 errors of 5,000 bytes nobody read: " << messages.size() << " kept, "
            << bytes.size() << " bytes\n";
  EXPECT_GE(messages.size(), 100u);
  EXPECT_LE(bytes.size(), (1u << 20) + (64u << 10) + 5020u) << "kept without bound";
  EXPECT_NE(output.find("warnings and errors are dropped"), std::string::npos) << output;
}

}  // namespace

// The child of ErrorsNobodyReadsAreBoundedAndNeverBlock.
int unread_events_child() {
  const std::string text(5000, 'e');
  for (int i = 0; i < 2000; ++i) send_error(text.c_str(), nullptr, true);
  std::fputs(".", stdout);
  std::fflush(stdout);
  flush_events();  // until the parent has read them
  return 0;
}

// The child of TwoWriters: three threads send 5,000-byte error texts while a fourth,
// standing in for the camera thread, fails its call and ends the process.
int two_writers_child() {
  std::vector<std::thread> writers;
  for (char letter : {'a', 'b', 'c'}) {
    writers.emplace_back([letter] {
      const std::string text(5000, letter);
      for (;;) send_error(text.c_str(), nullptr, true);
    });
  }
  std::thread camera([] {
    const std::string text(5000, 'z');
    for (int i = 0; i < 300; ++i) send_error(text.c_str(), nullptr, false);
    errno = EIO;
    errno_exit("VIDIOC_DQBUF");
  });
  camera.join();  // never returns: errno_exit ends the process
  return 2;
}
