// SPDX-License-Identifier: MIT
// Every way out of camtap, tried as a hostile parent would: an unread console, a parent
// that reads slowly while it hangs up or signals, a fatal report on a shared pipe, an
// output FIFO nobody opens, signals that land on the camera's thread, descriptors past
// 1023. Each ends cleanly and in bounded time, and nothing the parent got is cut.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "harness.h"

namespace {

using namespace reliability;

camtap::launch hd_camera_in(const std::string& dir, std::vector<std::string> more = {},
                            std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<std::string> args{"-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"};
  args.insert(args.end(), more.begin(), more.end());
  env.insert(env.end(), {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"},
                         {"FAKE_V4L2_H264_LARGE", "1"},
                         {"FAKE_V4L2_TRACE", dir + "/trace"}});
  return test::camtap_on_camera(args, env);
}

bool ended_by(const paced_parent& p, int signal_number) {
  return WIFSIGNALED(p.wait_status()) && WTERMSIG(p.wait_status()) == signal_number;
}

bool has_event(const paced_parent& p, std::uint8_t type) {
  for (const auto& m : test::split_messages(p.events(), nullptr))
    if (m.header.type == type) return true;
  return false;
}

// Reads descriptor 4 at about 200 kB/s until `count` bytes came or it closes.
void read_slowly(paced_parent& p, std::size_t count, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p.data().size() < count && p.data_open() && std::chrono::steady_clock::now() < deadline) {
    p.read_until(p.data().size() + 20000, 20000, 2s);
    poll(nullptr, 0, 100);  // the pace itself, not a wait for an event
  }
}

// The hang-up and the two stop signals: how a parent ends camtap.
enum class ending { hang_up, sigterm, sigint };
constexpr ending endings[] = {ending::hang_up, ending::sigterm, ending::sigint};
const char* name_of(ending e) { return e == ending::hang_up ? "hang-up" : e == ending::sigterm ? "SIGTERM" : "SIGINT"; }

void end_it(paced_parent& p, ending e) {
  if (e == ending::hang_up)
    p.close_input();
  else
    ASSERT_EQ(kill(p.pid(), e == ending::sigterm ? SIGTERM : SIGINT), 0);
}

void expect_ended_as_asked(const paced_parent& p, ending e) {
  if (e == ending::hang_up)
    EXPECT_TRUE(WIFEXITED(p.wait_status()) && WEXITSTATUS(p.wait_status()) == 0) << p.wait_status();
  else
    EXPECT_TRUE(ended_by(p, e == ending::sigterm ? SIGTERM : SIGINT)) << p.wait_status();
}

// A parent that never reads camtap's standard output loses console lines, nothing else:
// data, commands, the hang-up and the signals all go on.
TEST(WaysOut, AnUnreadConsoleHoldsUpNothingElse) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::uint64_t bitrate;  // 0: left alone
    ending e;
  } cases[] = {{"debug lines", {"-d"}, 0, ending::hang_up},
               {"debug lines", {"-d"}, 0, ending::sigterm},
               {"an encoder starved into empty buffers", {}, 2000, ending::hang_up},
               {"an encoder starved into empty buffers", {}, 2000, ending::sigint}};
  for (const auto& k : cases) {
    {
      const ending e = k.e;
      SCOPED_TRACE(std::string(k.name) + ", " + name_of(e));
      const std::string dir = test::make_temp_dir();
      parent_setup setup;
      setup.console_full = true;
      auto args = k.args;
      args.insert(args.end(), {"-w", "640", "-h", "480", "-N", "30"});
      paced_parent parent(test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"},
                                                        {"FAKE_V4L2_TRACE", dir + "/trace"}}),
                          setup);
      ASSERT_GE(read_buffers(parent, 3, 1 << 16), 3u);
      if (k.bitrate != 0) {
        ASSERT_TRUE(parent.command(READER_CMD_SET_BITRATE, k.bitrate));
        // Empty buffers come from frames the encoder drops; give it some to drop.
        const std::size_t at = dequeued_sequences(dir + "/trace").size();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (dequeued_sequences(dir + "/trace").size() < at + 30 && std::chrono::steady_clock::now() < deadline)
          parent.read_until(parent.data().size() + 1, 1 << 16, 200ms);
      } else {
        ASSERT_GE(read_buffers(parent, 30, 1 << 16), 30u) << "data stopped";
      }
      ASSERT_TRUE(parent.command(READER_CMD_FLOW_CONTROL, 0));
      ASSERT_TRUE(parent.command(READER_CMD_FLOW_CONTROL, 1));
      if (k.bitrate == 0) {
        ASSERT_GE(read_buffers(parent, 45, 1 << 16), 45u) << "no data after the resume";
      }
      end_it(parent, e);
      ASSERT_TRUE(parent.wait(ending_bound(4s))) << "still running " << ending_bound(4s).count() << " ms after the " << name_of(e);
      expect_ended_as_asked(parent, e);
    }
  }
}

