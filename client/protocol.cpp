// SPDX-License-Identifier: MIT
#include "camtap/protocol.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace camtap {

// Fields are copied one by one because the struct in memory is padded: `param1` usually sits at
// offset 8 there but at 4 on the wire.
std::array<std::uint8_t, header_size> pack_header(const reader_input_header& h) {
  std::array<std::uint8_t, header_size> bytes{};
  bytes[0] = h.type;
  bytes[1] = h.reserved;
  std::memcpy(&bytes[2], &h.payload_length, sizeof h.payload_length);
  std::memcpy(&bytes[4], &h.param1, sizeof h.param1);
  std::memcpy(&bytes[12], &h.param2, sizeof h.param2);
  return bytes;
}

// Needs 20 readable bytes; the caller checks that. `memcpy` lets them start at any address, as
// they do in the middle of a receive buffer. The type is not checked here.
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
  // Starts zeroed, which supplies the bytes that neither the code nor the value covers.
  std::array<std::uint8_t, command_size> record{};
  record[5] = command.code;
  std::memcpy(&record[8], &command.value, sizeof command.value);
  return record;
}

// Needs 16 readable bytes and passes on any code, known or not.
reader_command decode_command(const std::uint8_t* record) {
  reader_command command;
  command.code = record[5];
  std::memcpy(&command.value, &record[8], sizeof command.value);
  return command;
}

// Codec, size and framerate are always written, the rest only when set; a parser's defaults then
// stand for the missing ones. Values are not escaped, so none may contain a newline.
std::string format_stream_info(const stream_info& info) {
  std::string text = "codec=" + info.codec + "\n";
  text += "width=" + std::to_string(info.width) + "\n";
  text += "height=" + std::to_string(info.height) + "\n";
  text += "framerate=" + std::to_string(info.framerate_numerator) + "/" +
          std::to_string(info.framerate_denominator) + "\n";
  if (!info.profile.empty()) text += "profile=" + info.profile + "\n";
  if (!info.level.empty()) text += "level=" + info.level + "\n";
  if (!info.encoder.empty()) text += "encoder=" + info.encoder + "\n";
  if (info.bitrate != 0) text += "bitrate=" + std::to_string(info.bitrate) + "\n";
  if (info.gop != 0) text += "gop=" + std::to_string(info.gop) + "\n";
  return text;
}

namespace {

// Shifting gives the same bytes on any machine: a 32-bit 0x01020304 is stored as 04 03 02 01. A
// negative value goes out in two's complement, so -1 in 64 bits is eight 0xFF bytes.
template <typename T>
void put_le(std::uint8_t* at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}

template <typename T>
T get_le(const std::uint8_t* at) {
  // Collected in 64 unsigned bits, because a byte shifted by up to 56 would overflow an `int`.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= std::uint64_t{at[i]} << (8 * i);
  return static_cast<T>(value);
}

constexpr std::uint8_t frame_info_version = 1;
constexpr std::uint8_t keyframe_flag = 1, header_flag = 2;

}  // namespace

std::array<std::uint8_t, frame_info_size> encode_frame_info(const frame_info& info) {
  std::array<std::uint8_t, frame_info_size> bytes{};
  bytes[0] = frame_info_version;
  // The flags are independent bits: keyframe and header together give 3.
  bytes[1] = static_cast<std::uint8_t>((info.keyframe ? keyframe_flag : 0) | (info.header ? header_flag : 0));
  put_le(&bytes[8], info.sequence);
  put_le(&bytes[16], info.capture_us);
  put_le(&bytes[24], info.wallclock_us);
  put_le(&bytes[32], info.lost_camera);
  put_le(&bytes[36], info.lost_corrupt);
  put_le(&bytes[40], info.lost_flow);
  put_le(&bytes[44], info.lost_encoder);
  return bytes;
}

// The size is tested first, so an empty payload is never read. Newer versions and longer payloads
// are accepted, and bytes after the 48th are ignored.
std::optional<frame_info> decode_frame_info(const std::uint8_t* payload, std::size_t size) {
  if (size < frame_info_size || payload[0] == 0) return std::nullopt;
  frame_info info;
  info.keyframe = (payload[1] & keyframe_flag) != 0;
  info.header = (payload[1] & header_flag) != 0;
  info.sequence = get_le<std::uint64_t>(&payload[8]);
  info.capture_us = get_le<std::uint64_t>(&payload[16]);
  info.wallclock_us = get_le<std::int64_t>(&payload[24]);
  info.lost_camera = get_le<std::uint32_t>(&payload[32]);
  info.lost_corrupt = get_le<std::uint32_t>(&payload[36]);
  info.lost_flow = get_le<std::uint32_t>(&payload[40]);
  info.lost_encoder = get_le<std::uint32_t>(&payload[44]);
  return info;
}

namespace {

// The whole text must be a number that fits the type: "12x", " 12" and "+12" all fail. `out` may
// have been written even on failure ("12x" leaves 12), so callers drop the entire result then.
template <typename Number>
bool read_number(std::string_view text, Number* out, int base = 10) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return error == std::errc() && end == text.data() + text.size();
}

bool read_int(std::string_view text, int* out) { return read_number(text, out); }

