// SPDX-License-Identifier: MIT
#include "camtap/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "camtap/protocol.h"
#include "camtap/spawn.h"

namespace camtap {

namespace {

// Call it straight after the failed call: it reads `errno` at once, so any call in between could
// replace the cause.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// -1 marks an end that was never made, which lets the constructor's cleanup skip it.
struct pipe_pair {
  int read = -1, write = -1;
};

// Both ends are close-on-exec, so a program started elsewhere in this process does not inherit
// them. A stray copy of a write end would keep the reader from ever seeing end of file.
pipe_pair make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  return {fds[0], fds[1]};
}

// Adds the flag to those already set. `read_ready` depends on it: it reads each descriptor until
// nothing is left, and a blocking one would hang there.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The regular-file test matters because a directory can pass the `X_OK` check too.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Writes to a pipe whose reader may have gone. The write then fails with EPIPE instead
// of raising SIGPIPE, which would end a parent that never asked for that: the signal is
// blocked on this thread for the call, and a SIGPIPE the write raised is taken back.
ssize_t write_without_sigpipe(int fd, const void* bytes, std::size_t size) {
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Asked before the signal is blocked and the write made. A SIGPIPE that was already pending
  // belongs to someone else and must stay pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  ssize_t n;
  do {
    n = write(fd, bytes, size);
  } while (n < 0 && errno == EINTR);
  // The signal calls below may change `errno`, and callers expect the one from the write.
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // The zero timeout makes this a poll: it takes the pending SIGPIPE, or returns at once if
    // there is none. It has to happen before the old mask is restored, or the signal would be
    // delivered then.
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

// The camera camtap is given: the last -i or --input_device, else its default.
std::string device_of(const std::vector<std::string>& args) {
  std::string device = "/dev/video0";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A last `-i` with nothing after it is ignored. Taking the value with `++i` also keeps it from
    // being read as an option itself.
    if ((a == "-i" || a == "--input_device") && i + 1 < args.size()) {
      device = args[++i];
    } else if (a.rfind("--input_device=", 0) == 0) {
      // `sizeof` counts the literal's NUL, hence the -1: 16 - 1 skips the 15 characters of the
      // prefix.
      device = a.substr(sizeof "--input_device=" - 1);
    } else if (a.size() > 2 && a.rfind("-i", 0) == 0) {
      device = a.substr(2);
    }
  }
  return device;
}

// Newlines at the end are dropped first, so "a\nb\n\n" gives "b" and not an empty line.
std::string last_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// An error's first line is its message; the details follow a blank line.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// Looks in the directory of the running executable. When nothing suitable is there it returns the
// bare name, which `spawn` then looks up in PATH.
std::string program_beside_caller(const std::string& name) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  // `readlink` writes no terminating NUL, so the length has to come from its result.
  std::string dir(self, static_cast<std::size_t>(n));
  // Keeps the slash: "/opt/app/tool" becomes "/opt/app/", ready for the name to be appended.
  dir.erase(dir.rfind('/') + 1);
  return is_executable_file(dir + name) ? dir + name : name;
}

// Takes the raw status from `waitpid`, not an exit code. A child ended by SIGKILL reads "killed by
// signal 9 (Killed)".
std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    const char* name = strsignal(number);
    return "killed by signal " + std::to_string(number) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(wait_status);
}

// Makes five pipes, starts the program on their far ends and keeps the near ones. If a pipe or the
// start fails, every descriptor made so far is closed before the exception goes on, since the
// destructor does not run for an object whose constructor threw.
child::child(const launch& how) {
  pipe_pair pipes[5];
  const auto close_all = [&] {
    for (const pipe_pair& p : pipes)
      for (int fd : {p.read, p.write})
        if (fd >= 0) close(fd);
  };
  try {
    for (pipe_pair& p : pipes) p = make_pipe();
  } catch (...) {
    close_all();  // the pipes made before the one that failed
    throw;
  }
  const pipe_pair &input = pipes[0], &events = pipes[1], &data = pipes[2], &out = pipes[3], &err = pipes[4];
  spawn_options spawned;
  spawned.program = how.program;
  spawned.args = how.args;
  spawned.env = how.env;
  spawned.unset = how.unset;
  spawned.own_process_group = how.own_process_group;
  spawned.descriptors = {{0, input.read}, {1, out.write}, {2, err.write}};
  if (how.parent_descriptors) {
    spawned.descriptors.insert(spawned.descriptors.end(), {{3, events.write}, {4, data.write}});
  } else {
    // The events and data pipes exist even so. With their write ends closed below and none in the
    // child, they read as end of file at the first `read_ready`.
    spawned.closed = {3, 4};
  }
  try {
    pid_ = spawn(spawned);
  } catch (...) {
    close_all();
    throw;
  }
  // The child has its own copies now. If this process kept the write ends, its reads would never
  // reach end of file; if it kept `input.read`, writing to a dead child would not fail with EPIPE.
  for (int fd : {input.read, events.write, data.write, out.write, err.write}) close(fd);
  device_ = device_of(how.args);
  input_fd_ = input.write;
  events_.fd = events.read;
  data_.fd = data.read;
  out_.fd = out.read;
  err_.fd = err.read;
  // `input_fd_` is left blocking, so a write to a child that does not read its input waits once
  // the pipe is full.
  for (int fd : {events_.fd, data_.fd, out_.fd, err_.fd}) set_nonblocking(fd);
}

