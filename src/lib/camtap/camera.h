// SPDX-License-Identifier: MIT
// camtap's camera library: a camera as camtap sees it, for a program that shows or
// predicts what camtap does with it (camtap-record's --list and its checks before a
// recording). camtap itself takes its decisions with these same functions: the path
// table, the V4L2 enumeration, the test for a capture device, the probe walk, the H.264
// encoder check and the option table are each written once, here.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "camtap/protocol.h"

namespace camtap {

// --- The path table ----------------------------------------------------------------------

// What the probe and the options decide, before the road is chosen.
struct capture_plan {
  int useH264 = 1;  // H.264 when set, Theora when clear
  std::uint8_t capture_bin_mode = 0;
  std::uint8_t camera_h264 = 0;
  std::uint8_t camera_mjpeg = 0;
  std::uint8_t raw_rate_ok = 0;
  std::uint8_t mjpeg_rate_ok = 0;
  // What encodebin's encoder is set to beyond the preset (0: the preset's).
  std::uint64_t bitrate = 0;
  int gop = 0;
};

// The capture path, in the order the paths are tried.
enum class capture_path {
  capture_bin_h264,
  camera_h264,
  encodebin_raw_rate,
  encodebin_mjpeg_rate,
  encodebin_negotiated,
  theora_raw_rate,
  theora_mjpeg_rate,
  theora_negotiated,
};

// The one place that maps a plan to its path.
capture_path path_of(const capture_plan& p, bool have_dec_jpeg);

// What makes the encoded stream on a road: the one predicate for the kinds of road.
enum class road_kind {
  capture_element,  // the outside capture element, camera and encoder in one
  camera,           // the camera's own H.264, through "appsrc_webcam"
  encodebin,        // "v4l2src" into encodebin with the x264 preset
  theora,           // "v4l2src" into the Theora encoder
};
constexpr road_kind kind_of(capture_path path) {
  switch (path) {
    case capture_path::capture_bin_h264:
      return road_kind::capture_element;
    case capture_path::camera_h264:
      return road_kind::camera;
    case capture_path::encodebin_raw_rate:
    case capture_path::encodebin_mjpeg_rate:
    case capture_path::encodebin_negotiated:
      return road_kind::encodebin;
    case capture_path::theora_raw_rate:
    case capture_path::theora_mjpeg_rate:
    case capture_path::theora_negotiated:
      return road_kind::theora;
  }
  return road_kind::theora;
}

// The raw and JPEG caps take sizes in multiples of 16 only; any other size falls back
// to the fallback size there (the Theora roads).
bool size_fits_raw_caps(int width, int height);
inline constexpr int fallback_width = 352;
inline constexpr int fallback_height = 288;

// --- V4L2 ---------------------------------------------------------------------------------

// ioctl, repeated while a signal interrupts it.
int xioctl(int fd, unsigned long request, void* arg);

// The one V4L2 enumeration: `visit` gets each entry the driver lists for `request`
// (VIDIOC_ENUM_FMT, VIDIOC_ENUM_FRAMESIZES, VIDIOC_ENUM_FRAMEINTERVALS), index 0 up,
// starting from `query` with its index set, until the driver says there is no more or
// `visit` returns false.
template <typename Entry, typename Visit>
void enumerate(int fd, unsigned long request, const Entry& query, Visit visit) {
  for (std::uint32_t index = 0;; ++index) {
    Entry entry = query;
    entry.index = index;
    if (xioctl(fd, request, &entry) == -1) return;
    if (!visit(entry)) return;
  }
}

// Whether the node captures video: by the node's own capabilities where the driver
// gives them (a camera's metadata node answers for the whole device otherwise).
bool is_capture_device(const v4l2_capability& cap);

// Why a device cannot be probed.
enum class device_problem {
  none,
  cannot_open,      // open failed (errno tells why)
  not_v4l2,         // VIDIOC_QUERYCAP refused
  not_capture,      // no video capture on this node
};
// Queries an open descriptor; fills `cap` when it is a V4L2 device.
device_problem check_device(int fd, v4l2_capability* cap);

// A frame interval (seconds per frame) matches a rate (frames per second) when the
// cross products agree, both taken in 32-bit unsigned arithmetic.
bool interval_matches(std::uint32_t interval_numerator, std::uint32_t interval_denominator,
                      int frame_rate_numerator, int frame_rate_denominator);

// The interval walk of one format and size: true when the rate is offered. `show`
// prints every entry as camtap's probe listing does.
bool offers_rate(int fd, std::uint32_t pixel_format, int width, int height, int frame_rate_numerator,
                 int frame_rate_denominator, bool show = false);

// What the probe finds for one size and rate.
struct camera_flags {
  std::uint8_t camera_h264 = 0;
  std::uint8_t camera_mjpeg = 0;
  std::uint8_t raw_rate_ok = 0;
  std::uint8_t mjpeg_rate_ok = 0;
};

// The probe's findings in the plan that chooses the road.
inline void take_camera_flags(const camera_flags& flags, capture_plan* plan) {
  plan->camera_h264 = flags.camera_h264;
  plan->camera_mjpeg = flags.camera_mjpeg;
  plan->raw_rate_ok = flags.raw_rate_ok;
  plan->mjpeg_rate_ok = flags.mjpeg_rate_ok;
}

// The probe's format walk over the device open on `fd` for that size and rate, as
// camtap's start-up runs it; leaves the device's format alone. `show` prints camtap's
// probe listing (its --debug lines) on standard output.
camera_flags probe_camera(int fd, bool allow_native_h264, int width, int height, int frame_rate_numerator,
                          int frame_rate_denominator, bool show = false);

// Whether GStreamer's encodebin finds an H.264 encoder for camtap's profile on this
// machine that encodes a trial frame, as camtap decides it (after gst_init; the answer
// is kept).
bool h264_encoder_available();

// What camtap decodes a node's H.264 with, on the roads that need pictures where the
// node gives nothing else; and whether GStreamer has both (a registry look-up).
inline constexpr const char* h264_parser_factory = "h264parse";
inline constexpr const char* h264_decoder_factory = "avdec_h264";
bool h264_decoder_available();

// --- The camera's controls -----------------------------------------------------------------

// Every control the camera on `fd` offers that takes a number (no class heading, no
// disabled or compound control), in the driver's order, with its value now (0 for a
// write-only one); empty for a camera without controls.
std::vector<camera_control> query_controls(int fd);
// The control of that v4l2-ctl name or id in the list, or null.
const camera_control* control_named(const std::vector<camera_control>& controls, std::string_view name);
const camera_control* control_with_id(const std::vector<camera_control>& controls, std::uint32_t id);
// Why `value` is no value of `control`, in words naming it and its range
// ("brightness takes 0 to 255, not 300"); empty when it is one.
std::string control_value_problem(const camera_control& control, std::int64_t value);
// Sets a control (VIDIOC_S_CTRL): 0, or the errno of the refusal.
int set_control(int fd, std::uint32_t id, std::int32_t value);
// The controls as `v4l2-ctl -l` lists them, one line each (menus with their items).
std::string controls_listing(const std::vector<camera_control>& controls);
// The names, comma-separated, for a message that lists them.
std::string control_names(const std::vector<camera_control>& controls);
// --power-line's word (50, 60, auto) as power_line_frequency's menu index; none for
// another word.
std::optional<int> power_line_index(std::string_view word);
// A --control argument, NAME=VALUE (the value a whole number, or a menu item's name);
// none when it has no '=' or no name.
struct control_setting {
  std::string name;
  std::string value;
};
std::optional<control_setting> parse_control_setting(std::string_view text);
// The number a setting's value stands for on `control`: the number itself, or the index
// of the menu item of that name; none when it is neither.
std::optional<std::int64_t> control_setting_value(const camera_control& control, std::string_view value);

// --- The option table ---------------------------------------------------------------------

// What follows an option on the command line.
enum class option_value {
  none,    // a switch
  number,  // a whole number
  text,    // a word (a name, or a value with a unit)
  path,    // a file or device path
  texts,   // a word, repeatable: each one given is kept, in order
};

// One of camtap's options, as camtap reads it and as a parent passes it on.
struct option_spec {
  const char* name;        // the long name, without "--"
  char letter;             // the short letter, 0 for none
  option_value value;
  const char* description;
  const char* placeholder = nullptr;  // the value's name in --help, for an option that takes one

