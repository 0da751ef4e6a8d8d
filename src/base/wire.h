// SPDX-License-Identifier: MIT
// The parent link's bytes on camtap's side. The wire itself (header, commands, the
// reassembly rule) is camtap/protocol.h, shared with the parents; what is here needs
// GStreamer or is camtap's own: times from GstClockTime, states as GstState, texts.
// Pure functions only; the senders in sender.h do the writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gst/gst.h>

#include "camtap/protocol.h"

// camtap's own code names the wire without the namespace that keeps it out of a
// parent's way.
using camtap::bitrate_of;
using camtap::command_size;
using camtap::decode_command;
using camtap::encode_command;
using camtap::ends_buffer;
using camtap::flow_stops;
using camtap::format_stream_info;
using camtap::stream_info;
using camtap::header_size;
using camtap::marks_on;
using camtap::max_payload;
using camtap::pack_header;
using camtap::reader_command;
using camtap::reader_command_code;
using camtap::reader_input_header;
using camtap::reader_input_type;
using camtap::unpack_header;
using enum camtap::reader_command_code;
using enum camtap::reader_input_type;

inline constexpr std::size_t error_text_max = 5119;  // before the NUL
inline constexpr std::size_t fatal_text_max = 499;   // before the NUL

// Start and end of a data message in milliseconds, each quotient rounded down on its
// own; 0 for an unknown value, and both 0 when the timestamp is unknown.
struct data_times {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
};
data_times data_times_of(GstClockTime timestamp, GstClockTime duration);
// A buffer without a time, or with one before the last buffer's start (a source whose
// clock went back), starts where the last one did, keeping its length: the parent's
// clock never goes back.
data_times not_before(data_times times, std::uint64_t last_start_ms);

// Text of a READER_INPUT_ERROR (without its NUL): the message, then for an error
// two newlines and the debug text past its last ':' and the character after it, for
// a warning a blank and the debug text from its last ':'. Cut to 5,119 bytes.
std::string error_text(std::string_view message, const char* debug, bool is_error);

// Text of a READER_INPUT_FATAL (without its NUL): "%s error %d, %s\n", cut to 499 bytes.
std::string fatal_text(const char* name, int error_number);

// The profile and level (as GStreamer names them) of the first sequence parameter set
// in an Annex-B access unit, up to its first slice; none when it holds no SPS.
struct h264_profile_level {
  std::string profile;
  std::string level;
};
std::optional<h264_profile_level> h264_profile_level_of(const std::uint8_t* bytes, std::size_t size);

// The console line and warning text of a capture that differs from what was asked:
// "capture size 352x288 differs from the asked 1920x1080 (REASON)"; no parentheses
// for an empty reason.
std::string fallback_text(std::string_view what, std::string_view got, std::string_view asked,
                          std::string_view reason);

// The state a set-state value asks for: only its low 32 bits count.
std::optional<GstState> requested_state_of(std::uint64_t value);
