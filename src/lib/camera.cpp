// SPDX-License-Identifier: MIT
#include "camtap/camera.h"
#include "camtap/encoders.h"
#include "camtap/source_choice.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include <gst/gst.h>

#include "base/diag.h"
#include "base/holders.h"
#include "lib/encoder.h"

namespace camtap {

namespace {

// Answers what a capture device and the local GStreamer installation can do, without changing the
// device's format. A caller passes an open descriptor through check_device, then probe_camera,
// which walks the driver's formats and asks offers_rate about each raw or MJPEG one; the findings
// come back in a camera_flags value. Device requests go through xioctl, so a signal does not look
// like a refusal. The H.264 encoder and decoder checks need no camera, only an initialised
// GStreamer; the encoder answer is worked out once per process, the decoder answer on each call.
const char* support_word(std::uint8_t flag) { return flag ? "supports" : "do not support"; }

// Prints intervals as the driver gives them, in seconds per frame, so 30 frames per second appears
// as 1/30. An entry of another type prints nothing.
void show_interval(const v4l2_frmivalenum& entry) {
  switch (entry.type) {
    case V4L2_FRMIVAL_TYPE_DISCRETE:
      console(gate::always, " %d/%d\n", static_cast<int>(entry.discrete.numerator),
              static_cast<int>(entry.discrete.denominator));
      break;
    case V4L2_FRMIVAL_TYPE_CONTINUOUS:
      // These bounds are intervals, not rates: the minimum is the fastest rate, so 1/60-1/5 means
      // 60 down to 5 frames per second.
      console(gate::always, " %d/%d-%d/%d\n", static_cast<int>(entry.stepwise.min.numerator),
              static_cast<int>(entry.stepwise.min.denominator), static_cast<int>(entry.stepwise.max.numerator),
              static_cast<int>(entry.stepwise.max.denominator));
      break;
    case V4L2_FRMIVAL_TYPE_STEPWISE:
      console(gate::always, " %d/%d-%d/%dstep%d/%d\n", static_cast<int>(entry.stepwise.min.numerator),
              static_cast<int>(entry.stepwise.min.denominator), static_cast<int>(entry.stepwise.max.numerator),
              static_cast<int>(entry.stepwise.max.denominator), static_cast<int>(entry.stepwise.step.numerator),
              static_cast<int>(entry.stepwise.step.denominator));
      break;
    default:
      break;
  }
}

}  // namespace

int xioctl(int fd, unsigned long request, void* arg) {
  int result;
  do {
    // Only EINTR repeats the call; any other failure returns -1 with errno left for the caller to
    // read.
    result = ioctl(fd, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

// Only the single-planar capture bit counts, which matches the buffer type probe_camera
// enumerates.
bool is_capture_device(const v4l2_capability& cap) {
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// A negative descriptor returns before anything is touched, so cap is unchanged and errno still
// holds the failed open's reason. With not_capture, cap is already filled.
device_problem check_device(int fd, v4l2_capability* cap) {
  if (fd < 0) return device_problem::cannot_open;
  std::memset(cap, 0, sizeof *cap);
  if (xioctl(fd, VIDIOC_QUERYCAP, cap) == -1) return device_problem::not_v4l2;
  if (!is_capture_device(*cap)) return device_problem::not_capture;
  return device_problem::none;
}

// Compares without division, so nothing is rounded: interval 1/30 against rate 30/1 gives 1*30 ==
// 30*1, and 2/60 matches as well (2*30 == 60*1). Products wrap modulo 2^32.
bool interval_matches(std::uint32_t interval_numerator, std::uint32_t interval_denominator,
                      int frame_rate_numerator, int frame_rate_denominator) {
  return interval_numerator * static_cast<std::uint32_t>(frame_rate_numerator) ==
         interval_denominator * static_cast<std::uint32_t>(frame_rate_denominator);
}

bool offers_rate(int fd, std::uint32_t pixel_format, int width, int height, int frame_rate_numerator,
                 int frame_rate_denominator, bool show) {
  v4l2_frmivalenum query{};
  query.pixel_format = pixel_format;
  query.width = static_cast<std::uint32_t>(width);
  query.height = static_cast<std::uint32_t>(height);
  bool offered = false;
  // The list ends at the driver's end of the list, or at once for a format and size the
  // camera does not offer.
  enumerate(fd, VIDIOC_ENUM_FRAMEINTERVALS, query, [&](const v4l2_frmivalenum& entry) {
    if (show) show_interval(entry);
    // A plain assignment is enough because the walk stops at the first match. With show set, the
    // listing therefore ends at the matching entry.
    offered = interval_gives_rate(interval_offer_of(entry), frame_rate_numerator, frame_rate_denominator);
    return !offered;
  });
  return offered;
}

camera_flags probe_camera(int fd, bool allow_native_h264, int width, int height, int frame_rate_numerator,
                          int frame_rate_denominator, bool show) {
  camera_flags flags;
  v4l2_fmtdesc query{};
  query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The whole list is walked whatever was found; any failure ends it.
  enumerate(fd, VIDIOC_ENUM_FMT, query, [&](const v4l2_fmtdesc& desc) {
    const std::uint32_t code = desc.pixelformat;
    if (show) {
      // The format code holds its four characters lowest byte first, so 0x47504a4d prints as MJPG.
      console(gate::always, "Image format #%i : %c%c%c%c (%s)\n", static_cast<int>(desc.index),
              static_cast<char>(code & 0xff), static_cast<char>((code >> 8) & 0xff),
              static_cast<char>((code >> 16) & 0xff), static_cast<char>((code >> 24) & 0xff),
              reinterpret_cast<const char*>(desc.description));
    }
    // The kinds are the source choice's: the raw formats videoconvert takes, and MJPEG
    // by either of the codes drivers give it.
    const format_kind kind = kind_of_format(code);
    if (kind == format_kind::raw) {
      // The flag is only ever raised, so one raw format with the rate is enough and a later one
      // without it cannot clear it.
      if (offers_rate(fd, code, width, height, frame_rate_numerator, frame_rate_denominator, show))
        flags.raw_rate_ok = 1;
      if (show) {
        console(gate::always, "Raw format %s frame_rate_numerator=%d  frame_rate_denominator=%d \n",
                support_word(flags.raw_rate_ok), frame_rate_numerator, frame_rate_denominator);
      }
    } else if (kind == format_kind::h264) {
      if (show) console(gate::always, "Webcam Supports H264, allow_nativeH264format = %d\n", allow_native_h264 ? 1 : 0);
      // The camera's H.264 counts only when the caller allows it, though the listing mentions it
      // either way. No rate is checked for it.
      flags.camera_h264 = allow_native_h264 ? 1 : 0;
    } else if (kind == format_kind::mjpeg) {
      if (offers_rate(fd, code, width, height, frame_rate_numerator, frame_rate_denominator, show))
        flags.mjpeg_rate_ok = 1;
      if (show) {
        console(gate::always, "MJPEG %s frame_rate_numerator=%d  frame_rate_denominator=%d \n",
                support_word(flags.mjpeg_rate_ok), frame_rate_numerator, frame_rate_denominator);
        console(gate::always, "Webcam Supports MJPEG\n");
      }
      // Set even when the rate is missing: having MJPEG and having it at this rate are separate
      // findings.
      flags.camera_mjpeg = 1;
    }
    return true;
  });
  return flags;
}

bool h264_encoder_available() {
  // A function-local static runs its initialiser once, even with several threads calling. A
  // negative answer is kept too, so GStreamer must be initialised before the first call.
  static const bool found = [] {
    // encodebin with camtap's profile: H.264 when it adds an encoder that encodes, as
    // camtap decides.
    // It is kept to the end of the process: encodebin's dispose loses a small block.
    static GstElement* const ebin = [] {
      GstElement* made = gst_element_factory_make("encodebin", nullptr);
      // A new element carries a floating reference; sinking it makes this pointer a real owner.
      return made != nullptr ? GST_ELEMENT(gst_object_ref_sink(made)) : nullptr;
    }();
    if (ebin == nullptr) return false;
    caps_holder caps{make_h264_caps(fallback_width, fallback_height, 15, 1)};
    object_holder<GstEncodingProfile> profile{make_h264_profile(caps.get(), "", false)};
    if (!profile) return false;
    // The encoder camtap's --encoder auto takes, where one of its candidates is there.
    std::string no_candidate;
    // With no hardware check passed, auto considers software encoders only. An empty result is not
    // a failure here: the profile then names no encoder and encodebin chooses.
    const std::string best = encoder_for(codec::h264, nullptr, &no_candidate);
    if (!best.empty()) set_profile_encoder(profile.get(), best.c_str());
    capture_plan probe;
    // The plan's default is 1, so it is cleared first; otherwise the test below would pass without
    // the callback having reported anything.
    probe.useH264 = 0;
    // Connected before the profile is set, because elements added while setting it would otherwise
    // go unnoticed.
    g_signal_connect(ebin, "element-added", G_CALLBACK(on_encodebin_new_element_added), &probe);
    g_object_set(ebin, "profile", profile.get(), nullptr);
    // The trial encode runs only once the callback has marked H.264; an empty trouble text means
    // it succeeded.
    return probe.useH264 != 0 && h264_encoder_trouble(profile.get(), fallback_width, fallback_height, 15, 1).empty();
  }();
  return found;
}

// Both the parser and the decoder must be registered; the first one missing settles it.
bool h264_decoder_available() {
  for (const char* name : {h264_parser_factory, h264_decoder_factory}) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) return false;
    // The look-up returns a reference that belongs to the caller, so it is released on each pass.
    gst_object_unref(factory);
  }
  return true;
}

}  // namespace camtap
