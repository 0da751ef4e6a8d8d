// SPDX-License-Identifier: MIT
// The only writers of descriptors 3 and 4, and every way the process ends. Descriptor
// 4's sender is link/sender.cpp, descriptor 3's queue link/events.cpp, the stop signals
// link/stop_signals.cpp, the ways out link/ending.cpp; link/writes.h is what they share.
//
// Threads. Descriptor 3 is written by a thread of its own, from a queue: the main loop
// (bus watch, commands, hang-up) and every other thread only queue, so however slowly
// the parent reads descriptor 3 they go on. Only where the system refused that thread
// does the thread that queues an event write the queue out (one at a time; one already
// writing takes the events queued meanwhile). Descriptor 4 is written by the forwarder
// thread of output/sink.h, which may wait on the parent for as long as it takes; the
// sink's streaming thread and the camera's feeder write it too, but only at once
// (send_data_at_once: a pipe with room for the whole buffer and no message being
// written), so they never wait on it. Each descriptor has a lock held across one whole
// message (across all the messages of one buffer on descriptor 4), and when 3 and 4 are
// the same open file they share one lock, so a message is never cut or interleaved with
// another. The stop-signal thread and the exit paths write neither: they wait, within
// a bound, for the message being written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "camtap/protocol.h"

using camtap::data_fd;    // encoded buffers
using camtap::events_fd;  // end of stream, errors, warnings, fatal

// An exit waits for a message being written to finish while the parent keeps taking
// its bytes: until exit_grace has passed since the last byte it took, and exit_bound in
// all. A fatal report waits for descriptor 3 up to fatal_patience after its last move.
inline constexpr std::chrono::milliseconds exit_grace{1000};
inline constexpr std::chrono::milliseconds exit_bound{30000};
inline constexpr std::chrono::milliseconds fatal_patience{10000};

// Copies a buffer that goes out to the parent, just before its first message is written.
using data_copy = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

// A buffer of any size, as consecutive data messages of at most 65,535 payload bytes,
// each carrying the buffer's times in ms, and `keyframe` (1 or 0) in the reserved byte;
// with `info`, its READER_INPUT_FRAME_INFO message first, under the same lock. A message shorter than 65,535 bytes (an empty
// one when the buffer fills its messages exactly) ends the buffer. Blocks for as long
// as the parent takes to read it; only the forwarder thread calls it. Sends nothing once the
// process is ending.
void send_data(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
               std::uint64_t end_ms, bool keyframe = false, const data_copy& copy = {},
               const camtap::frame_info* info = nullptr);
// The same, on the caller's thread only when it cannot wait: descriptor 4 is a pipe
// with room for the whole buffer now and no other message is being written. False,
// with nothing sent or copied, otherwise. True also when the process is ending and the
// buffer is dropped, as send_data drops it.
bool send_data_at_once(const std::uint8_t* bytes, std::size_t size, std::uint64_t start_ms,
                       std::uint64_t end_ms, bool keyframe, const data_copy& copy,
                       const camtap::frame_info* info = nullptr);
// A READER_INPUT_STREAM_INFO message with `text` and its NUL, on descriptor 4, between
// buffers; like send_data, only the forwarder calls it, and it blocks as long as the
// parent takes to read it.
void send_stream_info(const std::string& text);
// The same for a READER_INPUT_CONTROLS message (the camera's controls).
void send_controls(const std::string& text);
// Queued for descriptor 3; they never block.
void send_eos();
void send_error(const char* message, const char* debug, bool is_error);
// A warning on the console ("camtap: TEXT") and to the parent. From any thread.
void tell_warning(const std::string& text);
// A drop tally's report, when it has one, as such a warning.
void tell_drops(const std::optional<std::string>& text);

// Waits until every queued event is written. The main loop does not run during such a
// wait, so a hang-up on standard input is watched for here, and ends the process.
void flush_events();

// Waits on `changed` until `done` holds. The main loop does not run during such a wait,
// so a hang-up on standard input is watched for meanwhile, and ends the process.
void wait_watching_input(std::unique_lock<std::mutex>& hold, std::condition_variable& changed,
                         const std::function<bool()>& done);

// True once the parent has closed standard input (checked without reading it).
bool input_hung_up();

// SIGTERM and SIGINT end the process as a hang-up does (the message being written is
// finished), and then by the signal itself. They are blocked first thing, so every
// thread made later blocks them too; one thread of the sender's own takes them.
// catch_stop_signals starts that thread, and descriptor 3's writer, at start-up, so
// that no report waits on a thread the system may refuse by then. A refused writer
// leaves each event to be written by the thread that queues it; a refused signal
// thread leaves SIGTERM and SIGINT to end the process at once.
void block_stop_signals();
void catch_stop_signals();

// Reports a failed call as READER_INPUT_FATAL with the thread's errno, then exits 1.
// The fatal message is the last one on descriptor 3, and when 3 and 4 are one open file
// no data message starts after it; the exit waits for it to be written unless the parent hangs up first or stops
// reading descriptor 3 for fatal_patience.
[[noreturn]] void errno_exit(const char* name);
// The same for a failure that is no failed call: `text` is the message as it stands.
[[noreturn]] void fatal_exit(std::string text);

// Fatal reports of the set-up: an error-level log record, then the same text as a GLib
// error message, which ends the process (after the queued events are written). Each
// site passes its own fixed number.
[[noreturn]] void fatal_setup(const char* what, const char* call, int site);
[[noreturn]] void fatal_call(const char* call, int site);
// The GLib error message alone (no log record), for a failed allocation.
[[noreturn]] void fatal_alloc(const char* text);

// For an exit that is not one of these (an abort): writes the queued events, then
// lets no message start after the ones being written and writes out the console.
void end_link();

// Ends the process with `status` once no message is half written (see exit_grace). A
// fatal report already on its way makes the status 1.
[[noreturn]] void end_process(int status);
