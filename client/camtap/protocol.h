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
};

enum reader_command_code : std::uint8_t {
  READER_CMD_SET_STATE = 3,
  READER_CMD_FLOW_CONTROL = 13,
  READER_CMD_REQUEST_KEYFRAME = 14,  // value ignored
  READER_CMD_SET_BITRATE = 15,       // bits per second in the low 32 bits; 0 does nothing
  READER_CMD_KEYFRAME_MARKS = 16,    // 0 off, anything else on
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
// newline, then the payload's NUL. Keys: codec (h264, theora), width, height,
// framerate (N/D; 0/1 when not fixed), and for H.264 profile and level (as GStreamer
// names them, e.g. constrained-baseline, 3.1) when known. A parent ignores keys it
// does not know.
struct stream_info {
  std::string codec;
  int width = 0;
  int height = 0;
  int framerate_numerator = 0;
  int framerate_denominator = 1;
  std::string profile;  // H.264 only; empty when unknown
  std::string level;    // H.264 only; empty when unknown
};
std::string format_stream_info(const stream_info& info);  // without the NUL
// None when the text names no codec or a number does not read as one.
std::optional<stream_info> parse_stream_info(std::string_view text);

// Whether a flow-control value stops the flow: all 64 bits count.
constexpr bool flow_stops(std::uint64_t value) { return value == 0; }

// The bitrate a set-bitrate value asks for, in bits per second; 0 asks for nothing.
constexpr std::uint32_t bitrate_of(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// Whether a keyframe-marks value turns the marks on: all 64 bits count.
constexpr bool marks_on(std::uint64_t value) { return value != 0; }

}  // namespace camtap
