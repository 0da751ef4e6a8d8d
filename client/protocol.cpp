#include "camtap/protocol.h"

#include <cstring>

namespace camtap {

std::array<std::uint8_t, header_size> pack_header(const reader_input_header& h) {
  std::array<std::uint8_t, header_size> bytes{};
  bytes[0] = h.type;
  bytes[1] = h.reserved;
  std::memcpy(&bytes[2], &h.payload_length, sizeof h.payload_length);
  std::memcpy(&bytes[4], &h.param1, sizeof h.param1);
  std::memcpy(&bytes[12], &h.param2, sizeof h.param2);
  return bytes;
}

reader_input_header unpack_header(const std::uint8_t* bytes) {
  reader_input_header h;
  h.type = bytes[0];
  h.reserved = bytes[1];
  std::memcpy(&h.payload_length, &bytes[2], sizeof h.payload_length);
  std::memcpy(&h.param1, &bytes[4], sizeof h.param1);
  std::memcpy(&h.param2, &bytes[12], sizeof h.param2);
  return h;
}

std::array<std::uint8_t, command_size> encode_command(const reader_command& command) {
  std::array<std::uint8_t, command_size> record{};
  record[5] = command.code;
  std::memcpy(&record[8], &command.value, sizeof command.value);
  return record;
}

reader_command decode_command(const std::uint8_t* record) {
  reader_command command;
  command.code = record[5];
  std::memcpy(&command.value, &record[8], sizeof command.value);
  return command;
}

}  // namespace camtap
