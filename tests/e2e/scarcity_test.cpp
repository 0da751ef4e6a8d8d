// SPDX-License-Identifier: MIT
// A hostile start: threads the system refuses, standard descriptors left closed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "camtap/spawn.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// camtap's own threads refused: the first `refused` std::thread starts fail, the later
// ones go through. Start-up starts the console's writer, descriptor 3's and the
// stop-signal thread, in that order; the forwarder comes with the pipeline.
TEST(RefusedThreads, AreReportedOnDescriptorThreeAndEndWithOne) {
  const struct {
    const char* name;
    const char* refused;
    std::vector<std::pair<std::string, std::string>> env;
    camtap::event_kind kind;
    const char* text;  // what the event starts with
    const char* console;
  } cases[] = {
      {"none starts: the forwarder's refusal is the fatal report", "1000", {},
       camtap::event_kind::fatal, "forwarder thread error 11, Resource temporarily unavailable", ""},
      {"only the forwarder starts: the pipeline's error is written by the thread that has it", "3",
       {{"FAKE_V4L2_FAIL", "VIDIOC_STREAMON=EPIPE"}}, camtap::event_kind::error,
       "Failed to allocate required memory.", "Error from element v4l2src: Failed to allocate required memory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace_back("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30");
    camtap::launch how = test::camtap_on_camera({"-e"}, env);
    for (auto& [name, value] : how.env) {
      if (name == "LD_PRELOAD") value += std::string(":") + REFUSED_THREADS_LIBRARY;
    }
    how.env.emplace_back("REFUSED_THREAD_STARTS", c.refused);
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child child(how);
    std::optional<camtap::event> told;
    while (auto e = child.next_event(test::scaled(20s))) {
      if (e->kind == c.kind && !told) told = e;
    }
    ASSERT_TRUE(child.wait(test::scaled(20s)));
    EXPECT_EQ(child.exit_code(), 1) << child.failure() << "\n" << child.standard_error();
    ASSERT_TRUE(told) << child.standard_error();
    EXPECT_EQ(told->text.rfind(c.text, 0), 0u) << told->text;
    EXPECT_NE(child.standard_error().find(c.console), std::string::npos) << child.standard_error();
  }
}

std::string link_target(pid_t pid, int fd) {
  char path[64], target[PATH_MAX] = {};
  snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
  const ssize_t n = readlink(path, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// camtap on the emulated camera with descriptor `closed` not open at all, and pipes on
// the others of 0 to 4.
class started_without {
 public:
  started_without(int closed, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30");
    const camtap::launch how = test::camtap_on_camera(std::move(args), std::move(env));
    camtap::spawn_options spawned;
    spawned.program = how.program;
    spawned.args = how.args;
    spawned.env = how.env;
    spawned.closed = {closed};
    for (int fd : {0, 1, 2, 3, 4}) {
      if (fd == closed) continue;
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
      const bool input = fd == 0;
      spawned.descriptors.push_back({fd, input ? ends[0] : ends[1]});
      ours_[fd] = input ? ends[1] : ends[0];
      theirs_.push_back(input ? ends[0] : ends[1]);
      if (!input) fcntl(ours_[fd], F_SETFL, O_NONBLOCK);
    }
    pid_ = camtap::spawn(spawned);
    for (int fd : theirs_) ::close(fd);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~started_without() {
    if (!status_) ::kill(pid_, SIGKILL);
    wait(10s);
    for (int fd : ours_) {
      if (fd >= 0) ::close(fd);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  pid_t pid() const { return pid_; }
  const std::string& standard_error() const { return err_; }
  // Drains descriptors 1 to 4 until `count` bytes came from 4, it ended, or the
  // timeout passed; true when the bytes came.
  bool read_data(std::size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < count && !status_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd waits[5] = {{pidfd_, POLLIN, 0}};
      nfds_t n = 1;
      for (int fd : {1, 2, 3, 4}) {
        if (ours_[fd] >= 0) waits[n++] = {ours_[fd], POLLIN, 0};
      }
      poll(waits, n, static_cast<int>(left.count()));
      char chunk[4096];
      for (nfds_t i = 1; i < n; ++i) {
        const ssize_t r = ::read(waits[i].fd, chunk, sizeof chunk);
        if (r > 0 && waits[i].fd == ours_[4]) got += static_cast<std::size_t>(r);
        if (r > 0 && waits[i].fd == ours_[2]) err_.append(chunk, static_cast<std::size_t>(r));
      }
      reap();
    }
    return got >= count;
  }
  void close_input() {
    if (ours_[0] >= 0) ::close(ours_[0]);
    ours_[0] = -1;
  }
  // The exit status once it ended within `timeout` (-1 for a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    read_data(SIZE_MAX, timeout);
    return status_;
  }

 private:
  void reap() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int ours_[5] = {-1, -1, -1, -1, -1};
  std::vector<int> theirs_;
  std::optional<int> status_;
  std::string err_;
};

// A closed standard output: what camtap opens later (GLib's wake-up eventfd first of
// all) must not take descriptor 1 and get the console's lines.
TEST(Descriptors, AClosedStandardOutputIsFilledWithDevNull) {
  started_without run(1, {"-v"});
  ASSERT_TRUE(run.read_data(1, test::scaled(20s))) << "no data";
  EXPECT_EQ(link_target(run.pid(), 1), "/dev/null");
  run.close_input();
  EXPECT_EQ(run.wait(test::scaled(20s)), 0) << "a hang-up ends it with status 0";
}

// A closed standard input reads as one the parent closed at once: camtap meets its end
// (not GLib's wake-up counter, when the eventfd took descriptor 0) and ends with 0.
TEST(Descriptors, AClosedStandardInputReadsAsItsEnd) {
  started_without run(0, {}, {{"GST_DEBUG", "camtap:1"}, {"GST_DEBUG_NO_COLOR", "1"}});
  EXPECT_EQ(run.wait(test::scaled(20s)), 0);
  const std::string end_read = "g_io_channel_read_chars() returned " + std::to_string(G_IO_STATUS_EOF) + ", count=0";
  EXPECT_NE(run.standard_error().find(end_read), std::string::npos) << run.standard_error();
}

}  // namespace
