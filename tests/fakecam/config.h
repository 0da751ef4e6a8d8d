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

struct FrameSize {
  uint32_t width = 0, height = 0;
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

enum CapBit : unsigned {
  cap_capture = 1,
  cap_streaming = 2,
  cap_timeperframe = 4,
  cap_keyframe = 8,  // the encoder's controls: FORCE_KEY_FRAME
  cap_bitrate = 16,  // and BITRATE
  cap_node_capture = 32,  // this node's own video capture: a camera's metadata node has none
};

struct Config {
  std::string device = "/dev/video0";
  unsigned minor = 0;  // N of videoN in the path, for the character-device number
  std::vector<PixelFormat> formats;
  bool pace_max = false;
  std::optional<uint64_t> stop_after;
  std::vector<Fault> faults;
  std::optional<uint32_t> grant_buffers;
  unsigned caps_removed = 0;  // CapBit set
  std::string trace_path;
  bool h264_large = false;
  bool mjpeg_webcam = false;
  uint32_t loop_length = 64;
  std::string dump_dir;
  std::string loop_cache_dir;
};

// Each returns nothing and sets *error on a malformed value.
std::optional<std::vector<PixelFormat>> parse_formats(std::string_view text, std::string* error);
std::optional<std::vector<Fault>> parse_faults(std::string_view text, std::string* error);
std::optional<unsigned> parse_caps_removed(std::string_view text, std::string* error);

std::vector<PixelFormat> default_formats();

// Reads every FAKE_V4L2_* variable; on a malformed one, *error names it.
Config load_config(std::string* error);

// Four-character codes the camera knows, and whether they are compressed.
bool known_fourcc(uint32_t fourcc);
bool compressed_fourcc(uint32_t fourcc);
std::string fourcc_text(uint32_t fourcc);
uint32_t fourcc_from_text(std::string_view text);

// Name of an errno value (EINVAL...), or its number as text.
std::string errno_name(int error);
int errno_from_name(std::string_view name);  // 0 when unknown

}  // namespace fakecam