  bool takes_value() const { return value != option_value::none; }
};
std::span<const option_spec> camtap_options();

// The encoding options, checked alike by camtap and by a parent that passes them on:
// each check says why a value cannot be right, naming the option, and is empty when it
// can. Whether an encoder exists and encodes the codec is known only where the road is
// built.
inline constexpr std::uint64_t max_bitrate = 0xffffffff;  // what the set-bitrate command carries
inline constexpr std::uint64_t max_gop = 100000;           // frames: half an hour at 60 fps
// --bitrate: bits per second as a whole number, k for 1000, M for 1000000 ("800k", "2M").
std::string bitrate_problem(const std::string& text, std::uint64_t* bits);
// --gop: the most frames from one keyframe to the next.
std::string gop_problem(const std::string& text, std::uint64_t* frames);
// --codec, --encoder and --profile (null where not given) with -e (`h264_flag`), which
// is --codec h264; with neither, the codec is Theora.
std::string encoding_problem(bool h264_flag, const char* codec, const char* encoder, const char* profile);

// The largest width or height camtap takes: twice an 8K picture's side, and the largest
// power of two whose picture at 4 bytes a pixel (16384 x 16384 x 4 = 1 GiB) still fits a
// signed 32-bit byte count (V4L2's sizeimage is 32 bits).
inline constexpr int max_capture_side = 16384;

// Why a value of -w, -h, -N or -D (given by its letter) cannot be captured, naming the
// option; empty when it can, and for any other letter. Sizes a road falls back from (not
// a multiple of 16, one the camera lacks) can be captured.
std::string capture_value_problem(char letter, long long value);

}  // namespace camtap