// A parent still reading, slowly, gets the buffer being written whole when it hangs up
// or stops camtap, and the output file then holds exactly what the parent got.
TEST(WaysOut, AMessageInFlightIsFinishedWhileTheParentReads) {
  for (const ending e : endings) {
    SCOPED_TRACE(name_of(e));
    const std::string dir = test::make_temp_dir();
    paced_parent parent(hd_camera_in(dir, {"-o", dir + "/copy.h264"}));
    // The first access unit is an IDR picture of about 1.1 MB: a third of it read.
    read_slowly(parent, 400000, 30s);
    ASSERT_GE(parent.data().size(), 400000u);
    end_it(parent, e);
    read_slowly(parent, std::size_t(1) << 30, 30s);
    ASSERT_TRUE(parent.wait(ending_bound(4s)));
    expect_ended_as_asked(parent, e);
    std::size_t rest = 0;
    std::string fault;
    bool open = false;
    const auto buffers = buffers_of(strict_messages(parent.data(), true, &rest, &fault), &open);
    EXPECT_EQ(fault, "");
    EXPECT_EQ(rest, 0u) << "a cut message";
    EXPECT_FALSE(open) << "a buffer without its last message";
    std::string received;
    for (const auto& b : buffers) received.append(b.begin(), b.end());
    EXPECT_GT(received.size(), 1000000u);
    EXPECT_TRUE(test::read_file(dir + "/copy.h264") == received) << "the file is not what the parent got";
  }
}

// With 3 and 4 on one pipe, nothing follows the fatal report.
TEST(WaysOut, TheFatalReportIsLastOnASharedPipe) {
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string dir = test::make_temp_dir();
    parent_setup setup;
    setup.shared_pipe = true;
    paced_parent parent(hd_camera_in(dir, {}, {{"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO@12"}}), setup);
    // 1000 bytes a millisecond at most: data still waits to go out when the camera fails.
    std::uint8_t chunk[1000];
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (parent.read_data(chunk, sizeof chunk, 5s) == 0 && !still_running_after(parent.pid(), 0ms)) break;
      poll(nullptr, 0, 1);
    }
    ASSERT_TRUE(parent.wait(test::scaled(10s)));
    EXPECT_EQ(exit_code_of(parent.wait_status()), 1);
    std::size_t rest = 0;
    const auto messages = test::split_messages(parent.data(), &rest);
    EXPECT_EQ(rest, 0u);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().header.type, READER_INPUT_FATAL);
  }
}

// An output path that is a FIFO nobody reads: camtap still answers the hang-up, and
// once a reader comes the copy flows.
TEST(WaysOut, AnOutputFifoWithoutAReaderHoldsUpNothing) {
  for (const bool reader_comes : {false, true}) {
    SCOPED_TRACE(reader_comes ? "a reader comes" : "no reader ever");
    const std::string fifo = test::make_temp_dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    paced_parent parent(test::camtap_on_camera({"-o", fifo}));
    ASSERT_TRUE(still_running_after(parent.pid(), 1s));
    int reader = -1;
    if (reader_comes) {
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      ASSERT_TRUE(parent.read_until(1, 1 << 16, 20s));
      char some[4096];
      EXPECT_GT(read(reader, some, sizeof some), 0) << "nothing in the FIFO";
    }
    parent.close_input();
    ASSERT_TRUE(parent.wait(ending_bound(4s))) << "the hang-up was not heard";
    EXPECT_EQ(exit_code_of(parent.wait_status()), 0);
    if (reader >= 0) close(reader);
  }
}

