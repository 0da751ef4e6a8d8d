#include "capture/controls.h"

#include <cerrno>
#include <cstring>

#include <gst/video/video.h>
#include <linux/videodev2.h>

#include "camera/camera.h"
#include "capture/holders.h"
#include "capture/plan.h"
#include "shell/elements.h"

namespace {

// The capture runs while "mysink" is in the pipeline: the replay takes it out.
bool capture_running() {
  return elements.mysink != nullptr && GST_OBJECT_PARENT(elements.mysink) == GST_OBJECT(pipeline);
}

bool camera_road() { return path_of(plan, elements.dec_jpeg != nullptr) == capture_path::camera_h264; }

std::optional<std::string> camera_control(guint32 id, gint32 value, const char* control) {
  const int refusal = set_camera_control(id, value);
  if (refusal == 0 || refusal == EBADF) return std::nullopt;  // EBADF: the camera is closed
  if (refusal == EINVAL || refusal == ENOTTY)
    return std::string("the camera has no ") + control + " control";
  return std::string("the camera refused its ") + control + " control: " + std::strerror(refusal);
}

// Encoders whose "bitrate" property is in kbit/s.
constexpr const char* kilobit_encoders[] = {"x264enc", "x265enc", "theoraenc"};

bool takes_kilobits(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return false;
  const gchar* name = GST_OBJECT_NAME(factory);
  for (const char* known : kilobit_encoders)
    if (std::strcmp(name, known) == 0) return true;
  return false;
}

// The first element in `bin`, at any depth, that encodes with a bitrate in kbit/s;
// with a reference.
GstElement* kilobit_encoder_in(GstElement* bin) {
  GstIterator* children = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  GstElement* found = nullptr;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(children, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        if (takes_kilobits(element)) {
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

void set_kilobits(GstElement* encoder, std::uint32_t bits_per_second) {
  const guint kilobits = std::max<guint>(1, (bits_per_second + 500) / 1000);
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), "bitrate");
  if (spec == nullptr) return;
  GValue given = G_VALUE_INIT, wanted = G_VALUE_INIT;
  g_value_init(&given, G_TYPE_UINT);
  g_value_set_uint(&given, kilobits);
  g_value_init(&wanted, spec->value_type);
  if (g_value_transform(&given, &wanted)) {
    g_param_value_validate(spec, &wanted);  // clamped to the encoder's range
    g_object_set_property(G_OBJECT(encoder), "bitrate", &wanted);
  }
  g_value_unset(&given);
  g_value_unset(&wanted);
}

}  // namespace

std::optional<std::string> request_keyframe() {
  if (!capture_running()) return std::nullopt;
  if (camera_road())
    return camera_control(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1, "force-key-frame");
  // Upstream from the sink, the event reaches the encoder (theoraenc, x264enc in
  // encodebin, whatever the capture element holds), which makes its next frame a
  // keyframe, with the stream's headers.
  GstPad* pad = gst_element_get_static_pad(elements.mysink, "sink");
  const gboolean taken =
      gst_pad_push_event(pad, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(pad);
  if (!taken) return std::string("no element of the capture took the keyframe request");
  return std::nullopt;
}

std::optional<std::string> set_target_bitrate(std::uint32_t bits_per_second) {
  if (!capture_running()) return std::nullopt;
  const capture_path path = path_of(plan, elements.dec_jpeg != nullptr);
  switch (path) {
    case capture_path::camera_h264:
      return camera_control(V4L2_CID_MPEG_VIDEO_BITRATE, static_cast<gint32>(std::min<std::uint32_t>(bits_per_second, G_MAXINT32)),
                            "bitrate");
    case capture_path::theora_raw_rate:
    case capture_path::theora_mjpeg_rate:
    case capture_path::theora_negotiated:
      set_kilobits(elements.enc, bits_per_second);
      return std::nullopt;
    case capture_path::capture_bin_h264:
    case capture_path::encodebin_raw_rate:
    case capture_path::encodebin_mjpeg_rate:
    case capture_path::encodebin_negotiated:
      break;
  }
  GstElement* bin = path == capture_path::capture_bin_h264 ? elements.h264capture_bin : elements.ebin;
  object_holder<GstElement> encoder{kilobit_encoder_in(bin)};
  if (!encoder) return std::string("no encoder with a known bitrate in the capture");
  set_kilobits(encoder.get(), bits_per_second);
  return std::nullopt;
}
