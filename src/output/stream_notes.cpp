// SPDX-License-Identifier: MIT
// The stream notes: what goes out between buffers, before the next one (the stream's
// description, the camera's controls, a size or rate other than the asked one), and
// Theora's headers held until the keyframe they precede.
//
// Threads. The thread that sends the buffer keeps their state: the forwarder thread,
// or the sink's streaming thread while it sends at once (never both: `forwarding_`).
// Only the forwarder thread tells them: at once, a note that is due leaves the buffer to
// the forwarder (Theora's repeated headers are held there all the same). tell_controls
// comes from any thread and leaves the list under the forwarder's lock.
#include <cstdint>
#include <string>

#include "base/diag.h"
#include "base/wire.h"
#include "link/sender.h"
#include "output/mapped_read.h"
#include "output/sink.h"

namespace {

// The description the caps give; the profile and level where they carry them.
stream_info stream_info_of(GstCaps* caps, const forwarding_plan& plan) {
  stream_info info;
  info.codec = plan.codec;
  info.encoder = plan.encoder;
  info.bitrate = plan.bitrate;
  info.gop = plan.gop;
  if (caps == nullptr || gst_caps_is_empty(caps)) return info;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_get_int(s, "width", &info.width);
  gst_structure_get_int(s, "height", &info.height);
  if (!gst_structure_get_fraction(s, "framerate", &info.framerate_numerator, &info.framerate_denominator)) {
    info.framerate_numerator = 0;
    info.framerate_denominator = 1;
  }
  if (plan.h264) {
    if (const gchar* profile = gst_structure_get_string(s, "profile")) info.profile = profile;
    if (const gchar* level = gst_structure_get_string(s, "level")) info.level = level;
  }
  return info;
}

}  // namespace

// New caps, or another H.264 profile in the stream: the description (with
// --stream-info) goes out before the buffer, and a size or rate other than the asked
// one is told. Only the forwarder does that: at once, false with nothing done.
bool forwarder::tell_stream(GstSample* sample, bool at_once) {
  GstCaps* caps = gst_sample_get_caps(sample);
  const bool new_caps = caps != nullptr && (!last_caps_ || !gst_caps_is_equal(caps, last_caps_.get()));
  std::string text;
  if (plan_.stream_info) {
    stream_info info = stream_info_of(caps, plan_);
    if (info.codec == "h264" && info.profile.empty()) {
      // Where the caps say nothing, the stream's own parameter set does.
      mapped_read bytes(gst_sample_get_buffer(sample));
      if (bytes.ok) {
        if (const auto read = h264_profile_level_of(bytes.info.data, bytes.info.size)) {
          profile_ = read->profile;
          level_ = read->level;
        }
      }
      info.profile = profile_;
      info.level = level_;
    }
    text = format_stream_info(info);
  }
  if (describe_again_.exchange(false)) described_.clear();
  const bool describe_now = plan_.stream_info && text != described_;
  if (!new_caps && !describe_now) return true;
  if (at_once) return false;
  if (new_caps) {
    tell_fallbacks(caps);
    last_caps_.reset(gst_caps_ref(caps));
  }
  if (describe_now) {
    send_stream_info(text);
    described_ = text;
  }
  return true;
}

// The controls' list goes before the buffer, by the forwarder only: at once, false.
bool forwarder::tell_waiting_controls(bool at_once) {
  std::string text;
  {
    std::lock_guard hold(lock_);
    if (!controls_waiting_) return true;
    if (at_once) return false;
    text = std::move(*controls_waiting_);
    controls_waiting_.reset();
    controls_told_ = text;
  }
  send_controls(text);
  return true;
}

void forwarder::tell_controls(std::string text) {
  std::lock_guard hold(lock_);
  if (text == controls_told_ && !controls_waiting_) return;
  controls_waiting_ = std::move(text);
}

// A size or rate other than the asked one, on the console and, to a parent that asked
// for the stream's description, as a warning on descriptor 3; once per caps. A parent
// that did not ask gets the events it always got.
void forwarder::tell_fallbacks(GstCaps* caps) {
  if (gst_caps_is_empty(caps)) return;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const bool to_parent = plan_.stream_info;
  const auto tell = [to_parent](const std::string& text) {
    console(gate::always, "%s\n", text.c_str());
    if (to_parent) send_error(text.c_str(), nullptr, false);
  };
  int width = 0, height = 0;
  if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
      (width != plan_.width || height != plan_.height)) {
    tell(fallback_text("size", std::to_string(width) + "x" + std::to_string(height),
                       std::to_string(plan_.width) + "x" + std::to_string(plan_.height), plan_.size_reason));
  }
  int numerator = 0, denominator = 1;
  if (gst_structure_get_fraction(s, "framerate", &numerator, &denominator) && numerator > 0 &&
      plan_.rate_numerator > 0 && plan_.rate_denominator > 0 &&
      std::int64_t{numerator} * plan_.rate_denominator != std::int64_t{plan_.rate_numerator} * denominator) {
    tell(fallback_text("rate", std::to_string(numerator) + "/" + std::to_string(denominator),
                       std::to_string(plan_.rate_numerator) + "/" + std::to_string(plan_.rate_denominator),
                       plan_.rate_reason));
  }
}

// Theora's headers come again in mid-stream before the keyframe a keyframe request
// makes, with no time of their own: on the wire 0 and 0, the parent's clock taken back.
// They are held, and sent just before that keyframe with its start time.
bool forwarder::hold_repeated_header(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (plan_.h264 || !picture_sent_ || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) ||
      GST_CLOCK_TIME_IS_VALID(GST_BUFFER_PTS(buffer)))
    return false;
  held_headers_.push_back(sample);
  return true;
}

void forwarder::send_held_headers(std::uint64_t start_ms) {
  const data_copy copy_out = file_copy();
  for (GstSample* header : held_headers_) {
    {
      const auto telling = frame_info_for(gst_sample_get_buffer(header));
      mapped_read bytes(gst_sample_get_buffer(header));
      if (bytes.ok)
        send_data(bytes.info.data, bytes.info.size, start_ms, 0, false, copy_out, telling ? &telling->info : nullptr);
    }
    gst_sample_unref(header);
  }
  held_headers_.clear();
}
