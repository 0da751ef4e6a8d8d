// SPDX-License-Identifier: MIT
// The camera's whole list of formats, sizes and intervals as a value, and the one
// decision of what camtap takes from it: the road and the exact caps of the source,
// and how they differ from what was asked. Pure, apart from the reader of an open
// device, so that the decision is tested on the lists real cameras give.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camtap/camera.h"

namespace camtap {

// --- What the camera offers ---------------------------------------------------------------

// A fraction as V4L2 writes a frame interval: seconds per frame.
struct fraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};

enum class offer_type { discrete, continuous, stepwise };

// One entry of VIDIOC_ENUM_FRAMEINTERVALS: one interval (`min`), or every interval from
// `min` (the shortest, the highest rate) to `max`, on the grid of `step` when stepwise.
struct interval_offer {
  offer_type type = offer_type::discrete;
  fraction min, max, step;
};

// The intervals a driver gave for one size of a range of sizes.
struct intervals_at_size {
  int width = 0, height = 0;
  std::vector<interval_offer> intervals;
};

// One entry of VIDIOC_ENUM_FRAMESIZES: one size with its intervals, or a range of
// sizes (a continuous range is a stepwise one with steps of 1).
struct size_offer {
  offer_type type = offer_type::discrete;
  int width = 0, height = 0;  // a range's smallest
  int max_width = 0, max_height = 0, step_width = 0, step_height = 0;
  std::vector<interval_offer> intervals;            // a discrete size
  std::vector<intervals_at_size> range_intervals;  // a range: at the sizes it was asked at
};

// What camtap does with a format's pictures.
enum class format_kind {
  raw,    // converted by videoconvert
  mjpeg,  // MJPG, or JPEG as some drivers call it: needs a JPEG decoder
  h264,   // the camera's own H.264
  other,  // nothing camtap can take
};
format_kind kind_of_format(std::uint32_t fourcc);

struct format_offer {
  std::uint32_t fourcc = 0;
  std::vector<size_offer> sizes;
};

// Every format in the driver's order; a code may be listed twice, as some cameras do.
struct camera_offers {
  std::vector<format_offer> formats;
};

struct frame_size {
  int width = 0, height = 0;
};

// Reads the device open on `fd` with VIDIOC_ENUM_FMT, _FRAMESIZES and _FRAMEINTERVALS.
// A driver may give a range of sizes different intervals at each size (a sensor's rate
// falls as its frame grows), so a range's intervals are asked at its smallest and
// largest size and at the grid point choose_source takes for each of `target_sizes`
// (the asked size, and the Theora roads' fallback size where it may apply).
camera_offers read_camera_offers(int fd, std::span<const frame_size> target_sizes = {});

// One VIDIOC_ENUM_FRAMEINTERVALS entry as an offer.
interval_offer interval_offer_of(const v4l2_frmivalenum& entry);

// Whether an entry offers that rate (frames per second): a discrete one by the probe's
// cross-product rule (interval_matches), a range by its ends and, stepwise, its grid.
bool interval_gives_rate(const interval_offer& entry, int rate_numerator, int rate_denominator);

// --- The decision ---------------------------------------------------------------------------

// What the options ask for.
struct source_ask {
  int width = 352, height = 288;                   // -w -h
  int rate_numerator = 15, rate_denominator = 1;   // -N -D, frames per second
  bool h264 = false;                               // -e
  bool camera_h264 = false;                        // -a: the camera's own H.264 allowed
  bool capture_element = false;                    // -p
};

// What GStreamer on this machine has for the roads.
struct available_elements {
  bool jpeg_decoder = false;
  bool h264_encoder = false;  // encodebin finds one for camtap's profile
  bool h264_decoder = false;  // for a node that gives H.264 only, on the roads camtap encodes
};

// The caps the source is set to, exactly as the camera lists them.
struct source_caps {
  std::uint32_t fourcc = 0;
  int width = 0, height = 0;
  fraction frame_interval;  // seconds per frame
};

enum class size_change {
  none,
  scaled_down,  // the camera's size covers the picture on both sides
  scaled_up,    // it falls short on at least one side
};
enum class rate_change {
  none,
  frames_dropped,   // the camera runs faster than asked
  frames_repeated,  // the camera runs slower than asked (Theora's roads: the video runs slower)
};

struct source_choice {
  capture_path path = capture_path::theora_negotiated;
  // None on the capture element's road (its own source opens the camera), and where
  // the camera offers nothing camtap can take: the road then leaves the format to
  // negotiation, as camtap did before.
  std::optional<source_caps> source;
  // The picture the encoder gets: the asked size, or the Theora roads' fallback; on the
  // camera's road the camera's own size.
  int width = 0, height = 0;
  bool size_fallback = false;  // the Theora roads' fallback replaced the asked size
  size_change size = size_change::none;  // the source against the asked size (or the fallback)
  rate_change rate = rate_change::none;  // the source against the asked rate
};

// The road and the source for that ask. The rules, on every road camtap encodes:
//  1. a format offering the size at the rate, raw before MJPEG;
//  2. else, among the sizes offered at the rate, the smallest that covers the size,
//     else the largest; raw before MJPEG at the same size;
//  3. else the size chosen so among all sizes, at its lowest rate above the asked one,
//     else at its highest;
//  4. MJPEG (and, on a node with neither raw nor MJPEG, H.264) is decoded wherever a
//     decoder exists, so such a camera never leaves camtap without a source.
// The camera's own H.264 only with -e -a, chosen among its H.264 sizes by the same rules.
// The road is *_raw_rate (raw, or a node's H.264 decoded) or *_mjpeg_rate where the
// camera gives the asked rate, and *_negotiated where a rate converter must make it or
// where there is no source; the source's format says which decoder the chain needs.
source_choice choose_source(const camera_offers& offers, const source_ask& ask, const available_elements& available);

// The options that would take the camera's source as it is ("-w 1280 -h 720 -N 30",
// with "-D" where the rate has a denominator); empty where there is no source.
std::string options_for_source(const source_choice& choice);

// One sentence on what the choice does not give as asked; empty when it gives it all.
std::string change_text(const source_choice& choice, const source_ask& ask);

}  // namespace camtap
