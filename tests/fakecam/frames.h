// SPDX-License-Identifier: MIT
// The camera's frame loop: every frame of one format and size, made once before
// streaming so that delivering a frame is a single copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fakecam {

struct FrameLoop {
  uint32_t fourcc = 0, width = 0, height = 0;
  std::vector<uint8_t> bytes;    // all frames back to back, in a loop made here
  std::vector<size_t> offsets;   // frame i is frames()[offsets[i], offsets[i + 1])
  std::vector<bool> keyframes;
  // A loop read from a loop file keeps its frames in the file's mapping instead, so
  // reading it costs next to nothing until a frame is delivered.
  const uint8_t* mapped_frames = nullptr;
  void* mapping = nullptr;
  size_t mapping_length = 0;

  FrameLoop() = default;
  FrameLoop(const FrameLoop&) = delete;
  FrameLoop& operator=(const FrameLoop&) = delete;
  ~FrameLoop();

  size_t count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  const uint8_t* frames() const { return mapped_frames != nullptr ? mapped_frames : bytes.data(); }
  const uint8_t* data(size_t i) const { return frames() + offsets[i]; }
  size_t size(size_t i) const { return offsets[i + 1] - offsets[i]; }
  // The first keyframe from frame i on, round the loop (the loop starts on one).
  size_t next_keyframe(size_t i) const {
    for (size_t n = 0; n < count(); ++n)
      if (keyframes[(i + n) % count()]) return (i + n) % count();
    return i;
  }
};

// Pixel layout of an uncompressed format (0 for compressed ones).
uint32_t bytes_per_line(uint32_t fourcc, uint32_t width);
// Buffer size the driver asks for: the raw frame size, or room for any compressed frame.
uint32_t image_size(uint32_t fourcc, uint32_t width, uint32_t height);

// Makes a raw YUV or grey picture of this format `shift` levels brighter (darker
// below 0), as a camera's brightness control does; other formats stay as they are.
void shift_luma(uint32_t fourcc, uint32_t width, uint32_t height, uint8_t* frame, size_t size, int shift);

// H.264 groups open with an IDR (with SPS and PPS) this often.
inline constexpr uint32_t h264_group = 16;

// The loop for these settings, made on first use and kept for the next streams. With a
// cache directory, a loop another process made there is read instead of made again,
// and a loop made here is written there. `h264_large` and `mjpeg_webcam` choose the
// large variant of H264 and MJPG (see README). Fails (nothing, *error set) only when
// an encoder does.
std::shared_ptr<const FrameLoop> frame_loop(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t length,
                                            bool h264_large, bool mjpeg_webcam, const std::string& cache_dir,
                                            std::string* error);

// Writes every frame of the loop as DIR/FOURCC-WxH-NNNNN.{h264,jpg,raw}.
bool dump_loop(const FrameLoop& loop, const std::string& dir);

}  // namespace fakecam
