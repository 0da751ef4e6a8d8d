// SPDX-License-Identifier: MIT
#include "lib/encoder.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "base/holders.h"
#include "camtap/camera.h"
#include "camtap/encoders.h"
#include "base/diag.h"

namespace {

constexpr const char* core_library = "libgstreamer-1.0.so.0";
constexpr const char* pbutils_library = "libgstpbutils-1.0.so.0";

// x264enc on 1.x also takes 4:2:2, 4:4:4 and 10-bit input and then picks a profile few
// decoders play; restricting the encoder's input to I420 keeps the stream 4:2:0 8-bit.
// NV12, the same in another layout, after it: the only input of VA-API's encoders.
constexpr const char* encoder_input_restriction = "video/x-raw, format=(string){ I420, NV12 }";

// readlink reads at most this much of /proc/self/exe into a somewhat larger buffer.
constexpr size_t exe_path_read_limit = 1024;
constexpr size_t exe_path_buffer_size = 1124;

bool is_directory(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

template <typename F>
F look_up(void* library, const char* symbol) {
  return reinterpret_cast<F>(dlsym(library, symbol));
}

// What the trial encode learns: the encoder encodebin added (on the thread that sets
// the profile) and whether a frame reached the end (on the trial's streaming thread).
struct encoder_trial {
  std::string encoder;
  std::atomic<bool> encoded{false};
};

void note_trial_encoder(GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);  // transfer none
  if (factory == nullptr || !gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_ENCODER)) return;
  static_cast<encoder_trial*>(data)->encoder = GST_OBJECT_NAME(factory);
  // The trial frame is encoded with the capture's real-time settings: an encoder's own
  // defaults can take seconds over it (libaom's good-quality mode at 640x480: 3 s).
  apply_encoder_intent(element, 0, 0);
}

GstPadProbeReturn note_trial_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<encoder_trial*>(data)->encoded = true;
  return GST_PAD_PROBE_OK;
}

// An error's cause in a word where a stopped stream gives one ("not-negotiated"), else
// its message.
std::string cause_of(GstMessage* error_message) {
  GError* error = nullptr;
  gst_message_parse_error(error_message, &error, nullptr);
  std::string cause = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  const GstStructure* details = nullptr;
  gst_message_parse_error_details(error_message, &details);
  int flow = 0;
  if (details != nullptr && gst_structure_get_int(details, "flow-return", &flow))
    cause = gst_flow_get_name(static_cast<GstFlowReturn>(flow));
  return cause;
}

// Long enough for any encoder's first frame on a loaded machine; the trial gives no
// verdict when it is over.
constexpr GstClockTime trial_deadline = 10 * GST_SECOND;

}  // namespace

std::string h264_encoder_trouble(GstEncodingProfile* profile, int width, int height, int rate_numerator,
                                 int rate_denominator) {
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* ebin = gst_element_factory_make("encodebin", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  GstElement* pipeline = gst_pipeline_new("h264-trial");
  // Kept to the end of the process, stopped: encodebin's dispose loses a small block.
  static std::vector<GstElement*> kept;
  kept.push_back(pipeline);
  if (source == nullptr || filter == nullptr || ebin == nullptr || sink == nullptr) {
    for (GstElement* e : {source, filter, ebin, sink})
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    return {};
  }
  gst_bin_add_many(GST_BIN(pipeline), source, filter, ebin, sink, nullptr);  // takes the floating refs

  encoder_trial trial;
  const gulong added = g_signal_connect(ebin, "element-added", G_CALLBACK(note_trial_encoder), &trial);
  g_object_set(ebin, "profile", profile, nullptr);
  g_signal_handler_disconnect(ebin, added);
  g_object_set(source, "num-buffers", 1, nullptr);
  caps_holder caps{gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT, width,
                                       "height", G_TYPE_INT, height, "framerate", GST_TYPE_FRACTION,
                                       rate_numerator, rate_denominator, nullptr)};
  g_object_set(filter, "caps", caps.get(), nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  if (trial.encoder.empty() || !gst_element_link_many(source, filter, ebin, sink, nullptr)) return {};

  GstPad* end = gst_element_get_static_pad(sink, "sink");
  const gulong probe = gst_pad_add_probe(end, GST_PAD_PROBE_TYPE_BUFFER, note_trial_frame, &trial, nullptr);
  GstBus* bus = gst_element_get_bus(pipeline);
  const bool started = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  const message_holder done{gst_bus_timed_pop_filtered(
      bus, started ? trial_deadline : 0, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))};
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_pad_remove_probe(end, probe);
  gst_object_unref(end);
  gst_object_unref(bus);

  // No message by the deadline gives no verdict.
  std::string trouble;
  if (done && GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_ERROR)
    trouble = ": " + cause_of(done.get());
  else if (!started)
    trouble = ": it did not start";
  else if (!done || trial.encoded)
    return {};
  return "encodebin's H.264 encoder " + trial.encoder + " made no frame" + trouble;
}