// An output FIFO that nobody reads at the start, swapped for a symbolic link before the
// first buffer (held back by a flow stopped from the start): the copy goes to the FIFO
// camtap found, and the link's target is never written.
TEST(WaysOut, AnOutputFifoSwappedForALinkIsNotFollowed) {
  const std::string dir = test::make_temp_dir();
  const std::string fifo = dir + "/fifo", moved = dir + "/fifo.found", target = dir + "/target";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(target) << "precious\n";
  camtap::child c(test::camtap_on_camera({"-o", fifo}, {{"FAKE_V4L2_TRACE", dir + "/trace"}}));
  ASSERT_TRUE(c.flow(false));
  // Frames come from the camera only once the output was opened.
  ASSERT_TRUE(wait_for_trace(dir + "/trace", std::regex("VIDIOC_DQBUF index=.* = 0$"), test::scaled(20s)));
  ASSERT_FALSE(c.next_frame(0ms)) << "the flow stop came after the first buffer";
  ASSERT_EQ(rename(fifo.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), fifo.c_str()), 0);
  const int reader = open(moved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(c.flow(true));
  EXPECT_TRUE(c.next_frame(test::scaled(20s)));
  pollfd ready{reader, POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, static_cast<int>(test::scaled(5s).count())), 1);
  char some[4096];
  EXPECT_GT(read(reader, some, sizeof some), 0) << "nothing in the FIFO";
  close(reader);
  c.close_input();
  ASSERT_TRUE(c.wait(ending_bound(4s)));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_TRUE(test::read_file(target) == "precious\n") << "the link's target was written";
}

// The thread ids of camtap's threads whose name starts with `prefix`.
std::vector<pid_t> threads_named(pid_t pid, const std::string& prefix) {
  std::vector<pid_t> found;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string name = test::read_file(tasks + "/" + entry->d_name + "/comm");
    if (name.rfind(prefix, 0) == 0) found.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return found;
}

// A stop signal that lands on the camera's thread is no camera failure, and the signal
// then ends camtap as it does anywhere else.
TEST(WaysOut, AStopSignalOnTheCameraThreadIsNoCameraFailure) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string dir = test::make_temp_dir();
    paced_parent parent(hd_camera_in(dir));
    ASSERT_GE(read_buffers(parent, 3, 1 << 16), 3u);
    // GStreamer names the source's streaming thread after its pad.
    const auto feeders = threads_named(parent.pid(), "appsrc_webcam");
    ASSERT_FALSE(feeders.empty());
    for (const pid_t feeder : feeders) syscall(SYS_tgkill, parent.pid(), feeder, signal_number);
    ASSERT_GE(read_buffers(parent, 10, 1 << 16), 10u) << "the capture stopped";
    ASSERT_EQ(kill(parent.pid(), signal_number), 0);
    ASSERT_TRUE(parent.wait(ending_bound(4s)));
    EXPECT_TRUE(ended_by(parent, signal_number)) << parent.wait_status();
    EXPECT_FALSE(has_event(parent, READER_INPUT_FATAL));
  }
}

// The camera's descriptor past 1023, where select's descriptor sets end.
TEST(WaysOut, ACameraDescriptorPast1023) {
  const std::string dir = test::make_temp_dir();
  parent_setup setup;
  setup.high_descriptors = 1100;
  paced_parent parent(hd_camera_in(dir), setup);
  ASSERT_GE(read_buffers(parent, 30, 1 << 16), 30u);
  parent.close_input();
  ASSERT_TRUE(parent.wait(ending_bound(4s)));
  EXPECT_EQ(exit_code_of(parent.wait_status()), 0);
  EXPECT_FALSE(has_event(parent, READER_INPUT_FATAL));
}

}  // namespace
