// SPDX-License-Identifier: MIT
#include "base/wire.h"

#include <cstring>

// Turns GStreamer times, errors and states into the values and texts the parent link carries, and
// reads an H.264 stream's profile and level from its bytes. Nothing is remembered between calls:
// whoever sends passes the last start to not_before, which works on the result of data_times_of.
// Start and length are rounded down separately, so 1.9 ms lasting 1.9 ms gives 1 and 2, not 3.
data_times data_times_of(GstClockTime timestamp, GstClockTime duration) {
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) return {0, 0};
  const std::uint64_t start = timestamp / GST_MSECOND;
  if (!GST_CLOCK_TIME_IS_VALID(duration)) return {start, 0};
  return {start, start + duration / GST_MSECOND};
}

data_times not_before(data_times times, std::uint64_t last_start_ms) {
  if (times.start_ms >= last_start_ms) return times;
  // An end of 0 means unknown and stays so; subtracting the start from it would wrap round.
  if (times.end_ms == 0) return {last_start_ms, 0};
  // The length is kept: 5 to 38 after a last start of 40 becomes 40 to 73.
  return {last_start_ms, last_start_ms + (times.end_ms - times.start_ms)};
}

std::string error_text(std::string_view message, const char* debug, bool is_error) {
  std::string text(message);
  if (debug != nullptr) {
    const std::string_view detail(debug);
    const std::size_t colon = detail.rfind(':');
    if (colon == std::string_view::npos) {
      text += is_error ? "\n\n" : " ";
      text += detail;
    } else if (is_error) {
      // Skip the ':' and the character after it (usually a blank or a newline); a
      // ':' at the very end leaves nothing to append.
      text += "\n\n";
      // The test matters because substr throws past the end: "x:" has its colon at 1 and size 2,
      // so 3 is out of range.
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
  // strerror_r may return a string of its own and leave this unfilled, so the returned pointer is
  // what gets appended.
  char scratch[256];
  // The GNU strerror_r is safe on any thread, like errno_exit itself.
  text += strerror_r(error_number, scratch, sizeof scratch);
  text += "\n";
  if (text.size() > fatal_text_max) text.resize(fatal_text_max);
  return text;
}

std::optional<GstState> requested_state_of(std::uint64_t value) {
  using camtap::requested_state;
  switch (static_cast<requested_state>(static_cast<std::uint32_t>(value))) {
    case requested_state::playing:
      return GST_STATE_PLAYING;
    case requested_state::ready:
      return GST_STATE_READY;
    case requested_state::paused:
      return GST_STATE_PAUSED;
  }
  // The cast accepts numbers that name no state; they match no case and end here.
  return std::nullopt;
}

namespace {

// Some profiles share an idc and differ only by a constraint flag: 66 with 0x40 set is
// constrained-baseline. Null leaves the caller to print the number.
const char* profile_name(std::uint8_t idc, std::uint8_t constraints) {
  const bool set1 = (constraints & 0x40) != 0, set3 = (constraints & 0x10) != 0;
  switch (idc) {
    case 66:
      return set1 ? "constrained-baseline" : "baseline";
    case 77:
      return "main";
    case 88:
      return "extended";
    case 100:
      return "high";
    case 110:
      return set3 ? "high-10-intra" : "high-10";
    case 122:
      return set3 ? "high-4:2:2-intra" : "high-4:2:2";
    case 244:
      return set3 ? "high-4:4:4-intra" : "high-4:4:4";
    case 44:
      return "cavlc-4:4:4-intra";
    default:
      return nullptr;
  }
}

std::string level_name(std::uint8_t idc, std::uint8_t profile, std::uint8_t constraints) {
  // Level 1b: its own number in the high profiles, level 11 with constraint_set3 in the others.
  const bool set3 = (constraints & 0x10) != 0;
  // Otherwise the idc is ten times the level: 31 gives "3.1" and 40 gives "4".
  if (idc == 9 || (idc == 11 && set3 && (profile == 66 || profile == 77 || profile == 88))) return "1b";
  std::string name = std::to_string(idc / 10);
  if (idc % 10 != 0) name += "." + std::to_string(idc % 10);
  return name;
}

}  // namespace

// The loop bound keeps bytes[i + 6] inside the data, so a parameter set cut off before its level
// byte is not read. A four-byte start code matches on its last three bytes.
std::optional<h264_profile_level> h264_profile_level_of(const std::uint8_t* bytes, std::size_t size) {
  // After the start code: the NAL header, profile_idc, the constraint flags, level_idc.
  for (std::size_t i = 0; i + 6 < size; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const std::uint8_t type = bytes[i + 3] & 0x1f;
    // Types 1 and 5 are slices; stopping here spares a walk through the picture data.
    if (type == 1 || type == 5) return std::nullopt;
    if (type == 7) {
      const std::uint8_t profile = bytes[i + 4], constraints = bytes[i + 5], level = bytes[i + 6];
      const char* name = profile_name(profile, constraints);
      return h264_profile_level{name != nullptr ? name : std::to_string(profile),
                                level_name(level, profile, constraints)};
    }
    // With the loop's own step this passes the three start code bytes, where no other can begin.
    i += 2;
  }
  return std::nullopt;
}

std::string fallback_text(std::string_view what, std::string_view got, std::string_view asked,
                          std::string_view reason) {
  std::string text = "capture ";
  text += what;
  text += " ";
  text += got;
  text += " differs from the asked ";
  text += asked;
  if (!reason.empty()) {
    text += " (";
    text += reason;
    text += ")";
  }
  return text;
}
