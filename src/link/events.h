// SPDX-License-Identifier: MIT
// Descriptor 3's queue, for the link's own files: the events, the fatal report's place
// in it, and the message bytes they are made of.
//
// Threads. Any thread queues; descriptor 3's writer thread alone writes them, oldest
// first, unless the system refused it, and then the thread that queues an event writes
// the queue out (one at a time, under the events lock).
#pragma once

#include <cstdint>
#include <string>

#include "base/wire.h"
#include "link/writes.h"

namespace channel {

struct event {
  std::string bytes;  // header and payload
  bool fatal = false;
  bool may_drop = false;  // an error or warning: counts against the queue's limit
};

std::string message_bytes(const reader_input_header& header, const void* payload);
std::string text_message(std::uint8_t type, std::uint64_t param2, const std::string& text);

// Starts descriptor 3's writer, once; a refusal leaves each event to the thread that
// queues it.
void start_event_writer();
// Queues an event; nothing is taken after the fatal report.
void queue_event(event e);
// Whether the fatal report has been queued.
bool fatal_raised();
// Waits until the fatal report is written, or fatal_patience has passed since
// descriptor 3 last moved (counted from `queued` at the earliest); a hang-up meanwhile
// ends the process.
void wait_for_fatal_report(steady::time_point queued);

}  // namespace channel
