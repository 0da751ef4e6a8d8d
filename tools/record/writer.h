// Writes the received stream into a file that players open: through a GStreamer muxer
// in this process, or byte for byte for a raw H.264 file.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recording.h"

namespace record {

class file_writer {
 public:
  // `fd` is the output, already opened for writing (and truncated): a raw H.264 file is
  // written through it, the muxers reopen the path.
  file_writer(container kind, stream_codec codec, std::string path, int fd, frame_rate rate);
  ~file_writer();
  file_writer(const file_writer&) = delete;
  file_writer& operator=(const file_writer&) = delete;

  // Builds and starts the muxing pipeline; false with `error()` set when it cannot.
  bool start();
  // One packet; a Theora header packet goes without a time.
  bool write(const std::vector<std::uint8_t>& bytes, std::optional<frame_clock::stamp> when);
  // Ends the stream and waits until the muxer has written its file out (an MP4 index
  // is written only then); false with `error()` set when something failed.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  bool check_bus();  // false when the pipeline reported an error

  container kind_;
  stream_codec codec_;
  std::string path_;
  int fd_;
  frame_rate rate_;
  std::string error_;
  GstElement* pipeline_ = nullptr;  // owned
  GstElement* source_ = nullptr;    // owned reference to the appsrc inside it
};

}  // namespace record
