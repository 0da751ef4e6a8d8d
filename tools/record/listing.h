// SPDX-License-Identifier: MIT
// What the cameras offer and the road camtap takes with each, read with camtap's own
// probe and path table: for --list, and for the warnings given before a recording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camtap/camera.h"
#include "camtap/source_choice.h"
#include "recording.h"

namespace record {

enum class step_kind { discrete, continuous, stepwise };

// A frame rate entry of one format and size, as the driver lists it (intervals turned
// into rates): one rate, or a range from `slowest` to `fastest`.
struct rate_offer {
  step_kind kind = step_kind::discrete;
  frame_rate fastest;
  frame_rate slowest;
  frame_rate step_interval;  // stepwise: the interval's step, in seconds
};

// A frame size entry: one size with its rates, or a range of sizes.
struct size_offer {
  step_kind kind = step_kind::discrete;
  int width = 0, height = 0;  // a range's smallest
  int max_width = 0, max_height = 0, step_width = 0, step_height = 0;
  std::vector<rate_offer> rates;  // discrete sizes only
};

struct format_offer {
  std::uint32_t fourcc = 0;
  std::string description;
  std::vector<size_offer> sizes;
};

// What GStreamer on this machine gives camtap's roads.
struct machine {
  bool h264_encoder = false;  // encodebin finds an H.264 encoder for camtap's profile
  bool jpeg_decoder = false;
  bool h264_decoder = false;  // for a node that gives H.264 only
};
machine this_machine();  // after gst_init

struct request {
  int width = 352, height = 288;
  frame_rate rate;
  bool h264 = false;         // -e
  bool native_h264 = false;  // -a
};
request request_of(const options& o);

// camtap's road decision for one request: the road, and the source it takes where it
// reads a V4L2 camera (PipeWire's nodes are taken by their own probe, with no source).
struct road {
  camtap::source_choice choice;
  camtap::source_ask ask;
};

// One size and rate, and the road for -e, for -e -a and for Theora.
struct road_row {
  int width = 0, height = 0;
  frame_rate rate;
  bool asked = false;  // the size and rate of the command line
  road h264, native, theora;
};

struct camera {
  std::string device;
  std::string problem;  // why it cannot be read; empty when it can
  std::string card, driver;
  std::vector<format_offer> formats;
  std::vector<road_row> roads;  // every listed size and rate, and the asked one
  std::vector<camtap::camera_control> controls;  // a V4L2 camera's, with their values now
};

// Opens the device and reads everything --list shows.
camera describe_camera(const std::string& device, const request& asked, const machine& m);
// The cameras PipeWire serves (over `pipewire_fd` when it is not -1), as "pipewire:NAME":
// all of them for the device "pipewire:" or none given, else the one it names. Empty,
// with `problem` set, when PipeWire cannot be reached or has no such camera.
std::vector<camera> describe_pipewire_cameras(const std::string& device, int pipewire_fd, const request& asked,
                                              const machine& m, std::string* problem);
// Why "pipewire:TARGET" cannot be recorded from (no daemon, no such camera); empty when
// it can.
std::string pipewire_device_problem(const std::string& device, int pipewire_fd);
// A recording's size and rate where none is given: the camera's best offer up to
// 1280x720 at 30 frames a second (the largest size within it, then the highest rate),
// among what camtap takes for that request (`theora`: sizes the Theora roads keep);
// none when the camera offers nothing within it, or cannot be read.
inline constexpr int best_width = 1280, best_height = 720, best_rate = 30;
std::optional<camtap::source_caps> best_offer(const std::string& device, const request& q, bool theora,
                                              const machine& m);

// The road camtap takes for that request; none when the device cannot be read.
std::optional<road> road_for(const std::string& device, int pipewire_fd, const request& asked, const machine& m);
// Why the device cannot be recorded from (it cannot be opened, answers no V4L2 query,
// or captures no video), in the listing's words; empty when it can.
std::string device_problem(const std::string& device);
// The V4L2 device nodes, /dev/video0 first.
std::vector<std::string> video_devices();

std::string rate_text(frame_rate rate);  // "30", "30000/1001"
std::string road_text(const road& r);    // "MJPG 1280x720@30 -> H.264 (encodebin)"
std::string listing_text(const camera& c);
// What a recording on that road will not give as asked, one sentence each.
std::vector<std::string> road_warnings(const road& r, const request& asked);

}  // namespace record
