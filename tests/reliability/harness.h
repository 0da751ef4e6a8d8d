// What the reliability tests share: a parent that reads descriptor 4 at its own pace,
// the emulated camera's record of what it delivered, and the child's memory figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camtap/client.h"
#include "support.h"

namespace reliability {

using namespace std::chrono_literals;

// camtap started with descriptor 4 left to the test: nothing reads it unless the test
// does, so a stalled or slow parent is real. Descriptor 3 and the console are drained
// by a thread (their messages are kept), standard input is the test's.
class paced_parent {
 public:
  explicit paced_parent(const camtap::launch& how);
  ~paced_parent();  // kills a child still running
  paced_parent(const paced_parent&) = delete;
  paced_parent& operator=(const paced_parent&) = delete;

  pid_t pid() const { return pid_; }
  // Reads at most `most` bytes from descriptor 4, waiting up to `timeout` for any;
  // 0 bytes once it is closed or on timeout.
  std::size_t read_data(std::uint8_t* into, std::size_t most, std::chrono::milliseconds timeout);
  const std::vector<std::uint8_t>& data() const { return data_; }
  // Reads descriptor 4 into data() until `count` bytes arrived, it closes or the
  // deadline passes, `chunk` bytes per read.
  bool read_until(std::size_t count, std::size_t chunk, std::chrono::milliseconds timeout);
  void close_input();
  // Exit status when it exited, -1 for a signal; none on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  std::vector<std::uint8_t> events() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1, data_fd_ = -1;
  std::vector<std::uint8_t> data_;
  struct drain;
  drain* drain_;
  std::optional<int> status_;
};

// Splits a byte stream from camtap into messages and checks each header: a known
// type, reserved byte 0, and data messages only where `data` says. `rest` gets the
// bytes after the last whole message.
std::vector<test::wire_message> strict_messages(const std::vector<std::uint8_t>& bytes, bool data,
                                                std::size_t* rest, std::string* fault);

// Buffers reassembled from data messages, by the protocol's rule: a message of
// 65,535 bytes continues the buffer, a shorter one ends it. `last_open` (if given)
// tells whether the last buffer still waits for its end.
std::vector<std::vector<std::uint8_t>> buffers_of(const std::vector<test::wire_message>& messages,
                                                  bool* last_open = nullptr);

// Sequence numbers of the frames the camera handed out (VIDIOC_DQBUF that succeeded),
// in order, from a FAKE_V4L2_TRACE file.
std::vector<std::uint64_t> dequeued_sequences(const std::string& trace_path);

// The camera's loop of frames as FAKE_V4L2_DUMP_DIR wrote it, by loop index.
std::map<std::uint32_t, std::vector<std::uint8_t>> dumped_frames(const std::string& dir);

// A /proc/PID/status figure in kB (VmRSS, VmHWM), or -1.
long status_kb(pid_t pid, const char* field);

std::string sha256(const std::vector<std::uint8_t>& bytes);

// Exit status of a wait status, -1 when the child died of a signal.
int exit_code_of(int wait_status);

}  // namespace reliability
