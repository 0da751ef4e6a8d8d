// SPDX-License-Identifier: MIT
// A queue with a writer thread of its own, for what a parent may leave unread
// (descriptor 3, standard output and error): whoever has an item queues it and goes
// on; the writer writes the items one at a time, oldest first, and may wait on the
// reader for as long as it takes.
//
// Threads. Any thread pushes, under `lock`; the writer thread alone writes, without
// the lock held. Where the system refused the writer thread (`unthreaded`), the owner
// decides: write_out lets the thread that queued an item write the queue itself, one
// thread at a time. Never destroy one: the writer waits on it until the process is
// gone, and a condition variable must not be destroyed under a waiting thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "base/threads.h"

template <typename Item>
class writer_queue {
 public:
  // `write` writes one item, without the lock; `written` follows it, under the lock,
  // before the waiters are woken.
  writer_queue(std::function<void(Item&)> write, std::function<void(Item&)> written)
      : write_(std::move(write)), written_(std::move(written)) {}
  writer_queue(const writer_queue&) = delete;
  writer_queue& operator=(const writer_queue&) = delete;

  // Starts the writer thread, once; a refusal sets `unthreaded`.
  void start() {
    std::call_once(started_, [this] {
      if (start_detached([this] { run(); }) != 0) unthreaded = true;
    });
  }

  // Under the lock: queues an item and wakes the writer.
  void push(Item item) {
    items.push_back(std::move(item));
    changed.notify_all();
  }

  // Under the lock, where there is no writer thread: writes the queue out, unless a
  // thread is writing already (it takes the items queued meanwhile too).
  void write_out(std::unique_lock<std::mutex>& hold) {
    while (unthreaded && !writing && !items.empty()) write_next(hold);
  }

  // Under the lock: nothing queued and nothing being written.
  bool idle() const { return items.empty() && !writing; }

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Item> items;
  bool writing = false;
  std::atomic<bool> unthreaded{false};

 private:
  // Writes the next item, with `hold` (the lock) held on entry and on return.
  void write_next(std::unique_lock<std::mutex>& hold) {
    Item next = std::move(items.front());
    items.pop_front();
    writing = true;
    hold.unlock();
    write_(next);
    hold.lock();
    writing = false;
    written_(next);
    changed.notify_all();
  }

  void run() {
    std::unique_lock hold(lock);
    for (;;) {
      changed.wait(hold, [this] { return !items.empty(); });
      write_next(hold);
    }
  }

  std::function<void(Item&)> write_;
  std::function<void(Item&)> written_;
  std::once_flag started_;
};
