// SPDX-License-Identifier: MIT
// Writes the received stream into a file that players open: through a GStreamer muxer
// in this process, or byte for byte for a raw H.264 file. Every container is readable
// up to a cut: MP4 is written in fragments of a second, Matroska and Ogg as they come.
#pragma once

#include <gst/gst.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording.h"

namespace record {

class file_writer {
 public:
  // `fd` is the output, open for writing and empty; it stays the caller's. Streamable:
  // a pipe (Matroska only), written front to back without seeking.
  file_writer(container kind, stream_codec codec, int fd, frame_rate rate, bool streamable = false);
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  // The picture's size, as the stream's description gives it: VP8, VP9 and AV1 say it on
  // the caps (the muxers need it before the first frame). Before start().
  void set_picture_size(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // When the first frame was taken (µs since the epoch), before start(): the file's
  // creation time (MP4's and Matroska's own, and a date-time tag where the muxer takes
  // tags).
  void set_creation_time(std::int64_t wallclock_us) { creation_us_ = wallclock_us; }
  // Builds and starts the muxing pipeline; false with `error()` set when it cannot.
  bool start();
  // One packet; a Theora header packet goes without a time.
  bool write(const std::vector<std::uint8_t>& bytes, std::optional<frame_clock::stamp> when);
  // Ends the stream and waits until the muxer has written its file out; false with
  // `error()` set when something failed (after a failed write, at once: what was
  // written stays, an MP4 file cut back to its last whole fragment).
  bool finish();
  const std::string& error() const { return error_; }

 private:
  int width_ = 0, height_ = 0;
  bool check_bus();  // false when the pipeline reported an error
  bool push(const std::vector<std::uint8_t>& bytes, std::optional<frame_clock::stamp> when);

  container kind_;
  stream_codec codec_;
  int fd_;
  frame_rate rate_;
  bool streamable_;
  std::optional<std::int64_t> creation_us_;
  std::string error_;
  GstElement* pipeline_ = nullptr;  // owned
  GstElement* source_ = nullptr;    // owned reference to the appsrc inside it
  theora_granules granules_;
  // Held while a buffer is filled, and by the parser's streaming thread while it looks
  // at one: GLib's own locks, which hand buffers over and recycle their memory, are
  // invisible to ThreadSanitizer; this one it sees.
  std::mutex handoff_;
  static GstPadProbeReturn empty_the_repeats(GstPad* pad, GstPadProbeInfo* info, gpointer writer);
  static GstPadProbeReturn mark_fragments(GstPad* pad, GstPadProbeInfo* info, gpointer writer);
  void cut_back_to_whole_fragments();
  off_t start_;                    // where the output was when given; -1 for a pipe
  std::uint64_t whole_bytes_ = 0;  // a raw H.264 file's bytes up to its last whole access unit
  // Where an MP4 file's fragment in progress (or its closing index) starts, as the
  // sink's streaming thread last saw it; -1 before the first.
  std::atomic<off_t> whole_end_{-1};
};

}  // namespace record
