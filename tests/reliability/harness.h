// SPDX-License-Identifier: MIT
// What the reliability tests share: a parent that reads descriptor 4 at its own pace,
// the emulated camera's record of what it delivered, and the child's memory figures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "camtap/client.h"
#include "support.h"

namespace reliability {

using namespace std::chrono_literals;

// A road camtap takes on the emulated camera: its options and the camera's settings.
struct road {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  bool camera_h264;  // the camera's own access units, and its own controls
};

// How the parent sets up descriptors 3 and 4.
struct parent_setup {
  bool drain_events = true;   // false: nothing ever reads descriptor 3
  bool fill_events = false;   // descriptor 3's pipe is full before camtap starts
  bool shared_pipe = false;   // 3 and 4 on one pipe, read as descriptor 4
  bool without_3_4 = false;   // camtap starts with neither open
  bool console_full = false;  // standard output a full pipe that nobody reads
  int high_descriptors = 0;   // camtap starts with descriptors 5 up to this one open
};

// camtap started with descriptor 4 left to the test: nothing reads it unless the test
// does, so a stalled or slow parent is real. Descriptor 3 and the console are drained
// by a thread (their messages are kept), standard input is the test's.
class paced_parent {
 public:
  explicit paced_parent(const camtap::launch& how, parent_setup setup = {});
  ~paced_parent();  // kills a child still running
  paced_parent(const paced_parent&) = delete;
  paced_parent& operator=(const paced_parent&) = delete;

  pid_t pid() const { return pid_; }
  // Reads at most `most` bytes from descriptor 4, waiting up to `timeout` for any;
  // 0 bytes once it is closed or on timeout.
  std::size_t read_data(std::uint8_t* into, std::size_t most, std::chrono::milliseconds timeout);
  const std::vector<std::uint8_t>& data() const { return data_; }
  bool data_open() const { return data_fd_ >= 0; }  // descriptor 4 not yet closed
  // Waits until descriptor 4's pipe holds all it can take and a thread of camtap waits
  // in a write to it. Nothing is read meanwhile.
  bool wait_data_full(std::chrono::milliseconds timeout) const;
  // Reads descriptor 4 into data() until `count` bytes arrived, it closes or the
  // deadline passes, `chunk` bytes per read.
  bool read_until(std::size_t count, std::size_t chunk, std::chrono::milliseconds timeout);
  // One command record in one write; false when camtap no longer reads them.
  bool command(std::uint8_t code, std::uint64_t value);
  void close_input();
  // Exit status when it exited, -1 for a signal; none on timeout. Unless told not to,
  // it reads descriptor 4 meanwhile, so the child can finish its last writes.
  std::optional<int> wait(std::chrono::milliseconds timeout, bool keep_reading = true);
  // The whole wait status, once wait() has seen the end.
  int wait_status() const { return wait_status_; }
  std::vector<std::uint8_t> events() const;
  // Waits until descriptor 3 has brought a message of `type`.
  bool wait_event(std::uint8_t type, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int input_ = -1, data_fd_ = -1, undrained_ = -1, console_ = -1;
  std::vector<std::uint8_t> data_;
  struct drain;
  drain* drain_;
  std::optional<int> status_;
  int wait_status_ = 0;
};

// How long a hang-up or stop signal may take to end camtap: the grace it gives the
// messages being written (exit_grace), then `teardown`, stretched under a sanitizer.
std::chrono::milliseconds ending_bound(std::chrono::milliseconds teardown);

// True when the process is still running after `period`: the wait is on the process
// itself, so a child that dies while the parent is away is seen at once.
bool still_running_after(pid_t pid, std::chrono::milliseconds period);

// Reads descriptor 4 `chunk` bytes at a time until `count` whole buffers have come;
// the count of whole buffers read.
std::size_t read_buffers(paced_parent& parent, std::size_t count, std::size_t chunk);

// The whole buffers among the bytes read so far (the last one counted once it ended).
std::size_t buffers_read(const paced_parent& parent);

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

// The loop index of each frame the camera handed out, in order: the frame's number in
// the dump (a keyframe request makes the camera jump ahead in its loop).
std::vector<std::uint32_t> dequeued_loop_indices(const std::string& trace_path);

// Waits until a line of the FAKE_V4L2_TRACE file matches `line` (std::regex_search).
bool wait_for_trace(const std::string& trace_path, const std::regex& line, std::chrono::milliseconds timeout);

// The camera's loop of frames as FAKE_V4L2_DUMP_DIR wrote it, by loop index.
std::map<std::uint32_t, std::vector<std::uint8_t>> dumped_frames(const std::string& dir);

// Matches buffers to the frames the camera handed out (FAKE_V4L2_TRACE in `dir`, its loop
// dumped there by FAKE_V4L2_DUMP_DIR): every buffer must be the camera's next frame, or
// a later one where camtap skipped frames. Returns the count of frames handed out after
// the last buffer, or none (with `fault` set) when a buffer is not such a frame.
std::optional<std::size_t> match_camera_frames(const std::vector<std::vector<std::uint8_t>>& buffers,
                                               const std::string& dir, std::size_t* skipped,
                                               std::string* fault);

// For each frame the camera handed out (FAKE_V4L2_TRACE and FAKE_V4L2_DUMP_DIR in `dir`),
// whether camtap's own H.264 road may leave it out: after a frame the camera lost (a
// gap in the sequence numbers) the next ones refer to a picture the parent never got,
// so every one up to the next IDR picture is skipped, as is any before the first.
std::vector<bool> skippable_after_loss(const std::string& dir);

// What became of the frames the camera handed out, for buffers that match them (see
// match_camera_frames). "Unexplained": frames skippable_after_loss does not excuse.
struct frame_account {
  std::size_t skipped = 0;                 // handed out before the last buffer, never sent
  std::size_t skipped_unexplained = 0;
  std::size_t after_last = 0;              // handed out after the last buffer
  std::size_t after_last_unexplained = 0;
};
std::optional<frame_account> account_camera_frames(const std::vector<std::vector<std::uint8_t>>& buffers,
                                                   const std::string& dir, std::string* fault);

// A /proc/PID/status figure in kB (VmRSS, VmHWM), or -1.
long status_kb(pid_t pid, const char* field);

std::string sha256(const std::vector<std::uint8_t>& bytes);

// Exit status of a wait status, -1 when the child died of a signal.
int exit_code_of(int wait_status);

}  // namespace reliability