void set_preset_dir() {
  // Never closed: the program is linked against this library anyway.
  void* core = dlopen(core_library, RTLD_LAZY);
  if (core == nullptr) return;
  const auto set_app_dir = look_up<decltype(&gst_preset_set_app_dir)>(core, "gst_preset_set_app_dir");
  console(gate::either, "gst_preset_set_app_dir %s\n", set_app_dir ? "found" : "not found");
  if (set_app_dir == nullptr) return;

  char exe[exe_path_buffer_size];
  const ssize_t length = readlink("/proc/self/exe", exe, exe_path_read_limit);
  if (length < 0) return;
  exe[length] = '\0';

  const std::string_view executable{exe, static_cast<size_t>(length)};
  std::string dir = preset_dir_of(executable);
  if (!is_directory(dir)) {
    std::string packaged = packaged_preset_dir_of(executable);
    if (is_directory(packaged)) dir = std::move(packaged);
  }
  const gboolean ok = set_app_dir(dir.c_str());
  console(gate::either, "gst_preset_set_app_dir(%s) returned %s\n", dir.c_str(),
          ok ? "success" : "failed");
}

GstCaps* make_h264_caps(int width, int height, int rate_numerator, int rate_denominator) {
  return with_pixel_fields(gst_caps_new_simple("video/x-h264",                                 //
                                               "stream-format", G_TYPE_STRING, "byte-stream",  //
                                               "width", G_TYPE_INT, width,                     //
                                               "height", G_TYPE_INT, height,                   //
                                               "framerate", GST_TYPE_FRACTION, rate_numerator,
                                               rate_denominator, nullptr));
}

GstEncodingProfile* make_h264_profile(GstCaps* format, const char* prefix, bool variable_rate) {
  dlerror();  // the console line reports this open's error, not an older one
  // RTLD_NODELETE: the profile made from this library outlives the handle closed below.
  library_holder pbutils{dlopen(pbutils_library, RTLD_LAZY | RTLD_NODELETE)};
  const char* load_error = dlerror();
  console(gate::either, "%slibgstpbutils-1.0.so.0 %s dlerror is %s\n", prefix,
          pbutils ? "found" : "not found", load_error ? load_error : "(null)");

  using constructor = decltype(&gst_encoding_video_profile_new);
  const constructor video_profile_new =
      pbutils ? look_up<constructor>(pbutils.get(), "gst_encoding_video_profile_new") : nullptr;
  console(gate::either, "%sgst_encoding_video_profile_new %s\n", prefix,
          video_profile_new ? "found" : "not found");

  GstEncodingProfile* profile = nullptr;
  if (video_profile_new != nullptr && format != nullptr) {
    caps_holder restriction{gst_caps_from_string(encoder_input_restriction)};
    // format and restriction: transfer none; the profile: transfer full. A plain cast:
    // the checked one would need the library linked, which it deliberately is not.
    profile = reinterpret_cast<GstEncodingProfile*>(
        video_profile_new(format, nullptr, restriction.get(), 0));
    // Without this encodebin puts videorate before the encoder, and videorate holds
    // every frame until the next one arrives: a whole frame interval of delay on a live
    // camera that already delivers at the asked rate. A camera that does not still
    // needs videorate to reach the profile's rate.
    using variable_rate_setter = decltype(&gst_encoding_video_profile_set_variableframerate);
    const auto set_variable_rate =
        look_up<variable_rate_setter>(pbutils.get(), "gst_encoding_video_profile_set_variableframerate");
    if (variable_rate && profile != nullptr && set_variable_rate != nullptr)
      set_variable_rate(reinterpret_cast<GstEncodingVideoProfile*>(profile), TRUE);
  }
  console(gate::either, "%sH264 prof creation %s\n", prefix, profile ? "succeeded" : "failed");
  return profile;
}

namespace {
// The installation's preset, where the element knows it.
void load_camtap_preset(GstElement* element, const char* type_name) {
  if (!GST_IS_PRESET(element)) return;
  console(gate::either, "Element %s implements gstpreset will try to set \"%s\"\n", type_name,
          camtap_preset_name);
  GstPreset* preset = GST_PRESET(element);
  gchar** names = gst_preset_get_preset_names(preset);
  if (names == nullptr) return;
  for (gchar** name = names; *name != nullptr; ++name) {
    console(gate::either, "\tpreset names \"%s\"\n", *name);
    if (std::strcmp(*name, camtap_preset_name) == 0) {
      gst_preset_load_preset(preset, camtap_preset_name);
      console(gate::either, "gst_preset_load_preset loading \"%s\" preset \n", camtap_preset_name);
      break;
    }
  }
  g_strfreev(names);
}
}  // namespace


