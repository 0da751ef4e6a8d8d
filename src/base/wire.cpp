#include "base/wire.h"

#include <cstring>

data_times data_times_of(GstClockTime timestamp, GstClockTime duration) {
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) return {0, 0};
  const std::uint64_t start = timestamp / GST_MSECOND;
  if (!GST_CLOCK_TIME_IS_VALID(duration)) return {start, 0};
  return {start, start + duration / GST_MSECOND};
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
  return std::nullopt;
}
