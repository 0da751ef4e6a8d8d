// SPDX-License-Identifier: MIT
#include "link/pipe_room.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

pipe_room::pipe_room(int fd) : fd_(fd), page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {}

bool pipe_room::has_pages(std::size_t pages) {
  if (known_ && used_ + pages <= slots_) return true;
  return ask() && used_ + pages <= slots_;
}

void pipe_room::wrote(std::size_t bytes) {
  if (bytes == 0) return;
  writes_.push_back(bytes);
  kept_ += bytes;
  if (asked_ == 0)
    (void)ask();  // the pipe's size bounds what is kept
  else
    used_ += pages_of(bytes);
  // Unread bytes never exceed the pipe's size: older writes have been read.
  const std::size_t span = std::max<std::size_t>(slots_, 1) * page_;
  while (kept_ - writes_.front() >= span) {
    kept_ -= writes_.front();
    writes_.pop_front();
  }
}

bool pipe_room::ask() {
  ++asked_;
  known_ = false;
  const int capacity = fcntl(fd_, F_GETPIPE_SZ);
  int unread = 0;
  if (capacity <= 0 || ioctl(fd_, FIONREAD, &unread) != 0 || unread < 0) return false;
  slots_ = static_cast<std::size_t>(capacity) / page_;
  used_ = pages_holding(static_cast<std::size_t>(unread));
  known_ = true;
  return true;
}

std::size_t pipe_room::pages_holding(std::size_t unread) const {
  // Each write's bytes lie in at most pages_of(its size) pages (its first part may share
  // the page before it), and the unread bytes are the end of the latest writes.
  std::size_t pages = 0, covered = 0;
  for (auto write = writes_.rbegin(); write != writes_.rend() && covered < unread; ++write) {
    covered += *write;
    pages += pages_of(*write);
  }
  return covered < unread ? slots_ : std::min(pages, slots_);
}
