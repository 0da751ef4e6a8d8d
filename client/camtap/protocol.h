// SPDX-License-Identifier: MIT
// The bytes between camtap and its parent: message headers, command records and the
// rule that joins data messages into buffers. Plain C++17 with no GStreamer, so that
// camtap and every parent build from this one description of the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace camtap {

// The descriptors camtap writes to; commands come on standard input.
inline constexpr int events_fd = 3;  // end of stream, errors, warnings, fatal
inline constexpr int data_fd = 4;    // encoded buffers

enum reader_input_type : std::uint8_t {
  READER_INPUT_EOS = 5,
  READER_INPUT_DATA = 6,
  READER_INPUT_ERROR = 7,  // param2: 1 error, 0 warning
  READER_INPUT_FATAL = 12,
  // Descriptor 4, only with --stream-info: the stream's description (stream_info) as
  // text, before the first data message and again whenever it changes. Never between
  // the messages of one buffer.
  READER_INPUT_STREAM_INFO = 32,
  // Descriptor 4, only with --controls: the camera's controls (camera_control) as text,
  // before the first data message and again after each change. Never between the
  // messages of one buffer.
  READER_INPUT_CONTROLS = 34,
  // Descriptor 4, only with --frame-info: the facts of one buffer's frame (frame_info),
  // just before the first data message of every buffer. param1 and param2 are the
  // buffer's start and end times in ms, as on its data messages.
  READER_INPUT_FRAME_INFO = 33,
};

enum reader_command_code : std::uint8_t {
  READER_CMD_SET_STATE = 3,
  READER_CMD_FLOW_CONTROL = 13,
  READER_CMD_REQUEST_KEYFRAME = 14,  // value ignored
  READER_CMD_SET_BITRATE = 15,       // bits per second in the low 32 bits; 0 does nothing
  READER_CMD_KEYFRAME_MARKS = 16,    // 0 off, anything else on
  READER_CMD_SET_CONTROL = 17,       // control id in the high 32 bits, the value (signed) in the low 32
};

// Values of the set-state command; only its low 32 bits count.
enum class requested_state : std::uint32_t { paused = 1, playing = 3, ready = 4 };

// 20 bytes on the wire: type, reserved, payload_length, then the two 64-bit
// parameters at offsets 4 and 12 (no alignment padding), in machine byte order.
// `reserved` is 0, except on the data messages of a keyframe buffer while the parent
// has keyframe marks on (READER_CMD_KEYFRAME_MARKS), where it is 1.
struct reader_input_header {
  std::uint8_t type = 0;
  std::uint8_t reserved = 0;
  std::uint16_t payload_length = 0;
  std::uint64_t param1 = 0;
  std::uint64_t param2 = 0;
};

inline constexpr std::size_t header_size = 20;
inline constexpr std::size_t max_payload = 0xFFFF;
inline constexpr std::size_t command_size = 16;

std::array<std::uint8_t, header_size> pack_header(const reader_input_header& h);
reader_input_header unpack_header(const std::uint8_t* bytes);

// A buffer larger than one message comes as consecutive data messages: a message of
// exactly max_payload bytes is continued by the next, a shorter one (possibly empty)
// ends the buffer.
constexpr bool ends_buffer(std::size_t payload_length) { return payload_length < max_payload; }

// 16 bytes: the code at offset 5, the value at offset 8 in machine byte order, the
// rest ignored (written as zeros).
struct reader_command {
  std::uint8_t code;
  std::uint64_t value;
};
std::array<std::uint8_t, command_size> encode_command(const reader_command& command);
reader_command decode_command(const std::uint8_t* record);

// What a READER_INPUT_STREAM_INFO message says: `key=value` lines, each ended by a
// newline, then the payload's NUL. Keys: codec (h264, vp8, vp9, av1, theora), width,
// height, framerate (N/D; 0/1 when not fixed), profile and level (as GStreamer names
// them, e.g. constrained-baseline, 3.1) when known, encoder (the GStreamer factory that
// encodes, "camera" for the camera's own H.264), and bitrate (bits per second) and gop
// (frames) where camtap sets them. A parent ignores keys it does not know.
struct stream_info {
  std::string codec;
  int width = 0;
  int height = 0;
  int framerate_numerator = 0;
  int framerate_denominator = 1;
  std::string profile;  // H.264 only; empty when unknown
  std::string level;    // H.264 only; empty when unknown
  std::string encoder;  // empty when unknown
  std::uint64_t bitrate = 0;  // 0 when camtap does not set it
  int gop = 0;                // 0 when camtap does not set it
};
std::string format_stream_info(const stream_info& info);  // without the NUL
// None when the text names no codec or a number does not read as one.
std::optional<stream_info> parse_stream_info(std::string_view text);

