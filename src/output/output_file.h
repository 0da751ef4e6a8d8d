// SPDX-License-Identifier: MIT
// The output file (-o): a copy of every buffer the parent gets.
//
// Threads. The main thread makes it (open_output) and closes it (the forwarder's end);
// in between only the forwarder thread writes it, just before a buffer's first message
// (no buffer is sent at once while there is an output file). A FIFO without a reader is
// opened there, when the first buffer comes, and waits for its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/sink.h"

// Why a file camtap makes could not be opened. No open of one follows a symbolic link
// in its place: whoever can plant one in the folder would have camtap write over the
// link's target.
std::string open_refusal(const char* name, int error_number);

// Written unbuffered from the forwarder, just before the parent gets the same bytes (and
// only when it gets them), so the file holds what the parent got and no exit has
// anything to flush.
class forwarder::output_copy {
 public:
  // Never blocks: a FIFO without a reader is opened later, by the forwarder.
  explicit output_copy(const char* name);
  ~output_copy();
  output_copy(const output_copy&) = delete;
  output_copy& operator=(const output_copy&) = delete;

  const std::string& name() const { return name_; }
  // Whether there is a file to write (or one to open when the first buffer comes).
  bool made() const { return fd_ >= 0 || fifo_ >= 0; }

  void write(const std::uint8_t* bytes, std::size_t size);

 private:
  // A FIFO nobody reads yet. The FIFO found now is the one written: it is held by a
  // descriptor that opens nothing (O_PATH), and opened for writing through it, so a
  // name swapped in the meantime (for a link, say) is never looked up.
  void defer_fifo();
  // Waits for the FIFO's reader, on the forwarder thread.
  void open_fifo();
  void report_cannot_create(int error_number);
  void report_write_error(int error_number);

  std::string name_;
  int fd_ = -1;
  int fifo_ = -1;        // a FIFO to open when the first buffer comes
  bool failed_ = false;  // after a write error nothing more is written to it
};
