// SPDX-License-Identifier: MIT
#include "link/sender.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <pthread.h>
#include <mutex>
#include <string>

#include "base/wire.h"
#include "base/diag.h"
#include "base/threads.h"
#include "link/pipe_room.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// When a write to descriptor 3 or 4 last moved: an exit waits for a message in flight
// as long as the parent keeps taking its bytes.
std::atomic<steady::rep> last_progress{0};

void note_progress() { last_progress = steady::now().time_since_epoch().count(); }

steady::time_point progress_time() { return steady::time_point(steady::duration(last_progress.load())); }

void count_write(int fd, std::size_t bytes);

// Writes every byte of the vector, resuming after partial writes, signals and a full
// non-blocking descriptor. Returns false when the descriptor is gone or failing; the
// caller then drops the rest of its message.
bool write_all(int fd, iovec* parts, int count) {
  while (count > 0) {
    const ssize_t written = writev(fd, parts, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd waiter{fd, POLLOUT, 0};
        if (poll(&waiter, 1, -1) < 0 && errno != EINTR) return false;
        if (waiter.revents & (POLLERR | POLLNVAL)) return false;
        continue;
      }
      return false;
    }
    note_progress();
    count_write(fd, static_cast<std::size_t>(written));
    std::size_t left = static_cast<std::size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

bool send_message(int fd, const reader_input_header& header, const void* payload) {
  auto head = pack_header(header);
  iovec parts[2] = {{head.data(), head.size()},
                    {const_cast<void*>(payload), header.payload_length}};
  return write_all(fd, parts, header.payload_length > 0 ? 2 : 1);
}

// --- The write locks --------------------------------------------------------------

std::timed_mutex data_write_lock;
std::timed_mutex events_write_lock;
std::once_flag locks_chosen;

bool same_open_file(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Descriptors 3 and 4 on one pipe or file share one lock: with two, an event could
// land between the header and the payload of a data message.
std::timed_mutex& events_lock() {
  static std::timed_mutex* chosen = &events_write_lock;
  std::call_once(locks_chosen, [] {
    if (same_open_file(events_fd, data_fd)) chosen = &data_write_lock;
  });
  return *chosen;
}

std::timed_mutex& data_lock() {
  (void)events_lock();  // the choice is made before the first write of either kind
  return data_write_lock;
}

// Descriptor 4's room, where it is a pipe that only camtap's messages fill: standard
// output's and standard error's lines do not pass through here. Guarded by the data
// lock, which every write to that pipe holds (descriptor 3's too, when it is the same).
pipe_room* data_room() {
  static pipe_room* const room = []() -> pipe_room* {
    struct stat st;
    if (fstat(data_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    if (same_open_file(STDOUT_FILENO, data_fd) || same_open_file(STDERR_FILENO, data_fd)) return nullptr;
    return new pipe_room(data_fd);  // never destroyed: streaming threads outlive exit's destructors
  }();
  return room;
}

void count_write(int fd, std::size_t bytes) {
  const bool data_pipe = fd == data_fd || (fd == events_fd && &events_lock() == &data_write_lock);
  if (pipe_room* room = data_pipe ? data_room() : nullptr) room->wrote(bytes);
}

// Set once the process is ending: no message starts after it.
std::atomic<bool> closing{false};
// Set before the fatal report is queued when 3 and 4 are one open file: no data message
// starts after it, so the report is the last message there.
std::atomic<bool> data_closed{false};

// --- Descriptor 3: a queue and its writer thread ----------------------------------

struct event {
  std::string bytes;  // header and payload
  bool fatal = false;
  bool may_drop = false;  // an error or warning: counts against the limit below
};

// Warnings can come in bursts; a parent that does not read descriptor 3 must not make
// them pile up without end. End of stream and the fatal report are always taken.
constexpr std::size_t queued_text_limit = 1 << 20;

// Never destroyed: the writer thread waits on it until the process is gone, and a
// condition variable must not be destroyed under a waiting thread.
struct event_queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<event> events;
  std::size_t queued_text = 0;
  bool writing = false;
  bool fatal_raised = false;  // no event is taken after the fatal report
  bool fatal_written = false;
  unsigned long dropped = 0;
};
event_queue& q = *new event_queue;
std::once_flag writer_started;
// No thread could be started for descriptor 3: whoever queues an event writes the
// queue out, so the error that memory pressure brings still reaches the parent.
std::atomic<bool> unthreaded{false};

// Writes the next event, with `hold` (the queue's lock) held on entry and on return.
void write_next(std::unique_lock<std::mutex>& hold) {
  event next = std::move(q.events.front());
  q.events.pop_front();
  q.writing = true;
  hold.unlock();
  {
    std::lock_guard write(events_lock());
    if (!closing) {
      iovec part{next.bytes.data(), next.bytes.size()};
      write_all(events_fd, &part, 1);
    }
  }
  hold.lock();
  q.writing = false;
  if (next.may_drop) q.queued_text -= next.bytes.size();
  if (next.fatal) q.fatal_written = true;
  q.changed.notify_all();
}

void write_events() {
  std::unique_lock hold(q.lock);
  for (;;) {
    q.changed.wait(hold, [] { return !q.events.empty(); });
    write_next(hold);
  }
}

void start_event_writer() {
  std::call_once(writer_started, [] {
    if (start_detached(write_events) != 0) unthreaded = true;
  });
}

std::string message_bytes(const reader_input_header& header, const void* payload) {
  const auto head = pack_header(header);
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes.append(static_cast<const char*>(payload), header.payload_length);
  return bytes;
}

std::string text_message(std::uint8_t type, std::uint64_t param2, const std::string& text) {
  reader_input_header header;
  header.type = type;
  header.payload_length = static_cast<std::uint16_t>(text.size() + 1);  // the NUL counts
  header.param2 = param2;
  return message_bytes(header, text.c_str());
}

void queue_event(event e) {
  start_event_writer();
  bool first_dropped = false;
  {
    std::unique_lock hold(q.lock);
    if (q.fatal_raised) return;
    if (e.may_drop && q.queued_text + e.bytes.size() > queued_text_limit) {
      first_dropped = q.dropped++ == 0;
    } else {
      if (e.may_drop) q.queued_text += e.bytes.size();
      if (e.fatal) q.fatal_raised = true;
      q.events.push_back(std::move(e));
      q.changed.notify_all();
      // One thread writes at a time; one already writing takes this event too.
      while (unthreaded && !q.writing && !q.events.empty()) write_next(hold);
    }
  }
  // Said outside the queue's lock: the console never holds up the link.
  if (first_dropped)
    console_err(gate::always, "camtap: the parent does not read descriptor 3; warnings and errors are dropped\n");
}

// --- Ending ---------------------------------------------------------------------------

// Takes `lock` once the message holding it is written, waiting while the parent keeps
// reading: the grace counts from the last byte it took, within an overall bound.
void wait_for_writer(std::timed_mutex& lock, steady::time_point since) {
  const auto bound = since + exit_bound;
  for (;;) {
    if (lock.try_lock_for(50ms)) return;
    const auto now = steady::now();
    if (now >= bound || now >= std::max(progress_time(), since) + exit_grace) return;
  }
}

// Lets the messages being written finish (see wait_for_writer), lets none start after
// them, and writes out the console. No destructors run: the streaming threads are still
// going.
void close_link() {
  closing = true;
  const auto since = steady::now();
  wait_for_writer(events_lock(), since);
  if (&events_lock() != &data_lock()) wait_for_writer(data_lock(), since);
  flush_console(exit_grace);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The one thread that takes SIGTERM and SIGINT; every other thread blocks them.
void end_on_stop_signals() {
  const sigset_t set = stop_signals();
  int number = 0;
  while (sigwait(&set, &number) != 0) {
  }
  close_link();
  // The process ends by the signal itself, as the parent expects of one.
  std::signal(number, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(number);
  _exit(128 + number);
}

}  // namespace

namespace {

// Calls `each(offset, chunk)` for the messages of a buffer of `size` bytes, in order.
template <typename F>
void for_each_message(std::size_t size, F each) {
  for (std::size_t offset = 0;;) {
    const std::size_t chunk = std::min(size - offset, max_payload);
    if (!each(offset, chunk) || ends_buffer(chunk)) return;
    offset += chunk;
  }
}

// The messages of one buffer, with the data lock held. A buffer too large for one
// message goes as consecutive messages with the same times, every one but the last
// full; a buffer that fills its last message exactly is closed by an empty one, so the
// parent always knows where a buffer ends.
void write_buffer(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms, std::uint64_t end_ms,
                  bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  if (closing || data_closed) return;
  // Only a buffer that goes out is copied, so the copy holds what the parent got.
  if (copy) copy(bytes, size);
  if (info != nullptr) {
    reader_input_header facts;
    facts.type = camtap::READER_INPUT_FRAME_INFO;
    facts.payload_length = camtap::frame_info_size;
    facts.param1 = start_ms;
    facts.param2 = end_ms;
    const auto payload = camtap::encode_frame_info(*info);
    if (!send_message(data_fd, facts, payload.data())) return;
  }
  reader_input_header header;
  header.type = READER_INPUT_DATA;
  header.reserved = keyframe ? 1 : 0;
  header.param1 = start_ms;
  header.param2 = end_ms;
  for_each_message(size, [&](std::size_t offset, std::size_t chunk) {
    header.payload_length = static_cast<std::uint16_t>(chunk);
    return send_message(data_fd, header, bytes + offset);
  });
}

}  // namespace

void send_data(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
               std::uint64_t end_ms, bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  // The lock keeps the messages of one buffer together.
  std::lock_guard hold(data_lock());
  write_buffer(bytes, size, start_ms, end_ms, keyframe, copy, info);
}

bool send_data_at_once(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
                       std::uint64_t end_ms, bool keyframe, const data_copy& copy, const camtap::frame_info* info) {
  std::unique_lock hold(data_lock(), std::try_to_lock);
  if (!hold.owns_lock()) return false;
  pipe_room* room = data_room();
  if (room == nullptr) return false;
  std::size_t pages = info != nullptr ? room->pages_of(header_size + camtap::frame_info_size) : 0;
  for_each_message(size, [&](std::size_t, std::size_t chunk) {
    pages += room->pages_of(header_size + chunk);
    return true;
  });
  if (!room->has_pages(pages)) return false;
  write_buffer(bytes, size, start_ms, end_ms, keyframe, copy, info);
  return true;
}

namespace {

// A text message on descriptor 4, between buffers.
void send_data_text(reader_input_type type, const std::string& text) {
  std::lock_guard hold(data_lock());
  if (closing || data_closed) return;
  reader_input_header header;
  header.type = type;
  header.payload_length = static_cast<std::uint16_t>(std::min(text.size() + 1, max_payload));
  send_message(data_fd, header, text.c_str());
}

}  // namespace

void send_stream_info(const std::string& text) { send_data_text(READER_INPUT_STREAM_INFO, text); }

void send_controls(const std::string& text) { send_data_text(READER_INPUT_CONTROLS, text); }

void send_eos() {
  reader_input_header header;
  header.type = READER_INPUT_EOS;
  queue_event({message_bytes(header, nullptr)});
}

void send_error(const char* message, const char* debug, bool is_error) {
  const std::string text = error_text(message != nullptr ? message : "", debug, is_error);
  queue_event({text_message(READER_INPUT_ERROR, is_error ? 1 : 0, text), false, true});
}

void tell_warning(const std::string& text) {
  console_err(gate::always, "camtap: %s\n", text.c_str());
  send_error(text.c_str(), nullptr, false);
}

void tell_drops(const std::optional<std::string>& text) {
  if (text) tell_warning(*text);
}

void flush_events() {
  std::unique_lock hold(q.lock);
  wait_watching_input(hold, q.changed, [] { return q.events.empty() && !q.writing; });
}

void wait_watching_input(std::unique_lock<std::mutex>& hold, std::condition_variable& changed,
                         const std::function<bool()>& done) {
  while (!changed.wait_for(hold, 100ms, done)) {
    if (input_hung_up()) {
      hold.unlock();
      end_process(0);
    }
  }
}

bool input_hung_up() {
  pollfd input{0, 0, 0};  // no events asked: only a hang-up or an error is reported
  return poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void catch_stop_signals() {
  start_event_writer();
  if (const int refused = start_detached(end_on_stop_signals); refused != 0) {
    // Without their thread the signals end the process at once, as by default: the
    // message being written may be cut, but nothing keeps camtap from ending.
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    console_err(gate::always, "camtap: no thread could be started for SIGTERM and SIGINT (%s): they end camtap at once\n",
                g_strerror(refused));
  }
}

void errno_exit(const char* name) {
  const int error_number = errno;  // before any other call can change it
  fatal_exit(fatal_text(name, error_number));
}

void fatal_exit(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  if (text.size() > fatal_text_max) text.resize(fatal_text_max);
  // On one pipe the report must be the last message; on two, data already on its way
  // still goes out while the report is written, as the parent cannot tell the order.
  if (&events_lock() == &data_lock()) data_closed = true;
  queue_event({text_message(READER_INPUT_FATAL, 1, text), true});
  // A parent that reads nothing more and never hangs up must not keep the process:
  // the report waits while descriptor 3 moves, or fatal_patience after it last moved.
  const auto queued = steady::now();
  std::unique_lock hold(q.lock);
  wait_watching_input(hold, q.changed, [&] {
    return q.fatal_written || steady::now() >= std::max(progress_time(), queued) + fatal_patience;
  });
  hold.unlock();
  close_link();
  _exit(1);
}

void fatal_setup(const char* what, const char* call, int site) {
  LOG_ERROR("Failed to set %s from %s at line %d\n", what, call, site);
  end_link();
  g_error("Failed to set %s from %s at line %d\n", what, call, site);
}

void fatal_call(const char* call, int site) {
  LOG_ERROR("Failed %s at line %d\n", call, site);
  end_link();
  g_error("Failed %s at line %d\n", call, site);
}

void fatal_alloc(const char* text) {
  end_link();
  g_error("%s", text);
}

void end_link() {
  flush_events();
  close_link();
}

void end_process(int status) {
  {
    std::lock_guard hold(q.lock);
    if (q.fatal_raised) status = 1;
  }
  close_link();
  _exit(status);
}
