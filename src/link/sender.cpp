#include "link/sender.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "link/wire.h"

namespace {

std::timed_mutex events_lock;
std::timed_mutex data_lock;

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

// The caller holds events_lock.
void write_text(std::uint8_t type, std::uint64_t param2, const std::string& text) {
  reader_input_header header;
  header.type = type;
  header.payload_length = static_cast<std::uint16_t>(text.size() + 1);  // the NUL counts
  header.param2 = param2;
  send_message(events_fd, header, text.c_str());
}

// A message another thread is writing on descriptor 4 is finished first (unless the
// parent has stopped reading for a second), and none starts after it: the parent never
// gets half a message. The lock stays held until the end.
[[noreturn]] void exit_with_events_held(int status) {
  (void)data_lock.try_lock_for(std::chrono::seconds(1));
  // Flush the output file and the console, but run no destructors while the
  // streaming threads are still going.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void send_data(const std::uint8_t* bytes, std::size_t size, GstClockTime timestamp,
               GstClockTime duration) {
  const data_times times = data_times_of(timestamp, duration);
  reader_input_header header;
  header.type = READER_INPUT_DATA;
  header.param1 = times.start_ms;
  header.param2 = times.end_ms;
  // A buffer too large for one message goes as consecutive messages with the same
  // times, every one but the last full; a buffer that fills its last message exactly
  // is closed by an empty one, so the parent always knows where a buffer ends. The
  // lock keeps the messages of one buffer together.
  std::lock_guard hold(data_lock);
  std::size_t offset = 0;
  for (;;) {
    const std::size_t chunk = std::min(size - offset, max_payload);
    header.payload_length = static_cast<std::uint16_t>(chunk);
    if (!send_message(data_fd, header, bytes + offset)) return;
    offset += chunk;
    if (chunk < max_payload) return;
  }
}

void send_eos() {
  reader_input_header header;
  header.type = READER_INPUT_EOS;
  std::lock_guard hold(events_lock);
  send_message(events_fd, header, nullptr);
}

void send_error(const char* message, const char* debug, bool is_error) {
  const std::string text = error_text(message != nullptr ? message : "", debug, is_error);
  std::lock_guard hold(events_lock);
  write_text(READER_INPUT_ERROR, is_error ? 1 : 0, text);
}

void end_process(int status) {
  // Likewise on descriptor 3: the message being written is finished, none follows.
  (void)events_lock.try_lock_for(std::chrono::seconds(1));
  exit_with_events_held(status);
}

void errno_exit(const char* name) {
  const int error_number = errno;  // before any other call can change it
  const std::string text = fatal_text(name, error_number);
  // The lock taken for the fatal message is kept to the exit, so no other thread's
  // message follows it.
  events_lock.lock();
  write_text(READER_INPUT_FATAL, 1, text);
  exit_with_events_held(1);
}
