// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "camtap/spawn.h"
#include "link/sender.h"

namespace reliability {

// Owns the read end of descriptor 3's pipe together with the thread that empties it. The reader
// appends while events() copies from another thread, so both hold the lock when touching the
// bytes; the read itself is outside it, so a quiet pipe does not block events().
struct paced_parent::drain {
  int fd;
  std::mutex lock;
  std::vector<std::uint8_t> bytes;
  std::thread reader;
  explicit drain(int from) : fd(from) {
    reader = std::thread([this] {
      std::uint8_t chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard hold(lock);
        bytes.insert(bytes.end(), chunk, chunk + n);
      }
    });
  }
  // The join returns only once the reader saw end of file or an error, so no write end may still
  // be open when this runs. The descriptor is closed after the join, or the reader could go on
  // with a number that has since been reused.
  ~drain() {
    reader.join();
    ::close(fd);
  }
};

// Writes into the pipe until it takes no more, leaving it blocking as it was.
void fill_pipe(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  // Non-blocking makes the write that finds no room fail and end the loop instead of hanging,
  // since nobody is reading yet. The flag belongs to the open file that the child will share,
  // hence its return to the old flags below.
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::vector<std::uint8_t> junk(1 << 16, 0xEE);
  while (::write(write_end, junk.data(), junk.size()) > 0) {
  }
  fcntl(write_end, F_SETFL, flags);
}

// Pipes that must be full are filled before the spawn, so the child meets them full at its first
// write. O_CLOEXEC keeps the parent's own pipe descriptors out of the child, which gets just those
// listed in the spawn options.
paced_parent::paced_parent(const camtap::launch& how, parent_setup setup) {
  int input[2], events[2], data[2];
  if (pipe2(input, O_CLOEXEC) || pipe2(events, O_CLOEXEC) || pipe2(data, O_CLOEXEC))
    throw std::runtime_error("pipe2");
  if (setup.fill_events) fill_pipe(events[1]);
  int console[2] = {-1, -1};
  if (setup.console_full) {
    if (pipe2(console, O_CLOEXEC)) throw std::runtime_error("pipe2");
    // A small pipe needs little junk to fill.
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    fill_pipe(console[1]);
  }
  camtap::spawn_options spawned;
  spawned.program = how.program;
  spawned.args = how.args;
  spawned.env = how.env;
  spawned.descriptors = {{0, input[0]}, {1, setup.console_full ? console[1] : -1}, {2, -1}};
  if (setup.without_3_4) {
    spawned.closed = {3, 4};
  } else {
    // With a shared pipe the child never gets the events pipe: its last write end closes below,
    // the drain thread ends at once and events() stays empty.
    spawned.descriptors.push_back({3, setup.shared_pipe ? data[1] : events[1]});
    spawned.descriptors.push_back({4, data[1]});
  }
  if (setup.high_descriptors > 0) {
    // The child inherits the limit; raising this process's own takes nothing from it.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // The soft limit is only ever raised, and not beyond the hard one. With a soft limit of 1024,
    // a hard one of 4096 and high_descriptors 2000, min(4096, 2064) gives 2064 and max(1024, 2064)
    // keeps it.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur,
                                      std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(setup.high_descriptors) + 64));
    setrlimit(RLIMIT_NOFILE, &files);
    for (int fd = 5; fd <= setup.high_descriptors; ++fd) spawned.descriptors.push_back({fd, -1});
  }
  try {
    pid_ = camtap::spawn(spawned);
  } catch (const std::system_error&) {
    throw std::runtime_error("cannot start " + how.program);
  }
  ::close(input[0]);
  ::close(events[1]);
  ::close(data[1]);
  if (setup.console_full) {
    ::close(console[1]);
    console_ = console[0];  // kept open and unread for the child's life
  }
  // The parent's copies of the child's ends are closed by now. Were one left open, reading
  // descriptors 3 and 4 would never reach end of file, and both wait() and the drain thread's join
  // depend on that.
  input_ = input[1];
  data_fd_ = data[0];
  // The two ends of a pipe are separate open files, so this makes only the parent's reads
  // non-blocking; the child's writes still wait when the pipe is full.
  fcntl(data_fd_, F_SETFL, fcntl(data_fd_, F_GETFL) | O_NONBLOCK);
  // Undrained, descriptor 3's read end stays open (and full) for the child's life.
  drain_ = setup.drain_events ? new drain(events[0]) : nullptr;
  // The read end has one owner: the drain, which closes it after its join, or undrained_, which
  // the destructor closes.
  if (drain_ == nullptr) undrained_ = events[0];
}

