#include "link/sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "link/wire.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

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

// Set once the process is ending: no message starts after it.
std::atomic<bool> closing{false};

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

void write_events() {
  std::unique_lock hold(q.lock);
  for (;;) {
    q.changed.wait(hold, [] { return !q.events.empty(); });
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
  std::call_once(writer_started, [] { std::thread(write_events).detach(); });
  std::lock_guard hold(q.lock);
  if (q.fatal_raised) return;
  if (e.may_drop) {
    if (q.queued_text + e.bytes.size() > queued_text_limit) {
      if (q.dropped++ == 0)
        std::fprintf(stderr, "camtap: the parent does not read descriptor 3; warnings and errors are dropped\n");
      return;
    }
    q.queued_text += e.bytes.size();
  }
  if (e.fatal) q.fatal_raised = true;
  q.events.push_back(std::move(e));
  q.changed.notify_all();
}

// --- Ending ---------------------------------------------------------------------------

// Lets the messages being written finish (for at most the grace), lets none start after
// them, and flushes the output file and the console. No destructors run: the streaming
// threads are still going.
void close_link() {
  closing = true;
  const auto deadline = steady::now() + std::chrono::milliseconds(exit_grace_ms);
  (void)events_lock().try_lock_until(deadline);
  if (&events_lock() != &data_lock()) (void)data_lock().try_lock_until(deadline);
  std::fflush(nullptr);
}

int stop_signal_pipe[2] = {-1, -1};

void on_stop_signal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  const int saved = errno;
  (void)!write(stop_signal_pipe[1], &byte, 1);
  errno = saved;
}

void end_on_stop_signals() {
  unsigned char number = 0;
  while (read(stop_signal_pipe[0], &number, 1) != 1) {
  }
  close_link();
  std::signal(number, SIG_DFL);
  std::raise(number);
  _exit(128 + number);
}

}  // namespace

void send_data(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
               std::uint64_t end_ms, bool keyframe) {
  reader_input_header header;
  header.type = READER_INPUT_DATA;
  header.reserved = keyframe ? 1 : 0;
  header.param1 = start_ms;
  header.param2 = end_ms;
  // A buffer too large for one message goes as consecutive messages with the same
  // times, every one but the last full; a buffer that fills its last message exactly
  // is closed by an empty one, so the parent always knows where a buffer ends. The
  // lock keeps the messages of one buffer together.
  std::lock_guard hold(data_lock());
  if (closing) return;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t chunk = std::min(size - offset, max_payload);
    header.payload_length = static_cast<std::uint16_t>(chunk);
    if (!send_message(data_fd, header, bytes + offset)) return;
    offset += chunk;
    if (ends_buffer(chunk)) return;
  }
}

void send_eos() {
  reader_input_header header;
  header.type = READER_INPUT_EOS;
  queue_event({message_bytes(header, nullptr)});
}

void send_error(const char* message, const char* debug, bool is_error) {
  const std::string text = error_text(message != nullptr ? message : "", debug, is_error);
  queue_event({text_message(READER_INPUT_ERROR, is_error ? 1 : 0, text), false, true});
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

void catch_stop_signals() {
  if (pipe2(stop_signal_pipe, O_CLOEXEC) != 0) return;
  std::thread(end_on_stop_signals).detach();
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT}) sigaction(number, &action, nullptr);
}

void errno_exit(const char* name) {
  const int error_number = errno;  // before any other call can change it
  queue_event({text_message(READER_INPUT_FATAL, 1, fatal_text(name, error_number)), true});
  std::unique_lock hold(q.lock);
  wait_watching_input(hold, q.changed, [] { return q.fatal_written; });
  hold.unlock();
  close_link();
  _exit(1);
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