void set_profile_encoder(GstEncodingProfile* profile, const char* factory) {
  // RTLD_NOLOAD: the profile came from this library, loaded already.
  library_holder pbutils{dlopen(pbutils_library, RTLD_LAZY | RTLD_NOLOAD)};
  using setter = decltype(&gst_encoding_profile_set_preset_name);
  const auto set_preset_name =
      pbutils ? look_up<setter>(pbutils.get(), "gst_encoding_profile_set_preset_name") : nullptr;
  if (set_preset_name != nullptr && profile != nullptr) set_preset_name(profile, factory);
}

void on_encodebin_new_element_added(GstBin*, GstElement* element, gpointer data) {
  auto* plan = static_cast<camtap::capture_plan*>(data);
  // 1.x encodebin also adds parsers and converters when it has no encoder for the
  // format, so only an added encoder confirms H.264.
  GstElementFactory* factory = gst_element_get_factory(element);  // transfer none
  const bool encoder = factory != nullptr && gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_ENCODER);
  if (encoder) plan->useH264 = 1;
  const char* type_name = G_OBJECT_TYPE_NAME(element);
  console(gate::either, "encodebin adding %s \n", type_name);
  load_camtap_preset(element, type_name);
  if (encoder) apply_encoder_intent(element, plan->bitrate, plan->gop);
}

bool set_number_property(GstElement* element, const char* property, guint64 value) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (spec == nullptr) return false;
  GValue given = G_VALUE_INIT, wanted = G_VALUE_INIT;
  g_value_init(&given, G_TYPE_UINT64);
  g_value_set_uint64(&given, value);
  g_value_init(&wanted, spec->value_type);
  // GLib's transform to a narrower type wraps; the clamp below needs the value in range.
  if (spec->value_type == G_TYPE_INT && value > G_MAXINT) g_value_set_uint64(&given, G_MAXINT);
  if (spec->value_type == G_TYPE_UINT && value > G_MAXUINT) g_value_set_uint64(&given, G_MAXUINT);
  const bool set = g_value_transform(&given, &wanted);
  if (set) {
    g_param_value_validate(spec, &wanted);  // clamped to the element's range
    g_object_set_property(G_OBJECT(element), property, &wanted);
  }
  g_value_unset(&given);
  g_value_unset(&wanted);
  return set;
}

const camtap::encoder_intent* intent_of_element(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);  // transfer none
  return factory != nullptr ? camtap::intent_of(GST_OBJECT_NAME(factory)) : nullptr;
}

namespace {
// A number of the row's: a property, or a field of its controls structure. The whole
// structure is given again, since the element keeps only the last one it was given.
bool set_intent_number(GstElement* encoder, const camtap::encoder_intent& intent, const char* name, guint64 value) {
  if (intent.controls_property == nullptr) return set_number_property(encoder, name, value);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), intent.controls_property) == nullptr) return false;
  GstStructure* controls = nullptr;
  g_object_get(encoder, intent.controls_property, &controls, nullptr);  // a copy, transfer full
  if (controls == nullptr) controls = gst_structure_new_empty("controls");
  gst_structure_set(controls, name, G_TYPE_INT, static_cast<gint>(std::min<guint64>(value, G_MAXINT)), nullptr);
  g_object_set(encoder, intent.controls_property, controls, nullptr);
  gst_structure_free(controls);
  return true;
}
}  // namespace

bool set_encoder_bitrate(GstElement* encoder, guint64 bits_per_second) {
  const camtap::encoder_intent* intent = intent_of_element(encoder);
  if (intent == nullptr || intent->bitrate_property == nullptr) return false;
  return set_intent_number(encoder, *intent, intent->bitrate_property,
                           camtap::bitrate_in_unit(*intent, bits_per_second));
}

void apply_encoder_intent(GstElement* encoder, guint64 bitrate, int gop) {
  const camtap::encoder_intent* intent = intent_of_element(encoder);
  if (intent == nullptr) return;
  // A row without fixed properties keeps a preset file's numbers unless asked.
  const bool own_preset = intent->fixed == nullptr;
  if (!own_preset) {
    gchar** pairs = g_strsplit(intent->fixed, " ", -1);
    for (gchar** pair = pairs; *pair != nullptr; ++pair) {
      gchar** name_value = g_strsplit(*pair, "=", 2);
      if (name_value[0] != nullptr && name_value[1] != nullptr &&
          g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), name_value[0]) != nullptr)
        gst_util_set_object_arg(G_OBJECT(encoder), name_value[0], name_value[1]);
      g_strfreev(name_value);
    }
    g_strfreev(pairs);
  }
  if (bitrate == 0 && !own_preset) bitrate = camtap::preset_bitrate;
  if (gop == 0 && !own_preset) gop = camtap::preset_gop;
  if (bitrate != 0) set_encoder_bitrate(encoder, bitrate);
  if (gop > 0 && intent->gop_property != nullptr) set_intent_number(encoder, *intent, intent->gop_property, gop);
}