// The child is ended before the descriptors are closed because `end` still reads from them while
// it waits.
child::~child() {
  if (running()) end();
  for (int fd : {input_fd_, events_.fd, data_.fd, out_.fd, err_.fd})
    if (fd >= 0) close(fd);
}

// Returns a wait status as `describe_status` takes it, and 0 when there is no child to end and no
// status was recorded. Each step runs only if the wait before it timed out, and `kill_now` records
// a status, so `status_` is set at every later return.
int child::end() {
  if (!running() || pid_ <= 0) return status_.value_or(0);
  // Closing standard input is camtap's own way to stop: it finishes the message being
  // written and closes its output file whole. The signals are for a child that does
  // not stop by itself.
  close_input();
  if (wait(end_after_input_closed)) return *status_;
  ::kill(pid_, SIGTERM);
  if (wait(end_after_sigterm)) return *status_;
  kill_now();
  return *status_;
}

void child::kill_now() {
  // The test on `pid_` is essential: `kill` with 0 signals this process's own group, and with -1
  // everything it may signal.
  if (!running() || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is reaped, which SIGKILL brings about because it cannot be caught or
  // ignored. Unlike `wait`, this does not collect what is left in the pipes.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

// One round of input: waits up to the timeout, empties every pipe that is ready and turns whole
// messages into queued frames and events. False means only that a signal interrupted the poll;
// true does not promise that anything arrived.
bool child::read_ready(int timeout_ms) {
  stream* streams[] = {&events_, &data_, &out_, &err_};
  pollfd fds[4];
  int count = 0;
  for (stream* s : streams)
    if (s->open()) fds[count++] = {s->fd, POLLIN, 0};
  if (count == 0) {
    // Nothing left to read: just let the time pass.
    return !(poll(nullptr, 0, timeout_ms) < 0 && errno == EINTR);
  }
  const int ready = poll(fds, count, timeout_ms);
  if (ready < 0) return errno != EINTR;
  if (ready == 0) return true;
  for (int i = 0; i < count; ++i) {
    // Any event counts, not just POLLIN. When the writer is gone and the pipe empty, poll reports
    // only a hang-up, and the read below must still run to see end of file and close the
    // descriptor; otherwise each later poll would return at once.
    if (fds[i].revents == 0) continue;
    stream* s = nullptr;
    // `fds` holds only the open streams, so its indexes do not match `streams` and the descriptor
    // has to be looked up.
    for (stream* candidate : streams)
      if (candidate->fd == fds[i].fd) s = candidate;
    char chunk[1 << 16];
    for (;;) {
      const ssize_t got = read(s->fd, chunk, sizeof chunk);
      if (got > 0) {
        if (s == &events_) events_in_.insert(events_in_.end(), chunk, chunk + got);
        if (s == &data_) data_in_.insert(data_in_.end(), chunk, chunk + got);
        if (s == &out_) out_text_.append(chunk, static_cast<std::size_t>(got));
        if (s == &err_) err_text_.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      // End of file. Setting -1 makes the stream count as closed in the wait loops and keeps the
      // destructor from closing the number again. A read that fails because the pipe is empty just
      // leaves the loop.
      if (got == 0) {
        close(s->fd);
        s->fd = -1;
      }
      break;
    }
  }
  parse_events();
  parse_data();
  return true;
}

// Takes whole messages off the front of `events_in_` and leaves an unfinished one for the next
// read. With 30 bytes held and a payload length of 20, the message needs 40, so nothing is taken
// yet.
void child::parse_events() {
  std::size_t used = 0;
  while (events_in_.size() - used >= header_size) {
    const reader_input_header h = unpack_header(&events_in_[used]);
    if (events_in_.size() - used < header_size + h.payload_length) break;
    const auto* text = reinterpret_cast<const char*>(&events_in_[used + header_size]);
    // The text ends at its first NUL or at the payload's end, whichever comes first.
    std::string body(text, h.payload_length > 0 ? strnlen(text, h.payload_length) : 0);
    switch (h.type) {
      case READER_INPUT_EOS:
        events_q_.push_back({event_kind::eos, {}});
        break;
      case READER_INPUT_ERROR:
        // Warnings are queued but not remembered: `ending_error_` feeds `failure`, which explains
        // why the capture ended. A later error replaces an earlier one.
        if (h.param2) ending_error_ = first_line(body);
        events_q_.push_back({h.param2 ? event_kind::error : event_kind::warning, std::move(body)});
        break;
      default:  // READER_INPUT_FATAL, and anything unexpected is reported as such
        ending_error_ = first_line(body);
        events_q_.push_back({event_kind::fatal, std::move(body)});
        break;
    }
    used += header_size + h.payload_length;
  }
  // Erased once after the loop, so the remaining bytes move once per read and not once per
  // message.
  events_in_.erase(events_in_.begin(), events_in_.begin() + static_cast<std::ptrdiff_t>(used));
}

// Joins data messages into frames. The description, controls and frame facts come ahead of a
// buffer, so each is held in a member until the next buffer's first data message takes it.
void child::parse_data() {
  std::size_t used = 0;
  while (data_in_.size() - used >= header_size) {
    const reader_input_header h = unpack_header(&data_in_[used]);
    if (data_in_.size() - used < header_size + h.payload_length) break;
    const std::uint8_t* payload = &data_in_[used + header_size];
    if (h.type == READER_INPUT_STREAM_INFO) {
      const auto* text = reinterpret_cast<const char*>(payload);
      // Text that does not parse leaves none here, and the next buffer then simply carries no
      // description.
      described_ = parse_stream_info(std::string_view(text, strnlen(text, h.payload_length)));
      used += header_size + h.payload_length;
      continue;
    }
    if (h.type == READER_INPUT_CONTROLS) {
      const auto* text = reinterpret_cast<const char*>(payload);
      listed_ = parse_controls(std::string_view(text, strnlen(text, h.payload_length)));
      used += header_size + h.payload_length;
      continue;
    }
    if (h.type == READER_INPUT_FRAME_INFO) {
      frame_facts_ = decode_frame_info(payload, h.payload_length);
      used += header_size + h.payload_length;
      continue;
    }
    // Kinds of message on descriptor 4 this client does not know are not buffers: skipped.
    if (h.type != READER_INPUT_DATA) {
      used += header_size + h.payload_length;
      continue;
    }
    // `partial_` outlives the call because a buffer's messages may arrive over several reads.
    // Times and the keyframe mark are taken from the first message only.
    if (!partial_) {
      partial_ = data_frame{h.param1, h.param2, {}, 0, h.reserved == 1, std::move(described_), std::move(listed_),
                            frame_facts_};
      // Moving from an optional leaves it engaged, so without these resets the next buffer would
      // seem to bring a new description too.
      described_.reset();
      listed_.reset();
      frame_facts_.reset();
    }
    partial_->bytes.insert(partial_->bytes.end(), payload, payload + h.payload_length);
    ++partial_->messages;
    // A 70,000-byte buffer comes as 65,535 and then 4,465 bytes and ends at the second message.
    // One of exactly 65,535 bytes ends only at the empty message after it.
    if (ends_buffer(h.payload_length)) {
      frames_.push_back(std::move(*partial_));
      partial_.reset();
    }
    used += header_size + h.payload_length;
  }
  data_in_.erase(data_in_.begin(), data_in_.begin() + static_cast<std::ptrdiff_t>(used));
}

template <typename Done>
void child::pump(clock::time_point deadline, Done done) {
  // `done` is asked before any reading, so something already queued is returned without touching
  // the pipes.
  while (!done()) {
    const auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
    if (left <= 0) {
      // A zero timeout still takes what is already in the pipes.
      read_ready(0);
      return;
    }
    if (!events_.open() && !data_.open() && !out_.open() && !err_.open()) return;
    // Waits in slices of at most 100 ms and works out the time left anew each round, so an
    // interrupted poll only shortens one slice.
    read_ready(static_cast<int>(std::min<long long>(left, 100)));
    if (done()) return;
    // Nothing more can come on a descriptor the child has closed.
    if (!events_.open() && !data_.open()) return;
  }
}

// Waits for either queue to fill without taking anything from it. An interrupted poll ends the
// wait early here, unlike in `pump`, so a caller can react to a signal.
bool child::wait_message(duration timeout) {
  const auto ready = [&] { return !frames_.empty() || !events_q_.empty(); };
  const auto deadline = clock::now() + timeout;
  while (!ready()) {
    if (!events_.open() && !data_.open()) break;
    const auto left = std::chrono::duration_cast<duration>(deadline - clock::now()).count();
    if (left <= 0) break;
    if (!read_ready(static_cast<int>(std::min<long long>(left, 100)))) break;
  }
  return ready();
}

std::optional<data_frame> child::next_frame(duration timeout) {
  // A closed data pipe also ends the wait, since no more frames can come. None therefore means
  // either a timeout or the end; events read meanwhile stay queued for `next_event`.
  pump(clock::now() + timeout, [&] { return !frames_.empty() || !data_.open(); });
  if (frames_.empty()) return std::nullopt;
  data_frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

std::optional<event> child::next_event(duration timeout) {
  pump(clock::now() + timeout, [&] { return !events_q_.empty() || !events_.open(); });
  if (events_q_.empty()) return std::nullopt;
  event e = std::move(events_q_.front());
  events_q_.pop_front();
  return e;
}

// Goes on after a partial write until all is sent. On false, part of the bytes may already have
// reached the child.
bool child::write_input(const void* bytes, std::size_t size) {
  if (input_fd_ < 0) return false;
  const auto* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = write_without_sigpipe(input_fd_, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool child::command(std::uint8_t code, std::uint64_t value) {
  const auto record = encode_command({code, value});
  // One write per record: camtap reads a record in one read.
  if (input_fd_ < 0) return false;
  // A record is 16 bytes, well under PIPE_BUF, so the pipe takes it whole or not at all and no
  // loop is needed.
  return write_without_sigpipe(input_fd_, record.data(), record.size()) == static_cast<ssize_t>(record.size());
}

bool child::set_state(requested_state state) {
  return command(READER_CMD_SET_STATE, static_cast<std::uint32_t>(state));
}

bool child::flow(bool run) { return command(READER_CMD_FLOW_CONTROL, run ? 1 : 0); }

bool child::request_keyframe() { return command(READER_CMD_REQUEST_KEYFRAME, 0); }

bool child::set_bitrate(std::uint32_t bits_per_second) { return command(READER_CMD_SET_BITRATE, bits_per_second); }
bool child::set_control(std::uint32_t id, std::int32_t value) {
  // The id and value share one 64-bit number: id 0x00980900 with value -1 is sent as
  // 0x00980900FFFFFFFF.
  return command(READER_CMD_SET_CONTROL, set_control_value(id, value));
}

bool child::keyframe_marks(bool on) { return command(READER_CMD_KEYFRAME_MARKS, on ? 1 : 0); }

// May be called repeatedly. The -1 makes later commands return false instead of writing to a
// number that may since belong to another file.
void child::close_input() {
  if (input_fd_ >= 0) close(input_fd_);
  input_fd_ = -1;
}

// None means the child still runs at the deadline. The status is checked before the clock, so a
// zero timeout still notices a child that has ended. Once recorded, `status_` keeps the process id
// from being waited for again.
std::optional<int> child::wait(duration timeout) {
  const auto deadline = clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    if (clock::now() >= deadline) return std::nullopt;
    // Keep draining its output meanwhile, so a child blocked on a full pipe can end.
    read_ready(20);
  }
  // Collect what is left in the pipes.
  while (events_.open() || data_.open() || out_.open() || err_.open()) {
    // A process the child left behind can hold the pipes open, so the collecting has its own
    // limit. It counts from the deadline: with a 2 s timeout and a child that ends after 1 s, it
    // may last 6 s more.
    if (clock::now() >= deadline + std::chrono::seconds(5)) break;
    read_ready(50);
  }
  return status_;
}

// Empty while the child runs and after a clean end. Otherwise the reason is the last reported
// error, else the last line on standard error, else the last on standard output.
std::string child::failure() const {
  if (!status_) return {};
  // An error ends the capture with status 0 (the report is on descriptor 3).
  if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0)
    return ending_error_.empty() ? std::string() : "the capture ended with an error: " + ending_error_;
  std::string said = ending_error_.empty() ? last_line(err_text_) : ending_error_;
  if (said.empty()) said = last_line(out_text_);
  if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 255) {
    // camtap's one silent refusal: the device path does not exist.
    struct stat st;
    // The path is looked at now, not when the child started, and only if the child said nothing.
    if (said.empty() && stat(device_.c_str(), &st) != 0 && errno == ENOENT)
      return "no camera at " + device_ + ": the path does not exist (camtap ended with status 255)";
    return "camtap refused to start (status 255): " + said;
  }
  return "camtap " + describe_status(*status_) + (said.empty() ? "" : ": " + said);
}

// -1 stands for a child still running or ended by a signal; `signal_number` tells the two apart.
int child::exit_code() const {
  if (!status_ || !WIFEXITED(*status_)) return -1;
  return WEXITSTATUS(*status_);
}

int child::signal_number() const {
  if (!status_ || !WIFSIGNALED(*status_)) return 0;
  return WTERMSIG(*status_);
}

}  // namespace camtap