paced_parent::~paced_parent() {
  // A child already reaped is not signalled, as its pid may belong to another process by now.
  // Killing and reaping come before the drain is deleted: the child's end closes its write end of
  // descriptor 3, which lets the reader thread finish and be joined.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  close_input();
  if (data_fd_ >= 0) ::close(data_fd_);
  if (undrained_ >= 0) ::close(undrained_);
  if (console_ >= 0) ::close(console_);
  delete drain_;
}

// The code sits in byte 5 and the value in bytes 8 to 15, in the machine's own byte order; the
// other bytes stay zero. After close_input() it returns false without writing.
bool paced_parent::command(std::uint8_t code, std::uint64_t value) {
  std::uint8_t record[command_size] = {};
  record[5] = code;
  std::memcpy(&record[8], &value, sizeof value);
  return input_ >= 0 && ::write(input_, record, sizeof record) == static_cast<ssize_t>(sizeof record);
}

namespace {

// Whether a thread of `pid` sits in a write to descriptor `fd` (/proc's record of the
// system call a blocked thread is in: its number, then its arguments).
bool thread_writing(pid_t pid, int fd) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // With an error code passed in, a process that is already gone gives an empty loop instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream record(test::read_file(task.path().string() + "/syscall"));
    long number = -1;
    std::string first;
    if (!(record >> number >> first)) continue;  // "running", or gone
    // A record starting "1 0x4" on x86-64 is a write to descriptor 4. The number is the child's
    // own, so callers pass 4 and not the parent's data_fd_.
    if ((number == SYS_write || number == SYS_writev) && std::stol(first, nullptr, 16) == fd) return true;
  }
  return false;
}

}  // namespace

bool paced_parent::wait_data_full(std::chrono::milliseconds timeout) const {
  if (data_fd_ < 0) return false;
  // A page may be part read and the last part written: full is within a page of the
  // pipe's size, with camtap's writer waiting on it.
  const int capacity = fcntl(data_fd_, F_GETPIPE_SZ);
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int waiting = 0;
    if (capacity <= 0 || ioctl(data_fd_, FIONREAD, &waiting) != 0) return false;
    // With a 65,536-byte pipe and 4,096-byte pages, more than 61,440 unread bytes count as full.
    // The level alone could be a writer just passing by, so a thread must also be blocked in the
    // write.
    if (waiting > capacity - page && thread_writing(pid_, 4)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 10);
  }
}

// Splits all the events anew at each look, because a message may have been only partly there at
// the last one. It looks before checking the deadline, so a zero timeout still gets one look.
// Without a drain there are no events and it returns false at the deadline.
bool paced_parent::wait_event(std::uint8_t type, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::size_t rest = 0;
    for (const auto& m : test::split_messages(events(), &rest))
      if (m.header.type == type) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 20);
  }
}

// The bytes go both to `into` and to the end of data_, which keeps the whole stream for later
// checks. `most` must be above zero: a read of nothing returns 0, which is taken for end of file
// and closes the descriptor.
std::size_t paced_parent::read_data(std::uint8_t* into, std::size_t most,
                                    std::chrono::milliseconds timeout) {
  if (data_fd_ < 0) return 0;
  // Non-blocking: wait only when nothing is there, so a reader of one byte at a time
  // costs one call per byte.
  ssize_t n = ::read(data_fd_, into, most);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    pollfd waiter{data_fd_, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    n = ::read(data_fd_, into, most);
  }
  if (n <= 0) {
    // EAGAIN here means the data is still to come, so the descriptor stays open and the caller may
    // try again. At end of file data_fd_ becomes -1, which is how the loops in read_until() and
    // wait() learn that the stream is over.
    if (n == 0 || errno != EAGAIN) {
      ::close(data_fd_);
      data_fd_ = -1;
    }
    return 0;
  }
  data_.insert(data_.end(), into, into + n);
  return static_cast<std::size_t>(n);
}

