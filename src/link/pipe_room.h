// SPDX-License-Identifier: MIT
// The room in a pipe that only this process writes to: whether a write would wait.
//
// A pipe holds its bytes in pages, not as a count of bytes. A write takes whole new
// pages for all it cannot add to the last page, and a page is freed only once it is
// read to the end; so a pipe with room for N more bytes may have no page free for them
// (writes of a page and a half and a byte take two pages each). The room is therefore
// counted in pages, from this process's own writes: the reader only ever frees pages,
// so a count taken once stays true, less what was written since, until the count says
// no. Only then is the pipe asked again (its size and its unread bytes: two system
// calls).
//
// Not thread-safe: the owner calls it under the lock of the pipe's writes.
#pragma once

#include <cstddef>
#include <deque>

class pipe_room {
 public:
  explicit pipe_room(int fd);

  // The pages writes of `bytes` take at most, written one by one.
  std::size_t pages_of(std::size_t bytes) const { return (bytes + page_ - 1) / page_; }
  // Whether `pages` more fit now, without waiting for the reader.
  bool has_pages(std::size_t pages);
  // Every write call on the pipe, with the bytes the kernel took.
  void wrote(std::size_t bytes);

  // How often the pipe was asked (for tests).
  unsigned long asked() const { return asked_; }

 private:
  bool ask();
  // The most pages the last `unread` bytes written can hold; the whole pipe where the
  // writes kept do not reach back that far.
  std::size_t pages_holding(std::size_t unread) const;

  int fd_;
  std::size_t page_;
  std::size_t slots_ = 0;  // the pipe's size in pages, when last asked
  std::size_t used_ = 0;   // at most this many pages hold unread bytes
  bool known_ = false;
  std::deque<std::size_t> writes_;  // the latest writes, newest last, spanning the pipe's size
  std::size_t kept_ = 0;            // their bytes
  unsigned long asked_ = 0;
};
