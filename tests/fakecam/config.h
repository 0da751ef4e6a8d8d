// SPDX-License-Identifier: MIT
// The emulated camera's settings, read from FAKE_V4L2_* environment variables.
// Parsing is pure so that the grammar is tested directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakecam {

struct Fraction {
  uint32_t num = 0, den = 1;
};

// Frame intervals of one frame size, as V4L2 enumerates them.
struct IntervalSet {
  enum class Kind { discrete, continuous, stepwise } kind = Kind::discrete;
  std::vector<Fraction> discrete;  // in the order given
  Fraction min, max, step;         // continuous and stepwise
};

// One listed size or, stepwise, every size from (width, height) to the maximum on
// the step's grid, all with the same intervals.
struct FrameSize {
  uint32_t width = 0, height = 0;
  bool stepwise = false;
  uint32_t max_width = 0, max_height = 0, step_width = 0, step_height = 0;
  IntervalSet intervals;
};

struct PixelFormat {
  uint32_t fourcc = 0;
  std::vector<FrameSize> sizes;
};

struct Fault {
  std::string call;  // "open", "mmap", "VIDIOC_S_FMT", ...
  int error = 0;
  int remaining = -1;  // failures still to inject; -1 = every time
  int skip = 0;        // calls that pass before the first failure (a fault mid-stream)
};

// Faults real cameras send in their frames (FAKE_V4L2_QUIRKS); counts are 1-based
// over the frames delivered since STREAMON, 0 when the quirk is off.
struct Quirks {
  bool no_dht = false;          // MJPG/JPEG without their Huffman tables
  bool no_params = false;       // H264 IDRs after the first one without their SPS and PPS
  uint32_t trailing = 0;        // garbage bytes after a JPEG's end marker
  uint32_t truncate = 0;        // every Nth frame cut to its first half
  uint32_t error = 0;           // every Nth buffer flagged ERROR, half its data
  uint32_t empty = 0;           // every Nth buffer with bytesused 0
  uint32_t slow = 1;            // frames at this many times the granted interval
  uint32_t tsjump = 0;          // every Nth stamp 1 s later, and all after it
  uint32_t tsback = 0;          // every Nth stamp 0.5 s before the one ahead of it
  uint32_t corrupt_first = 0;   // the first K frames are noise
  bool ignore_sparm = false;    // S_PARM reports the asked interval; frames keep the first
  uint32_t stall_after = 0;     // after this frame (when stall_ms > 0)...
  uint32_t stall_ms = 0;        // ...nothing for this long
  uint32_t unplug_after = 0;    // after this frame (when unplug_ms > 0) the device is gone...
  uint32_t unplug_ms = 0;       // ...for this long, then plugged back as a fresh device
  uint32_t unplug_times = 1;    // unplugs in all, each after the next STREAMON's frame
  std::string replug_path;      // where it comes back; empty: where it was
  // Another program's S_CTRL: the control of this v4l2-ctl name takes the value...
  std::string control_name;
  int32_t control_value = 0;
  uint32_t control_at = 0;     // ...at this frame (0: never)...
  uint32_t control_times = 1;  // ...and at each multiple of it after, this many times in all
};

enum CapBit : unsigned {
  cap_capture = 1,
  cap_streaming = 2,
  cap_timeperframe = 4,
  cap_keyframe = 8,  // the encoder's controls: FORCE_KEY_FRAME
  cap_bitrate = 16,  // and BITRATE
  cap_node_capture = 32,  // this node's own video capture: a camera's metadata node has none
};

// The most paths FAKE_V4L2_DEVICE may name.
inline constexpr size_t max_devices = 8;

struct Config {
  std::string device = "/dev/video0";
  size_t device_count = 1;  // paths FAKE_V4L2_DEVICE names; this is one of them
  unsigned minor = 0;  // N of videoN in the path, for the character-device number
  std::vector<PixelFormat> formats;
  bool pace_max = false;
  std::optional<uint64_t> stop_after;
  std::vector<Fault> faults;
  Quirks quirks;
  std::optional<uint32_t> grant_buffers;
  unsigned caps_removed = 0;  // CapBit set
  std::string trace_path;
  bool h264_large = false;
  bool mjpeg_webcam = false;
  bool webcam_controls = false;  // a webcam's user and camera controls
  uint32_t loop_length = 64;
  std::string dump_dir;
  std::string loop_cache_dir;
};

// Each returns nothing and sets *error on a malformed value.
std::optional<std::vector<PixelFormat>> parse_formats(std::string_view text, std::string* error);
std::optional<std::vector<Fault>> parse_faults(std::string_view text, std::string* error);
std::optional<unsigned> parse_caps_removed(std::string_view text, std::string* error);
std::optional<Quirks> parse_quirks(std::string_view text, std::string* error);
// The paths of FAKE_V4L2_DEVICE's value: one, or several separated by ','.
std::optional<std::vector<std::string>> parse_devices(std::string_view text, std::string* error);

std::vector<PixelFormat> default_formats();

// Reads every FAKE_V4L2_* variable for the device at `index` in FAKE_V4L2_DEVICE's
// list; on a malformed one, *error names it.
Config load_config(size_t index, std::string* error);

// Four-character codes the camera knows, and whether they are compressed.
bool known_fourcc(uint32_t fourcc);
bool compressed_fourcc(uint32_t fourcc);
bool jpeg_fourcc(uint32_t fourcc);  // MJPG, or JPEG as some drivers call it
std::string fourcc_text(uint32_t fourcc);
uint32_t fourcc_from_text(std::string_view text);

// Name of an errno value (EINVAL...), or its number as text.
std::string errno_name(int error);
int errno_from_name(std::string_view name);  // 0 when unknown

}  // namespace fakecam
