// The parent link's bytes: message headers, times, texts and command records.
// Pure functions only; the senders in sender.h do the writing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gst/gst.h>

enum reader_input_type : std::uint8_t {
  READER_INPUT_EOS = 5,
  READER_INPUT_DATA = 6,
  READER_INPUT_ERROR = 7,
  READER_INPUT_FATAL = 12,
};

enum reader_command_code : std::uint8_t {
  READER_CMD_SET_STATE = 3,
  READER_CMD_FLOW_CONTROL = 13,
};

// 20 bytes on the wire: type, reserved, payload_length, then the two 64-bit
// parameters at offsets 4 and 12 (no alignment padding), in machine byte order.
struct reader_input_header {
  std::uint8_t type = 0;
  std::uint8_t reserved = 0;
  std::uint16_t payload_length = 0;
  std::uint64_t param1 = 0;
  std::uint64_t param2 = 0;
};

inline constexpr std::size_t header_size = 20;
inline constexpr std::size_t max_payload = 0xFFFF;
inline constexpr std::size_t error_text_max = 5119;  // before the NUL
inline constexpr std::size_t fatal_text_max = 499;   // before the NUL
inline constexpr std::size_t command_size = 16;

std::array<std::uint8_t, header_size> pack_header(const reader_input_header& h);
reader_input_header unpack_header(const std::uint8_t* bytes);

// Start and end of a data message in milliseconds, each quotient rounded down on its
// own; 0 for an unknown value, and both 0 when the timestamp is unknown.
struct data_times {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};
data_times data_times_of(GstClockTime timestamp, GstClockTime duration);

// Text of a READER_INPUT_ERROR (without its NUL): the message, then for an error
// two newlines and the debug text past its last ':' and the character after it, for
// a warning a blank and the debug text from its last ':'. Cut to 5,119 bytes.
std::string error_text(std::string_view message, const char* debug, bool is_error);

// Text of a READER_INPUT_FATAL (without its NUL): "%s error %d, %s\n", cut to 499 bytes.
std::string fatal_text(const char* name, int error_number);

struct reader_command {
  std::uint8_t code;
  std::uint64_t value;
};
reader_command decode_command(const std::uint8_t* record);

// The state a set-state value asks for: only its low 32 bits count.
std::optional<GstState> requested_state_of(std::uint64_t value);
// Whether a flow-control value stops the flow: all 64 bits count.
bool flow_stops(std::uint64_t value);
