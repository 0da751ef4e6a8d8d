// The only writers of descriptors 3 and 4. Each descriptor has one lock held across
// header and payload, and partial writes are completed, so a message is never cut or
// interleaved with another.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gst/gst.h>

#include "camtap/protocol.h"

using camtap::data_fd;    // encoded buffers
using camtap::events_fd;  // end of stream, errors, warnings, fatal

// A buffer of any size, as consecutive data messages of at most 65,535 payload bytes,
// each carrying the buffer's times. A message shorter than 65,535 bytes (an empty one
// when the buffer fills its messages exactly) ends the buffer.
void send_data(const std::uint8_t* bytes, std::size_t size, GstClockTime timestamp,
               GstClockTime duration);
void send_eos();
void send_error(const char* message, const char* debug, bool is_error);

// Reports a failed call as READER_INPUT_FATAL with the thread's errno, then exits 1.
[[noreturn]] void errno_exit(const char* name);

// Ends the process at once with `status`, once no message is half written.
[[noreturn]] void end_process(int status);