// `count` is a total for data(), not a number of new bytes: if that many are already there it
// returns true without reading. The last read may overshoot by up to chunk - 1 bytes, so a count
// of 100 with chunks of 64 can end at 128.
bool paced_parent::read_until(std::size_t count, std::size_t chunk, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> scratch(chunk);
  while (data_.size() < count && data_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    read_data(scratch.data(), chunk, std::min(left, std::chrono::milliseconds(500)));
  }
  return data_.size() >= count;
}

void paced_parent::close_input() {
  if (input_ >= 0) ::close(input_);
  // The -1 makes a second call harmless, the destructor's included, and makes command() refuse
  // from here on.
  input_ = -1;
}

// A timeout leaves the child unreaped, so the call can be repeated; once the status is known,
// later calls return the same one. With keep_reading false, a child blocked on a full descriptor 4
// cannot get on, and that may be what a test wants to see.
std::optional<int> paced_parent::wait(std::chrono::milliseconds timeout, bool keep_reading) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> scratch(1 << 16);
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
      status_ = exit_code_of(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (keep_reading && data_fd_ >= 0) {
      read_data(scratch.data(), scratch.size(), 20ms);
    } else {
      poll(nullptr, 0, 20);
    }
  }
  while (data_fd_ >= 0) read_data(scratch.data(), scratch.size(), 1000ms);
  // Descriptor 4 has been read to its end here, so data() holds what the child wrote before it
  // ended, even with keep_reading false.
  return status_;
}

std::chrono::milliseconds ending_bound(std::chrono::milliseconds teardown) {
  // Only the teardown is stretched; the grace is added as it is.
  return exit_grace + test::scaled(teardown);
}

bool still_running_after(pid_t pid, std::chrono::milliseconds period) {
  // A pidfd becomes readable when the process ends, even while it is an unreaped zombie, which a
  // check with kill(pid, 0) would still take for alive. A poll that times out, returning 0, is the
  // one result that means running.
  const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return false;
  pollfd waiter{handle, POLLIN, 0};
  const int ready = poll(&waiter, 1, static_cast<int>(period.count()));
  ::close(handle);
  return ready == 0;
}

// Works in rounds: read at least 65,536 more bytes, then parse the whole stream again. Parsing
// after each read would be far too slow at one byte per read. The result can exceed `count`, and
// the 60 s are checked between rounds only.
std::size_t read_buffers(paced_parent& parent, std::size_t count, std::size_t chunk) {
  std::size_t rest = 0, have = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (have < count && std::chrono::steady_clock::now() < deadline) {
    const std::size_t before = parent.data().size();
    // The first frame can take a while: the camera makes its loop at stream start.
    parent.read_until(before + std::max<std::size_t>(chunk, 1 << 16), chunk, 20s);
    if (parent.data().size() == before) break;  // closed or silent
    std::string fault;
    bool last_open = false;
    have = buffers_of(strict_messages(parent.data(), true, &rest, &fault), &last_open).size();
    // Any cut message at the end costs one buffer, even if it belongs to a buffer not yet listed:
    // two ended buffers and a piece of a third count as 1. The figure may be low, never high.
    if ((rest != 0 || last_open) && have > 0) --have;  // the last one may still be growing
  }
  return have;
}

std::size_t buffers_read(const paced_parent& parent) {
  bool last_open = false;
  const auto buffers = buffers_of(test::split_messages(parent.data(), nullptr), &last_open);
  return buffers.size() - (last_open && !buffers.empty() ? 1 : 0);
}

std::vector<std::uint8_t> paced_parent::events() const {
  if (drain_ == nullptr) return {};
  // The copy is made under the lock because the reader's insert can move the vector's storage.
  std::lock_guard hold(drain_->lock);
  return drain_->bytes;
}

// `fault` must point to an empty string: the loop stops at the first fault and keeps its text, and
// a string already filled would skip the checks. The messages are returned either way.
std::vector<test::wire_message> strict_messages(const std::vector<std::uint8_t>& bytes, bool data,
                                                std::size_t* rest, std::string* fault) {
  auto messages = test::split_messages(bytes, rest);
  for (std::size_t i = 0; i < messages.size() && fault->empty(); ++i) {
    const auto& h = messages[i].header;
    const bool is_data = h.type == READER_INPUT_DATA;
    const bool is_event = h.type == READER_INPUT_EOS || h.type == READER_INPUT_ERROR || h.type == READER_INPUT_FATAL;
    if (h.reserved != 0 || (data ? !is_data : !is_event)) {
      *fault = "message " + std::to_string(i) + ": type " + std::to_string(h.type) + ", reserved " +
               std::to_string(h.reserved);
    } else if (!data && h.type != READER_INPUT_EOS &&
               (messages[i].payload.empty() || messages[i].payload.back() != 0)) {
      *fault = "message " + std::to_string(i) + ": text without its NUL";
    }
  }
  return messages;
}

