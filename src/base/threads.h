// SPDX-License-Identifier: MIT
// Starting a thread of camtap's own without an exception: the system may refuse one
// (no memory for its stack, no task left), and a std::system_error thrown on a thread
// that reports a failure, or through a GStreamer callback, would abort the process with
// nothing said to the parent. The caller decides what a refusal means.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

// Starts `thread` on `args` (as std::thread's constructor takes them); 0, or the errno
// of the refusal (EAGAIN, ENOMEM), with `thread` left as it was.
template <typename... Args>
int start_thread(std::thread& thread, Args&&... args) noexcept {
  try {
    thread = std::thread(std::forward<Args>(args)...);
    return 0;
  } catch (const std::system_error& refused) {
    return refused.code().value() != 0 ? refused.code().value() : EAGAIN;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// The same for a thread that runs until the process ends.
template <typename... Args>
int start_detached(Args&&... args) noexcept {
  std::thread thread;
  const int refused = start_thread(thread, std::forward<Args>(args)...);
  if (refused == 0) thread.detach();
  return refused;
}
