// SPDX-License-Identifier: MIT
#include "link/writes.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "link/pipe_room.h"
#include "link/sender.h"

namespace channel {

namespace {

// Steady-clock ticks of the last successful write, 0 before the first. The waits in ending.cpp and
// events.cpp take the later of this and their own start, so 0 cuts none short.
std::atomic<steady::rep> last_progress{0};

void note_progress() { last_progress = steady::now().time_since_epoch().count(); }

void count_write(int fd, std::size_t bytes);

std::timed_mutex data_write_lock;
std::timed_mutex events_write_lock;
std::once_flag locks_chosen;

// Device and inode together identify the file; a descriptor that fstat refuses counts as
// different.
bool same_open_file(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

namespace {
// Both flags only go from false to true. Writers test them while holding the write lock, so once
// an exit has set one and then taken that lock, no later message starts.
std::atomic<bool> ending{false};
std::atomic<bool> data_ended{false};
}  // namespace

bool closing() { return ending; }
void close_all() { ending = true; }
bool data_closed() { return data_ended; }
void close_data() { data_ended = true; }

steady::time_point progress_time() { return steady::time_point(steady::duration(last_progress.load())); }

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
    // A short write can end inside any part: with a 20-byte header and 100 payload bytes, 50
    // written uses up the header, leaves 30, and moves the payload part on to its last 70 bytes.
    // The caller's array is changed on the way.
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
  // An empty payload gets no second part, so its pointer may be null.
  iovec parts[2] = {{head.data(), head.size()},
                    {const_cast<void*>(payload), header.payload_length}};
  return write_all(fd, parts, header.payload_length > 0 ? 2 : 1);
}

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

pipe_room* data_room() {
  static pipe_room* const room = []() -> pipe_room* {
    struct stat st;
    if (fstat(data_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
    // Console output sharing this pipe would bypass count_write and make the page count too low,
    // so such a pipe gets no room.
    if (same_open_file(STDOUT_FILENO, data_fd) || same_open_file(STDERR_FILENO, data_fd)) return nullptr;
    return new pipe_room(data_fd);  // never destroyed: streaming threads outlive exit's destructors
  }();
  return room;
}

namespace {

void count_write(int fd, std::size_t bytes) {
  // Descriptor 3's bytes fill the same pipe when the lock is shared, and that lock also guards the
  // room.
  const bool data_pipe = fd == data_fd || (fd == events_fd && &events_lock() == &data_write_lock);
  if (pipe_room* room = data_pipe ? data_room() : nullptr) room->wrote(bytes);
}

}  // namespace

}  // namespace channel