std::vector<std::vector<std::uint8_t>> buffers_of(const std::vector<test::wire_message>& messages,
                                                  bool* last_open) {
  // A buffer of 150,000 bytes comes as payloads of 65,535, 65,535 and 18,930, the short one ending
  // it. One of exactly 131,070 bytes stays open after its two full messages until a shorter one
  // follows, which may be empty.
  std::vector<std::vector<std::uint8_t>> buffers;
  bool open = false;
  for (const auto& m : messages) {
    if (m.header.type != READER_INPUT_DATA) continue;
    if (!open) buffers.emplace_back();
    buffers.back().insert(buffers.back().end(), m.payload.begin(), m.payload.end());
    open = !ends_buffer(m.payload.size());
  }
  if (last_open != nullptr) *last_open = open;
  return buffers;
}

namespace {

// The number `field` captures on each successful dequeue of the trace, in order.
std::vector<std::uint64_t> dequeued_numbers(const std::string& trace_path, const std::regex& field) {
  std::vector<std::uint64_t> numbers;
  std::istringstream lines(test::read_file(trace_path));
  std::string line;
  std::smatch match;
  // Requiring " = 0" at the end of the line leaves out failed dequeues and a line the camera is
  // still writing.
  while (std::getline(lines, line))
    if (line.find("VIDIOC_DQBUF ") != std::string::npos && line.ends_with(" = 0") && std::regex_search(line, match, field))
      numbers.push_back(std::stoull(match[1]));
  return numbers;
}

}  // namespace

std::vector<std::uint64_t> dequeued_sequences(const std::string& trace_path) {
  // The spaces on both sides make the field match as a whole word, not as the tail of a longer
  // name.
  static const std::regex sequence(R"( seq=(\d+) )");
  return dequeued_numbers(trace_path, sequence);
}

std::vector<std::uint32_t> dequeued_loop_indices(const std::string& trace_path) {
  static const std::regex loop(R"( loop=(\d+) )");
  const auto numbers = dequeued_numbers(trace_path, loop);
  return {numbers.begin(), numbers.end()};
}

// The file is read from its start at each look, so a line written before the call also counts; to
// wait for something new, the pattern must tell it from what is already there.
bool wait_for_trace(const std::string& trace_path, const std::regex& line, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::istringstream lines(test::read_file(trace_path));
    std::string one;
    while (std::getline(lines, one))
      if (std::regex_search(one, line)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 20);
  }
}

std::map<std::uint32_t, std::vector<std::uint8_t>> dumped_frames(const std::string& dir) {
  std::map<std::uint32_t, std::vector<std::uint8_t>> frames;
  // A name ending in "-00012.h264" gives index 12. Other files in the directory, such as the
  // trace, do not match and are passed over.
  static const std::regex name(R"(-(\d{5})\.[a-z0-9]+$)");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    std::smatch match;
    if (!std::regex_search(file, match, name)) continue;
    const std::string bytes = test::read_file(entry.path().string());
    frames[static_cast<std::uint32_t>(std::stoul(match[1]))] = {bytes.begin(), bytes.end()};
  }
  return frames;
}

namespace {

// Where each buffer is among the frames the camera handed out: the first such frame after
// the previous buffer's that holds the same bytes.
std::optional<std::vector<std::size_t>> camera_positions(const std::vector<std::vector<std::uint8_t>>& buffers,
                                                         const std::vector<std::uint32_t>& indices,
                                                         const std::map<std::uint32_t, std::vector<std::uint8_t>>& loop,
                                                         std::string* fault) {
  std::vector<std::size_t> positions;
  // Only moves forward, so positions strictly increase and no handed-out frame serves two buffers.
  // With loop indices 0, 1, 2, 0, 1 and buffers holding frames 1 and 0, the positions are 1 and 3.
  // Taking the earliest match leaves the most frames for later buffers, so a failure means no
  // ordering would fit. Each index compared must be in the dump, or at() throws.
  std::size_t next = 0;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    while (next < indices.size() && buffers[i] != loop.at(indices[next])) ++next;
    if (next == indices.size()) {
      *fault = "buffer " + std::to_string(i) + " is no frame the camera handed out after the one before";
      return std::nullopt;
    }
    positions.push_back(next++);
  }
  return positions;
}

