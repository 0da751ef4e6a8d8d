// SPDX-License-Identifier: MIT
#include "capture/controls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gst/video/video.h>
#include <linux/videodev2.h>

#include "camera/camera.h"
#include "base/holders.h"
#include "capture/capture.h"
#include "camtap/encoders.h"
#include "lib/encoder.h"

namespace {

// The capture runs while "mysink" is in the pipeline: the replay takes it out.
bool capture_running(const capture_run& run) {
  return run.elements.mysink != nullptr && GST_OBJECT_PARENT(run.elements.mysink) == GST_OBJECT(run.pipeline);
}

// The camera belongs to its feeder: the control is set there, between frames, and a
// refusal is reported from there.
void camera_control(capture_run& run, guint32 id, gint32 value, const char* control,
                    const control_refusal& refused) {
  if (run.reads_pipewire()) {
    refused(std::string("the PipeWire camera offers no ") + control + " control to camtap");
    return;
  }
  run.camera.request_control(id, value, [control, refused](int refusal) {
    if (refusal == EBADF) return;  // the camera is closed: no capture runs any more
    if (refusal == EINVAL || refusal == ENOTTY) {
      refused(std::string("the camera has no ") + control + " control");
      return;
    }
    char scratch[256];
    refused(std::string("the camera refused its ") + control + " control: " +
            strerror_r(refusal, scratch, sizeof scratch));
  });
}

// The first element in `bin`, at any depth, that camtap's intent table knows; with a
// reference.
GstElement* known_encoder_in(GstElement* bin) {
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(children, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (intent_of_element(element) != nullptr) {
          found = GST_ELEMENT(gst_object_ref(element));
          done = true;
        }
        g_value_reset(&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(children);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(children);
  return found;
}

bool is_keyframe(GstBuffer* buffer) { return !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT); }

// On "mysink"'s streaming thread: a keyframe out of the encoder answers the request
// owed, whichever request made it.
GstPadProbeReturn clear_owed_keyframe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  bool keyframe = false;
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    keyframe = is_keyframe(GST_PAD_PROBE_INFO_BUFFER(info));
  } else {
    // The walk stops at the first keyframe, and then says it stopped.
    keyframe = !gst_buffer_list_foreach(
        GST_PAD_PROBE_INFO_BUFFER_LIST(info),
        [](GstBuffer** buffer, guint, gpointer) -> gboolean { return !is_keyframe(*buffer); }, nullptr);
  }
  if (keyframe) static_cast<std::atomic<bool>*>(data)->store(false);
  return GST_PAD_PROBE_OK;
}

}  // namespace

guint kilobits_of(std::uint32_t bits_per_second) {
  // In 64 bits: the sum wraps in 32 for the top 500 values, which asked for 1 kbit/s.
  return static_cast<guint>(std::max<std::uint64_t>(1, (std::uint64_t{bits_per_second} + 500) / 1000));
}

void request_keyframe(capture_run& run, const control_refusal& refused) {
  if (!capture_running(run)) return;
  if (kind_of(run.path()) == road_kind::camera) {
    camera_control(run, V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1, "force-key-frame", refused);
    return;
  }
  // An encoder that takes the request and never answers it is refused at once, so the
  // parent is told.
  if (kind_of(run.path()) == road_kind::encodebin) {
    object_holder<GstElement> encoder{known_encoder_in(run.elements.ebin)};
    if (encoder && !intent_of_element(encoder.get())->keyframe_on_request) {
      refused(std::string(GST_OBJECT_NAME(gst_element_get_factory(encoder.get()))) + " makes no keyframe on request");
      return;
    }
  }
  // The encoder keeps every request it takes until a frame comes to use it up; while
  // the parent holds the pipeline up none does, and a parent may ask thousands of times
  // a second.
  if (run.keyframe_request.owed.exchange(true)) return;
  GstPad* pad = gst_element_get_static_pad(run.elements.mysink, "sink");
  // Before the request goes: the keyframe may reach the sink before the push returns.
  if (run.keyframe_request.probe == 0)
    run.keyframe_request.probe = gst_pad_add_probe(
        pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        clear_owed_keyframe, &run.keyframe_request.owed, nullptr);
  // Upstream from the sink, the event reaches the encoder (theoraenc, x264enc in
  // encodebin, whatever the capture element holds), which makes its next frame a
  // keyframe, with the stream's headers.
  const gboolean taken =
      gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
  if (!taken) {
    run.keyframe_request.owed = false;
    refused("no element of the capture took the keyframe request");
  }
}

void set_target_bitrate(capture_run& run, std::uint32_t bits_per_second, const control_refusal& refused) {
  if (!capture_running(run)) return;
  const road_kind kind = kind_of(run.path());
  switch (kind) {
    case road_kind::camera:
      camera_control(run, V4L2_CID_MPEG_VIDEO_BITRATE,
                     static_cast<gint32>(std::min<std::uint32_t>(bits_per_second, G_MAXINT32)), "bitrate",
                     refused);
      return;
    case road_kind::theora:
      set_encoder_bitrate(run.elements.enc, bits_per_second);
      return;
    case road_kind::capture_element:
    case road_kind::encodebin:
      break;
  }
  GstElement* bin = kind == road_kind::capture_element ? run.elements.h264capture_bin : run.elements.ebin;
  object_holder<GstElement> encoder{known_encoder_in(bin)};
  if (!encoder || intent_of_element(encoder.get())->bitrate_property == nullptr) {
    refused("no encoder with a known bitrate in the capture");
    return;
  }
  set_encoder_bitrate(encoder.get(), bits_per_second);
}
