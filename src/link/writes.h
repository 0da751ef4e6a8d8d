// SPDX-License-Identifier: MIT
// What every writer of descriptors 3 and 4 shares: the whole-message write, the locks
// held across one message, descriptor 4's pipe room, when a write last moved, and the
// flags that let no message start once the process is ending. For the link's own files.
//
// Threads. Any thread that writes a message (the forwarder, a streaming thread sending
// at once, descriptor 3's writer or whoever queues an event where it could not be
// started) holds that descriptor's lock across the whole message; the exit paths take
// the same locks to wait for the message in flight.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/wire.h"

class pipe_room;

namespace channel {

using steady = std::chrono::steady_clock;

// When a write to descriptor 3 or 4 last moved: an exit waits for a message in flight
// as long as the parent keeps taking its bytes.
steady::time_point progress_time();

// Writes every byte of the vector, resuming after partial writes, signals and a full
// non-blocking descriptor. Returns false when the descriptor is gone or failing; the
// caller then drops the rest of its message.
bool write_all(int fd, iovec* parts, int count);
bool send_message(int fd, const reader_input_header& header, const void* payload);

// Descriptors 3 and 4 on one pipe or file share one lock: with two, an event could
// land between the header and the payload of a data message.
std::timed_mutex& events_lock();
std::timed_mutex& data_lock();

// Descriptor 4's room, where it is a pipe that only camtap's messages fill; null
// otherwise. Guarded by the data lock.
pipe_room* data_room();

// Once the process is ending no message starts; the exit paths close the link.
bool closing();
void close_all();
// Before the fatal report is queued when 3 and 4 are one open file: no data message
// starts after it, so the report is the last message there.
bool data_closed();
void close_data();

}  // namespace channel
