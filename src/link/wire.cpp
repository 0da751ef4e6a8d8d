/*
 * Converts message headers to and from their wire bytes, GStreamer times to milliseconds, failures
 * to length-limited texts, and command records to a code and a value, which the last two functions
 * interpret. No state is kept between calls, so their order does not matter. Integers are copied
 * in machine byte order, so both ends of the link must share it.
 */
#include "link/wire.h"

#include <cstring>

std::array<std::uint8_t, header_size> pack_header(const reader_input_header& h) {
  std::array<std::uint8_t, header_size> bytes{};
  bytes[0] = h.type;
  bytes[1] = h.reserved;
  // Fields are copied one by one because alignment may pad the struct in memory; the wire has no
  // gaps.
  std::memcpy(&bytes[2], &h.payload_length, sizeof h.payload_length);
  std::memcpy(&bytes[4], &h.param1, sizeof h.param1);
  std::memcpy(&bytes[12], &h.param2, sizeof h.param2);
  return bytes;
}

// `bytes` must hold at least header_size bytes; no length is checked here.
reader_input_header unpack_header(const std::uint8_t* bytes) {
  reader_input_header h;
  h.type = bytes[0];
  h.reserved = bytes[1];
  std::memcpy(&h.payload_length, &bytes[2], sizeof h.payload_length);
  std::memcpy(&h.param1, &bytes[4], sizeof h.param1);
  std::memcpy(&h.param2, &bytes[12], sizeof h.param2);
  return h;
}

data_times data_times_of(GstClockTime timestamp, GstClockTime duration) {
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) return {0, 0};
  const std::uint64_t start = timestamp / GST_MSECOND;
  if (!GST_CLOCK_TIME_IS_VALID(duration)) return {start, 0};
  // 1,999,999 ns lasting 1,000,001 ns gives 1 and 1 + 1 = 2, though the exact end is 3 ms.
  return {start, start + duration / GST_MSECOND};
}

std::string error_text(std::string_view message, const char* debug, bool is_error) {
  std::string text(message);
  if (debug != nullptr) {
    const std::string_view detail(debug);
    // With "a.c:7: lost", an error appends "lost" and a warning ": lost".
    const std::size_t colon = detail.rfind(':');
    if (colon == std::string_view::npos) {
      text += is_error ? "\n\n" : " ";
      text += detail;
    } else if (is_error) {
      // Skip the ':' and the character after it (usually a blank or a newline); a
      // ':' at the very end leaves nothing to append.
      text += "\n\n";
      // substr throws when it starts past the end: for "a:", colon + 2 is 3 and the size 2.
      if (colon + 2 <= detail.size()) text += detail.substr(colon + 2);
    } else {
      text += " ";
      text += detail.substr(colon);
    }
  }
  if (text.size() > error_text_max) text.resize(error_text_max);
  return text;
}

std::string fatal_text(const char* name, int error_number) {
  std::string text = name;
  text += " error ";
  text += std::to_string(error_number);
  text += ", ";
  char scratch[256];
  // The GNU strerror_r is safe on any thread, like errno_exit itself.
  text += strerror_r(error_number, scratch, sizeof scratch);
  text += "\n";
  if (text.size() > fatal_text_max) text.resize(fatal_text_max);
  return text;
}

// Reads byte 5 and bytes 8 to 15, so `record` must hold a whole command_size record.
reader_command decode_command(const std::uint8_t* record) {
  reader_command command;
  command.code = record[5];
  std::memcpy(&command.value, &record[8], sizeof command.value);
  return command;
}

std::optional<GstState> requested_state_of(std::uint64_t value) {
  // The cast drops the high half: 0x100000003 still asks for PLAYING.
  switch (static_cast<std::uint32_t>(value)) {
    case 3:
      return GST_STATE_PLAYING;
    case 4:
      return GST_STATE_READY;
    case 1:
      return GST_STATE_PAUSED;
    default:
      return std::nullopt;
  }
}

// 0x100000000 does not stop the flow, though its low 32 bits are zero.
bool flow_stops(std::uint64_t value) { return value == 0; }