// One control of the camera, as a READER_INPUT_CONTROLS message lists it: a block of
// `key=value` lines opened by `control=NAME` (the V4L2 name as v4l2-ctl writes it:
// lowercased, each run of other characters one '_'), then id (0x%08x), type (int,
// bool, menu, intmenu, button, int64, bitmask), minimum, maximum, step, default,
// value, one `menu=INDEX:NAME` line per menu item, and `flags=` (inactive,
// read-only, unread, comma-separated) when it has any. A parent ignores keys it does not
// know.
struct camera_control {
  std::string name;
  std::uint32_t id = 0;
  std::string type;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
  std::int64_t step = 0;
  std::int64_t default_value = 0;
  std::int64_t value = 0;
  std::vector<std::pair<std::int64_t, std::string>> menu;  // the items, by index
  bool inactive = false;
  bool read_only = false;
  // The camera does not report the value (PipeWire 0.3.65's V4L2 source reports none):
  // `value` is the one camtap last set, else the default.
  bool unread = false;
};
std::string format_controls(const std::vector<camera_control>& controls);  // without the NUL
// The control's flags, in that order, between `separator`s; empty for none.
std::string control_flags(const camera_control& c, std::string_view separator);
// None when a number does not read as one or a key comes before any `control=`.
std::optional<std::vector<camera_control>> parse_controls(std::string_view text);

// The V4L2 name of a control ("White Balance, Automatic") as v4l2-ctl writes it
// ("white_balance_automatic").
std::string control_name_of(std::string_view v4l2_name);

// The value of a set-control command, and what it asks for.
constexpr std::uint64_t set_control_value(std::uint32_t id, std::int32_t value) {
  return (std::uint64_t{id} << 32) | static_cast<std::uint32_t>(value);
}
constexpr std::uint32_t control_id_of(std::uint64_t value) { return static_cast<std::uint32_t>(value >> 32); }
constexpr std::int32_t control_value_of(std::uint64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}
// What a READER_INPUT_FRAME_INFO message says, little-endian, 48 bytes in version 1:
//
//   offset size field
//    0     1   version (1)
//    1     1   flags: bit 0 the buffer starts a keyframe, bit 1 a codec header (no
//              camera frame: sequence and times are 0)
//    2     6   zero
//    8     8   sequence: the camera's number of the frame, one more per frame it made
//   16     8   capture time, µs on CLOCK_MONOTONIC (the driver's stamp where it has one)
//   24     8   capture time, µs since the Unix epoch on CLOCK_REALTIME (signed)
//   32     4   frames lost since the previous buffer: skipped by the camera
//   36     4                                          corrupt, dropped by camtap
//   40     4                                          while the flow was stopped
//   44     4                                          by the encoder or rate element
//
// A later version only appends fields: a parent reads the ones it knows from any
// payload of at least 48 bytes whose version is 1 or more.
struct frame_info {
  bool keyframe = false;
  bool header = false;
  std::uint64_t sequence = 0;
  std::uint64_t capture_us = 0;
  std::int64_t wallclock_us = 0;
  std::uint32_t lost_camera = 0;
  std::uint32_t lost_corrupt = 0;
  std::uint32_t lost_flow = 0;
  std::uint32_t lost_encoder = 0;
};
inline constexpr std::size_t frame_info_size = 48;
std::array<std::uint8_t, frame_info_size> encode_frame_info(const frame_info& info);
// None when the payload is too short or its version is 0.
std::optional<frame_info> decode_frame_info(const std::uint8_t* payload, std::size_t size);

// Whether a flow-control value stops the flow: all 64 bits count.
constexpr bool flow_stops(std::uint64_t value) { return value == 0; }

// The bitrate a set-bitrate value asks for, in bits per second; 0 asks for nothing.
constexpr std::uint32_t bitrate_of(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Whether a keyframe-marks value turns the marks on: all 64 bits count.
constexpr bool marks_on(std::uint64_t value) { return value != 0; }

}  // namespace camtap