// Whether an Annex-B access unit holds an IDR slice (before any other slice).
bool is_idr_picture(const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    // The low five bits of the byte after the start code are the NAL unit type: 0x65 gives 5, an
    // IDR slice, and 0x41 gives 1, a slice of another picture. Parameter sets, such as 0x67 with
    // type 7, decide nothing and the search goes on.
    const std::uint8_t type = bytes[i + 3] & 0x1f;
    if (type == 5) return true;
    if (type == 1) return false;
    i += 2;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> match_camera_frames(const std::vector<std::vector<std::uint8_t>>& buffers,
                                               const std::string& dir, std::size_t* skipped,
                                               std::string* fault) {
  const auto indices = dequeued_loop_indices(dir + "/trace");
  const auto positions = camera_positions(buffers, indices, dumped_frames(dir), fault);
  if (!positions) return std::nullopt;
  // `next` is the number of frames up to and including the last one matched. With ten frames
  // handed out and buffers at positions 0, 1 and 4, it is 5: two were skipped and five came after.
  // Without buffers, all ten count as after the last.
  const std::size_t next = positions->empty() ? 0 : positions->back() + 1;
  *skipped = next - positions->size();
  return indices.size() - next;
}

std::vector<bool> skippable_after_loss(const std::string& dir) {
  const auto sequences = dequeued_sequences(dir + "/trace");
  const auto indices = dequeued_loop_indices(dir + "/trace");
  const auto loop = dumped_frames(dir);
  std::vector<bool> skippable;
  bool waiting = true;  // for the first IDR picture
  for (std::size_t i = 0; i < sequences.size() && i < indices.size(); ++i) {
    // The gap is looked for before the IDR test, so an IDR picture that itself follows a loss is
    // not skippable. Sequences 0, 1, 2, 4, 5, 6 with IDR pictures at 0 and 6 give false, false,
    // false, true, true, false.
    if (i > 0 && sequences[i] != sequences[i - 1] + 1) waiting = true;
    const auto frame = loop.find(indices[i]);
    if (waiting && frame != loop.end() && is_idr_picture(frame->second)) waiting = false;
    skippable.push_back(waiting);
  }
  return skippable;
}

std::optional<frame_account> account_camera_frames(const std::vector<std::vector<std::uint8_t>>& buffers,
                                                   const std::string& dir, std::string* fault) {
  const auto indices = dequeued_loop_indices(dir + "/trace");
  const auto positions = camera_positions(buffers, indices, dumped_frames(dir), fault);
  if (!positions) return std::nullopt;
  // This reads the trace again, so the child should have ended first; otherwise the two readings
  // may differ in length.
  const auto skippable = skippable_after_loss(dir);
  frame_account account;
  std::size_t at = 0;  // into positions
  const std::size_t end = positions->empty() ? 0 : positions->back() + 1;
  // Walks the handed-out frames and the matched positions side by side. A frame with no buffer
  // falls under skipped before `end` and under after_last from there on, and is also counted as
  // unexplained unless a loss excuses it.
  for (std::size_t frame = 0; frame < indices.size(); ++frame) {
    if (at < positions->size() && (*positions)[at] == frame) {
      ++at;
      continue;
    }
    const bool explained = frame < skippable.size() && skippable[frame];
    if (frame < end) {
      ++account.skipped;
      account.skipped_unexplained += !explained;
    } else {
      ++account.after_last;
      account.after_last_unexplained += !explained;
    }
  }
  return account;
}

long status_kb(pid_t pid, const char* field) {
  std::istringstream lines(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The colon keeps a field from matching a longer name that starts the same way. In "VmRSS: 12345
  // kB" stol stops at the unit and gives 12345. A zombie has no Vm lines, so take the figure while
  // the child is alive.
  const std::string prefix = std::string(field) + ":";
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

std::string sha256(const std::vector<std::uint8_t>& bytes) {
  // GLib allocates the hex text; the returned string is a copy made before g_autofree releases it.
  g_autofree gchar* text = g_compute_checksum_for_data(G_CHECKSUM_SHA256, bytes.data(), bytes.size());
  return text;
}

// The signal's number is lost in the -1; wait_status() still has it.
int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace reliability
