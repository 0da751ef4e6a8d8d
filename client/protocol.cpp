// SPDX-License-Identifier: MIT
#include "camtap/protocol.h"

#include <charconv>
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

std::string format_stream_info(const stream_info& info) {
  std::string text = "codec=" + info.codec + "\n";
  text += "width=" + std::to_string(info.width) + "\n";
  text += "height=" + std::to_string(info.height) + "\n";
  text += "framerate=" + std::to_string(info.framerate_numerator) + "/" +
          std::to_string(info.framerate_denominator) + "\n";
  if (!info.profile.empty()) text += "profile=" + info.profile + "\n";
  if (!info.level.empty()) text += "level=" + info.level + "\n";
  return text;
}

namespace {

bool read_int(std::string_view text, int* out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<stream_info> parse_stream_info(std::string_view text) {
  stream_info info;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals), value = line.substr(equals + 1);
    bool ok = true;
    if (key == "codec") {
      info.codec = value;
    } else if (key == "width") {
      ok = read_int(value, &info.width);
    } else if (key == "height") {
      ok = read_int(value, &info.height);
    } else if (key == "framerate") {
      const std::size_t slash = value.find('/');
      ok = slash != std::string_view::npos && read_int(value.substr(0, slash), &info.framerate_numerator) &&
           read_int(value.substr(slash + 1), &info.framerate_denominator);
    } else if (key == "profile") {
      info.profile = value;
    } else if (key == "level") {
      info.level = value;
    }
    if (!ok) return std::nullopt;
  }
  if (info.codec.empty()) return std::nullopt;
  return info;
}

}  // namespace camtap
