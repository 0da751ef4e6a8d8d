// SPDX-License-Identifier: MIT
// The codecs camtap encodes, the encoders it may take for each, best first, and what
// camtap's preset means on each encoder's own properties. Written once here: camtap's
// capture, its live controls and camtap-record's --list all read these tables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace camtap {

enum class codec { h264, vp8, vp9, av1, theora };

// "h264", "vp8", "vp9", "av1", "theora": the names of --codec and of --stream-info.
const char* codec_name(codec c);
std::optional<codec> codec_named(std::string_view name);
// The codec as a text for people names it ("H.264", "VP8").
const char* codec_shown(codec c);
// The caps' media type of the codec's stream ("video/x-h264").
const char* media_type_of(codec c);

// One encoder camtap may take for a codec. Within a codec the rows are in the order
// --encoder auto tries them: an encoder that is present and takes a trial frame wins.
struct encoder_candidate {
  codec encodes;
  const char* factory;
  bool hardware = false;  // tried with a frame of its own before it is taken
};
std::span<const encoder_candidate> encoder_candidates();

// camtap's preset as one encoder's properties. The preset's intent is the same on every
// encoder: no B-frames, no look-ahead, one frame in and one frame out, a constant
// bitrate, a keyframe at most a GOP apart, and the profile (asked on the caps after the
// encoder, where every encoder negotiates it).
struct encoder_intent {
  const char* factory;
  // "name=value" pairs, separated by spaces, set as GStreamer parses them
  // (gst_util_set_object_arg), before the bitrate and the GOP; null where the
  // installation's preset file says it all (x264enc).
  const char* fixed;
  const char* bitrate_property;  // null: the bitrate cannot be set
  std::uint32_t bits_per_unit;   // 1000 for a property in kbit/s, 1 for one in bit/s
  std::uint64_t bitrate_most;    // in the property's unit; 0: the property's own range
  const char* gop_property;      // null: keyframe distance cannot be set
  bool keyframe_on_request = true;  // makes a keyframe when the stream asks for one
  // Where set, the bitrate and GOP "properties" are fields of this GstStructure property
  // (v4l2h264enc's V4L2 controls, by their names as GStreamer lower-cases them).
  const char* controls_property = nullptr;
};
std::span<const encoder_intent> encoder_intents();
// The row of `factory`; null for an encoder camtap knows nothing of.
const encoder_intent* intent_of(std::string_view factory);

// The preset's numbers, where an encoder has no preset file to keep them.
inline constexpr std::uint64_t preset_bitrate = 2048000;
inline constexpr int preset_gop = 30;

// A bitrate in an encoder's unit: rounded, at least 1, and within the row's most.
std::uint64_t bitrate_in_unit(const encoder_intent& intent, std::uint64_t bits_per_second);

// The candidates of `c` that GStreamer has, best first (a registry look-up; after
// gst_init).
std::vector<std::string> encoders_present(codec c);

// Why a hardware encoder cannot be used here (empty: it can): a hardware encoder's
// element is there wherever its plug-in is, whether or not the device and its driver are.
using hardware_check = std::function<std::string(const char* factory)>;
// A hardware candidate --encoder auto passed over, and why.
struct skipped_encoder {
  std::string factory;
  std::string reason;
};

// The encoder for `c` that --encoder `asked` names ("auto" or null: the best present);
// empty with `problem` set when there is none: the factory is missing, or encodes
// something else, and the text names the encoders there are for the codec. "auto" takes
// a hardware candidate only when `check` passes it; without a check it takes none. What
// it passes over is added to `skipped`.
std::string encoder_for(codec c, const char* asked, std::string* problem, const hardware_check& check = {},
                        std::vector<skipped_encoder>* skipped = nullptr);

}  // namespace camtap