// The lines of a `key=value` text, each split at its first '='; lines without one are
// skipped. `take` returns false for a value that does not read.
template <typename Take>
bool for_each_pair(std::string_view text, Take take) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    // On a last line without a newline the position is `npos`, and `substr` then takes all that
    // remains.
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first '=' splits, so a value may contain more of them. The first value that does
    // not read stops the walk.
    if (!take(line.substr(0, equals), line.substr(equals + 1))) return false;
  }
  return true;
}

}  // namespace

// Unknown keys are accepted and passed over, and a repeated key keeps its last value.
std::optional<stream_info> parse_stream_info(std::string_view text) {
  stream_info info;
  const bool ok = for_each_pair(text, [&info](std::string_view key, std::string_view value) {
    if (key == "codec") {
      info.codec = value;
    } else if (key == "width") {
      return read_int(value, &info.width);
    } else if (key == "height") {
      return read_int(value, &info.height);
    } else if (key == "framerate") {
      const std::size_t slash = value.find('/');
      // Both halves are required: "30/1" gives 30 and 1, while "30" makes the whole text fail.
      return slash != std::string_view::npos && read_int(value.substr(0, slash), &info.framerate_numerator) &&
             read_int(value.substr(slash + 1), &info.framerate_denominator);
    } else if (key == "profile") {
      info.profile = value;
    } else if (key == "level") {
      info.level = value;
    } else if (key == "encoder") {
      info.encoder = value;
    } else if (key == "bitrate") {
      return read_number(value, &info.bitrate);
    } else if (key == "gop") {
      return read_number(value, &info.gop);
    }
    return true;
  });
  if (!ok || info.codec.empty()) return std::nullopt;
  return info;
}

// Each block must open with `control=`, because `parse_controls` attaches every later line to the
// control opened last.
std::string format_controls(const std::vector<camera_control>& controls) {
  std::string text;
  for (const camera_control& c : controls) {
    char id[16];
    // Ten characters and the NUL, so 16 bytes are enough. The id 0x980900 is written as
    // "0x00980900".
    std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(c.id));
    text += "control=" + c.name + "\nid=" + id + "\ntype=" + c.type + "\n";
    text += "minimum=" + std::to_string(c.minimum) + "\nmaximum=" + std::to_string(c.maximum) + "\n";
    text += "step=" + std::to_string(c.step) + "\ndefault=" + std::to_string(c.default_value) + "\n";
    text += "value=" + std::to_string(c.value) + "\n";
    for (const auto& [index, name] : c.menu) text += "menu=" + std::to_string(index) + ":" + name + "\n";
    if (const std::string flags = control_flags(c, ","); !flags.empty()) text += "flags=" + flags + "\n";
  }
  return text;
}

std::string control_flags(const camera_control& c, std::string_view separator) {
  std::string flags;
  // The separator goes in only when a flag is already there, so inactive and unread with "," give
  // "inactive,unread".
  for (const auto& [set, word] : {std::pair{c.inactive, "inactive"}, {c.read_only, "read-only"}, {c.unread, "unread"}})
    if (set) (flags.empty() ? flags : flags.append(separator)) += word;
  return flags;
}

std::optional<std::vector<camera_control>> parse_controls(std::string_view text) {
  std::vector<camera_control> controls;
  const bool ok = for_each_pair(text, [&controls](std::string_view key, std::string_view value) {
    if (key == "control") {
      controls.emplace_back().name = value;
      return true;
    }
    // Without an open control there is nothing to attach the key to, and `back` on an empty vector
    // would be undefined.
    if (controls.empty()) return false;
    camera_control& c = controls.back();
    // Pairs each numeric key with its field in the current control, so all five share one check.
    // The table is rebuilt for each line because that control changes.
    const std::pair<const char*, std::int64_t*> numbers[] = {
        {"minimum", &c.minimum}, {"maximum", &c.maximum}, {"step", &c.step},
        {"default", &c.default_value}, {"value", &c.value}};
    for (const auto& [name, slot] : numbers)
      if (key == name) return read_number(value, slot);
    // The prefix is required and cut off here, since `from_chars` in base 16 does not accept "0x".
    if (key == "id") return value.substr(0, 2) == "0x" && read_number(value.substr(2), &c.id, 16);
    if (key == "type") {
      c.type = value;
    } else if (key == "menu") {
      // Only the first colon separates, so "2:Auto: fast" gives index 2 and the name "Auto: fast".
      const std::size_t colon = value.find(':');
      std::int64_t index = 0;
      if (colon == std::string_view::npos || !read_number(value.substr(0, colon), &index)) return false;
      c.menu.emplace_back(index, std::string(value.substr(colon + 1)));
    } else if (key == "flags") {
      // Each word is searched for in the whole list, so order does not matter and unknown flags
      // are ignored.
      c.inactive = value.find("inactive") != std::string_view::npos;
      c.read_only = value.find("read-only") != std::string_view::npos;
      c.unread = value.find("unread") != std::string_view::npos;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return controls;
}

// A run of other characters is only remembered in `gap` and becomes one '_' when the next letter
// or digit arrives. Runs at either end thus leave nothing: " Gain (dB)" becomes "gain_db".
std::string control_name_of(std::string_view v4l2_name) {
  std::string name;
  bool gap = false;
  for (const char c : v4l2_name) {
    // The cast is needed because `isalnum` is undefined for a negative `char`, which a non-ASCII
    // byte can be.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace camtap
