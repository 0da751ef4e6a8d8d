// SPDX-License-Identifier: MIT
// The ways out: every exit lets the message in flight finish first.
//
// Threads. Whichever thread ends the process (the main thread, a wait that sees the
// hang-up, a thread whose call failed, the stop-signal thread) writes nothing itself:
// a fatal report is queued for descriptor 3's writer and waited for, and the messages
// being written are waited for on their locks.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "base/diag.h"
#include "base/wire.h"
#include "link/ending.h"
#include "link/events.h"
#include "link/sender.h"

namespace channel {

namespace {

using namespace std::chrono_literals;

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

}  // namespace

void close_link() {
  close_all();
  const auto since = steady::now();
  wait_for_writer(events_lock(), since);
  if (&events_lock() != &data_lock()) wait_for_writer(data_lock(), since);
  flush_console(exit_grace);
}

}  // namespace channel

using namespace channel;

void errno_exit(const char* name) {
  const int error_number = errno;  // before any other call can change it
  fatal_exit(fatal_text(name, error_number));
}

void fatal_exit(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  if (text.size() > fatal_text_max) text.resize(fatal_text_max);
  // On one pipe the report must be the last message; on two, data already on its way
  // still goes out while the report is written, as the parent cannot tell the order.
  if (&events_lock() == &data_lock()) close_data();
  queue_event({text_message(READER_INPUT_FATAL, 1, text), true});
  // A parent that reads nothing more and never hangs up must not keep the process:
  // the report waits while descriptor 3 moves, or fatal_patience after it last moved.
  wait_for_fatal_report(steady::now());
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
  if (fatal_raised()) status = 1;
  close_link();
  _exit(status);
}
