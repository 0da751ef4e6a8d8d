// SPDX-License-Identifier: MIT
// A parent for camtap: starts it with its standard input, descriptor 3 and descriptor 4
// wired to this process, reads its messages as typed values, and sends it commands.
//
// Threads: a `child` is not thread-safe. Use each one from one thread at a time (or
// guard it with a lock of your own); separate `child` objects share nothing and may be
// used from separate threads. Starting one is safe in a parent with threads: it uses
// posix_spawn, and runs no code in the new process before exec.
//
// Errors: the constructor throws std::system_error when camtap cannot be started (it
// has no other way to say so). Every other call reports by its return value and never
// throws: none (std::nullopt) or false where nothing came or a command could not be
// written, and once camtap has ended, `failure()` says why in plain words.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camtap/protocol.h"

namespace camtap {

// One encoded buffer, reassembled from the data messages that carried it.
struct data_frame {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::vector<std::uint8_t> bytes;
  std::size_t messages = 0;  // how many data messages it came in
  bool keyframe = false;     // marked as a keyframe (only while marks are on)
  // With --stream-info: the stream's description that came just before this buffer
  // (before the first one, and whenever it changed); none on the others.
  std::optional<stream_info> stream;
  // With --controls: the camera's controls as listed just before this buffer (before
  // the first one, and after each change); none on the others.
  std::optional<std::vector<camera_control>> controls;
  // With --frame-info: the facts of this buffer's frame (its sequence number, capture
  // times, the frames lost since the buffer before); none without it.
  std::optional<frame_info> frame;
};

enum class event_kind { eos, error, warning, fatal };

// A message of descriptor 3.
struct event {
  event_kind kind;
  std::string text;  // without the terminating NUL; empty for end of stream
};

struct launch {
  std::string program;  // the camtap executable; a name without '/' is looked up in PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to this environment
  std::vector<std::string> unset;                         // taken out of it
  bool parent_descriptors = true;  // false: start it with neither 3 nor 4 open
  // True: the child gets a process group of its own, so a Ctrl-C at the terminal
  // reaches only the parent, which can then end the recording cleanly.
  bool own_process_group = false;
};

// The path of `name` in the directory of the running executable (where an installation
// puts camtap beside its tools), or `name` itself when there is no such file, so that
// PATH decides.
std::string program_beside_caller(const std::string& name);

// A wait status in plain words: "exited with status 1", "killed by signal 9 (Killed)".
std::string describe_status(int wait_status);

class child {
 public:
  using clock = std::chrono::steady_clock;
  using duration = std::chrono::milliseconds;

  // How long end() (and so the destructor) gives camtap to end by itself after
  // standard input is closed (it ends within a second of that unless a parent-held
  // message write is still going on), and then after SIGTERM, before SIGKILL.
  static constexpr duration end_after_input_closed{5000};
  static constexpr duration end_after_sigterm{2000};

  // Starts the program; throws std::system_error when it cannot (the error of the
  // failed exec when the program is missing or not executable). No descriptor is left
  // open then.
  explicit child(const launch& how);
  // A child still running is ended as end() does, so its -o file is whole.
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }

  // The next whole buffer from descriptor 4, or none once the timeout passes or the
  // descriptor is closed with nothing pending. A zero timeout takes only what has
  // already arrived.
  std::optional<data_frame> next_frame(duration timeout);
  // The next message from descriptor 3, likewise.
  std::optional<event> next_event(duration timeout);
  // Waits until a buffer or an event is ready to take; false once the timeout passes
  // or both descriptors are closed with nothing ready. A signal that interrupts the
  // wait ends it early (false), so a caller can look at its own flags.
  bool wait_message(duration timeout);

  // Commands: false when they could not be written (the child has gone); a write to a
  // child that has gone raises no SIGPIPE in this process.
  bool set_state(requested_state state);
  bool flow(bool run);  // false stops the forwarding of buffers, true lets it run
  // Live controls: the next frame a keyframe; another target bitrate (0 does nothing);
  // keyframe marks on data_frame::keyframe.
  bool request_keyframe();
  bool set_bitrate(std::uint32_t bits_per_second);
  bool keyframe_marks(bool on);
  // A camera control (by its id, camera_control::id) to a new value.
  bool set_control(std::uint32_t id, std::int32_t value);
  bool command(std::uint8_t code, std::uint64_t value);
  bool write_input(const void* bytes, std::size_t size);  // raw bytes to standard input
  void close_input();  // the way to end camtap

  // Waits for the child to end; the wait status (as from waitpid), or none on timeout.
  std::optional<int> wait(duration timeout);
  // Exit code when it exited normally, -1 otherwise (signal, still running).
  int exit_code() const;
  // The signal that ended it, 0 when it exited normally or is still running.
  int signal_number() const;
  std::optional<int> status() const { return status_; }  // the wait status once ended
  bool running() const { return !status_; }
  // Ends camtap gracefully: closes its standard input, waits up to
  // end_after_input_closed, then sends SIGTERM and waits up to end_after_sigterm, then
  // SIGKILL. Returns the wait status. Messages that arrive meanwhile stay readable.
  int end();
  void kill_now();  // SIGKILL at once and reap: the -o file may lose its tail
  // Why camtap ended, in plain words, once it has ended other than with status 0 or
  // after an error ended the capture (camtap then ends with status 0: the error is on
  // descriptor 3); empty while it runs or after a clean end. camtap ends with status
  // 255 and no text when the device path (-i, /dev/video0 by default) does not exist;
  // this says so.
  std::string failure() const;

  // What it printed so far (everything once it has ended and wait() returned).
  const std::string& standard_output() const { return out_text_; }
  const std::string& standard_error() const { return err_text_; }
  // Bytes on descriptor 4 that did not form whole messages (should stay 0).
  std::size_t stray_data_bytes() const { return data_in_.size(); }

 private:
  struct stream {
    int fd = -1;
    bool open() const { return fd >= 0; }
  };
  // Reads whatever is available until `done()` or the deadline.
  template <typename Done>
  void pump(clock::time_point deadline, Done done);
  bool read_ready(int timeout_ms);  // false when a signal interrupted the wait
  void parse_data();
  void parse_events();

  pid_t pid_ = -1;
  std::string device_;  // the camera it was given, for failure()
  std::string ending_error_;  // the error or fatal report that ended the capture, for failure()
  std::optional<int> status_;
  int input_fd_ = -1;
  stream events_, data_, out_, err_;
  std::vector<std::uint8_t> events_in_, data_in_;
  std::string out_text_, err_text_;
  std::deque<data_frame> frames_;
  std::deque<event> events_q_;
  std::optional<data_frame> partial_;  // a buffer whose continuation has not come yet
  std::optional<stream_info> described_;  // a description waiting for the next buffer
  std::optional<std::vector<camera_control>> listed_;  // a control list waiting for the next buffer
  std::optional<frame_info> frame_facts_;  // the next buffer's frame facts
};

}  // namespace camtap
