// SPDX-License-Identifier: MIT
// Stand-ins for the hardware H.264 encoders camtap knows (v4l2h264enc, vah264enc,
// vah264lpenc, vaapih264enc, nvh264enc), for machines without the hardware. Each has the real
// element's name, pad templates and the properties camtap sets, and encodes with x264enc
// inside. Only the tests load them (through GST_PLUGIN_PATH). Driven by:
//   FAKE_HWENC_PRESENT  comma-separated names to register (unset: all)
//   FAKE_HWENC_FAIL     comma-separated names whose first frame fails, as a driver that
//                       opens but cannot encode
//   FAKE_HWENC_LOG      a file that gets one line per element made ("NAME made"), per
//                       property set ("NAME PROP=VALUE"), per keyframe request
//                       ("NAME force-key-unit") and for the caps negotiated on the
//                       output ("NAME caps=CAPS")
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>

#include <gst/gst.h>
#include <gst/video/video.h>

namespace {

// GObject allocates this block zero-filled and runs no C++ constructor, so the fields must stay
// plain C types that instance_init fills in. The parent must stay first: as_enc and the GStreamer
// cast macros reinterpret the same address.
struct TestHwEnc {
  GstBin parent;
  // Borrowed: the bin owns the element once gst_bin_add_many has taken it, so finalize does not
  // unref it.
  GstElement* encoder;     // the x264enc doing the work
  // Owned by the element: made in instance_init, freed in finalize. A property that was never set
  // has no field here, which is how get_property knows to answer with the default.
  GstStructure* settings;  // every property as last set
  // Read from FAKE_HWENC_FAIL once, when the element is made; changing the variable later does not
  // affect existing elements.
  gboolean fail_frames;
};

// Each row is registered as its own GType, so each has its own class struct, and the row pointer
// in it is what tells the otherwise identical elements apart.
struct TestHwEncClass {
  GstBinClass parent_class;
  const struct hardware_row* row;
};

// The strings and the function are borrowed for as long as the types exist, so rows must have
// static storage.
struct hardware_row {
  const char* name;
  const char* long_name;
  const char* sink_caps;
  const char* src_caps;
  // Called from class_init, after the property handlers are in place.
  void (*install)(GObjectClass*);
};

// Each class_init stores into this one variable. That works because all the types derive directly
// from GstBin, so the value is the same each time; a type with another parent would need its own.
GstElementClass* parent_class = nullptr;

TestHwEnc* as_enc(gpointer object) { return reinterpret_cast<TestHwEnc*>(object); }
const hardware_row& row_of(gpointer object) {
  return *reinterpret_cast<TestHwEncClass*>(G_OBJECT_GET_CLASS(object))->row;
}

// Whether `name` is in the comma-separated list in `variable`; an unset variable holds
// `unset`.
bool listed(const char* variable, const char* name, bool unset) {
  const char* list = g_getenv(variable);
  if (list == nullptr) return unset;
  gchar** names = g_strsplit(list, ",", -1);
  const bool found = g_strv_contains(names, name);
  g_strfreev(names);
  return found;
}

// One write per line with O_APPEND, so lines from the trial and the capture (and from
// several threads) never interleave.
void log_line(const char* name, const std::string& text) {
  const char* path = g_getenv("FAKE_HWENC_LOG");
  if (path == nullptr) return;
  // The file is opened anew for each line, so several processes can share it and it may be removed
  // between lines. Logging is best effort: if the file cannot be opened the line is dropped and
  // the element works on.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(name) + " " + text + "\n";
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

// Returns 0 when the value's type has no transform to uint, which forward treats the same as a
// setting of 0: nothing is passed on. A negative int is not caught here; it wraps, -1 becoming
// 4294967295.
guint uint_of(const GValue* value) {
  GValue as_uint = G_VALUE_INIT;
  g_value_init(&as_uint, G_TYPE_UINT);
  guint result = 0;
  if (g_value_transform(value, &as_uint)) result = g_value_get_uint(&as_uint);
  g_value_unset(&as_uint);
  return result;
}

// What the hardware would do with a setting, done to the software encoder inside, so the
// stream shows it: bitrates in kbit/s, keyframe distances in frames.
void forward(TestHwEnc* self, const char* property, const GValue* value) {
  const bool kilobits = std::strcmp(property, "bitrate") == 0;
  const bool distance = std::strcmp(property, "key-int-max") == 0 || std::strcmp(property, "gop-size") == 0 ||
                        std::strcmp(property, "keyframe-period") == 0;
  if (kilobits && uint_of(value) > 0) g_object_set(self->encoder, "bitrate", uint_of(value), nullptr);
  // gop-size is a signed property where -1 means infinite. This test must come before the next
  // line, where uint_of would turn -1 into 4294967295 and hand that to x264enc.
  if (distance && G_VALUE_TYPE(value) == G_TYPE_INT && g_value_get_int(value) <= 0) return;
  if (distance && uint_of(value) > 0) g_object_set(self->encoder, "key-int-max", uint_of(value), nullptr);
  if (std::strcmp(property, "extra-controls") != 0) return;
  const GstStructure* controls = gst_value_get_structure(value);
  if (controls == nullptr) return;
  int number = 0;
  // gst_structure_get_int succeeds only for a field stored as an int, so a control given as a
  // string or an unsigned value is ignored. The driver's bit/s are rounded to the nearest kbit/s:
  // 1234567 gives 1235067 / 1000 = 1235.
  if (gst_structure_get_int(controls, "video_bitrate", &number) && number > 0)
    g_object_set(self->encoder, "bitrate", static_cast<guint>((number + 500) / 1000), nullptr);
  if (gst_structure_get_int(controls, "h264_i_frame_period", &number) && number > 0)
    g_object_set(self->encoder, "key-int-max", static_cast<guint>(number), nullptr);
}

// Serves all the element types: the spec's name, not the numeric id, says which property it is.
// None of the properties has a construct flag, so defaults never pass through here and the log
// holds just what a caller set explicitly.
void set_property(GObject* object, guint, const GValue* value, GParamSpec* spec) {
  TestHwEnc* self = as_enc(object);
  // The structure keeps its own copy and replaces an earlier value of the same name.
  gst_structure_set_value(self->settings, spec->name, value);
  // A structure serialized as a value is quoted and escaped; the test reads it plain.
  gchar* text = G_VALUE_HOLDS(value, GST_TYPE_STRUCTURE) && gst_value_get_structure(value) != nullptr
                    ? gst_structure_to_string(gst_value_get_structure(value))
                    : gst_value_serialize(value);
  // A value that cannot be serialized gives null, and building a std::string from null is
  // undefined, hence the literal.
  log_line(row_of(object).name, std::string(spec->name) + "=" + (text != nullptr ? text : "(null)"));
  g_free(text);
  forward(self, spec->name, value);
}

// Answers with what was asked for, not with what x264enc uses: after gop-size=-1 this returns -1
// although the inner encoder was left alone.
void get_property(GObject* object, guint, GValue* value, GParamSpec* spec) {
  const GValue* stored = gst_structure_get_value(as_enc(object)->settings, spec->name);
  // GObject converts a value to the property's type before calling set_property, so the stored
  // type already fits the copy.
  if (stored != nullptr)
    g_value_copy(stored, value);
  else
    g_param_value_set_default(spec, value);
}

// Chaining up is required, or GstBin and its parents would not release what they hold.
void finalize(GObject* object) {
  gst_structure_free(as_enc(object)->settings);
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

// With the static-strings flag GObject keeps the pointers to names and descriptions instead of
// copying them, so only string literals may be passed with it.
constexpr auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
// The extra flag only announces that the property may change while playing; set_property treats
// both kinds alike.
constexpr auto rw_playing = static_cast<GParamFlags>(rw | GST_PARAM_MUTABLE_PLAYING);

// Property ids must be non-zero and differ within a class. The list includes inherited properties
// and grows with each installation: if the class lists 6, the next id is 7, then 8. Only the count
// is wanted, so the array is freed at once.
guint next_id(GObjectClass* klass) {
  guint count = 0;
  g_free(g_object_class_list_properties(klass, &count));
  return count + 1;
}

void add(GObjectClass* klass, GParamSpec* spec) { g_object_class_install_property(klass, next_id(klass), spec); }

// Registering a type name twice fails, and install_va runs for both vah264enc and vah264lpenc, so
// the second call must find the first one's type. GObject keeps the pointer to the values, which
// is why the callers' tables are static and end with a zero entry.
GType enum_type(const char* name, const GEnumValue* values) {
  GType type = g_type_from_name(name);
  return type != 0 ? type : g_enum_register_static(name, values);
}

// gst-plugins-good's video4linux2 encoder: everything the driver takes goes through the
// V4L2 controls of "extra-controls" (video_bitrate in bit/s, h264_i_frame_period, ...);
// profile and level come from the output caps.
void install_v4l2(GObjectClass* klass) {
  // Stored and logged only; no device is opened.
  add(klass, g_param_spec_string("device", "Device", "Device location", "/dev/video11", rw));
  add(klass, g_param_spec_boxed("extra-controls", "Extra Controls", "Extra v4l2 controls (CIDs) for the device",
                                GST_TYPE_STRUCTURE, rw_playing));
}

// gst-plugins-bad's va encoder (1.22): bitrate in kbit/s.
void install_va(GObjectClass* klass) {
  static const GEnumValue rate_controls[] = {{16, "Constant Quantizer", "cqp"},
                                             {2, "Constant Bitrate", "cbr"},
                                             {4, "Variable Bitrate", "vbr"},
                                             {0, nullptr, nullptr}};
  add(klass, g_param_spec_uint("bitrate", "Bitrate (kbps)", "The desired bitrate expressed in kbps", 0, 2048000,
                               0, rw_playing));
  add(klass, g_param_spec_uint("key-int-max", "Key frame maximal interval",
                               "The maximal distance between two keyframes", 0, 1024, 0, rw_playing));
  add(klass, g_param_spec_uint("b-frames", "B Frames", "Number of B frames between I and P reference frames", 0,
                               31, 0, rw_playing));
  add(klass, g_param_spec_uint("ref-frames", "Number of Reference Frames",
                               "Number of reference frames, including both the forward and the backward", 0, 16,
                               3, rw_playing));
  add(klass, g_param_spec_uint("target-usage", "target usage", "The target usage to control and balance the "
                               "encoding speed and quality", 1, 7, 4, rw_playing));
  // The default must be one of the enum's values, or the spec is not created; here 2 is cbr.
  add(klass, g_param_spec_enum("rate-control", "rate control mode", "The desired rate control mode",
                               enum_type("GstVaEncoderRateControl_h264", rate_controls), 2, rw_playing));
}

// gstreamer-vaapi's encoder: bitrate in kbit/s.
void install_vaapi(GObjectClass* klass) {
  static const GEnumValue rate_controls[] = {{1, "Constant QP", "cqp"},
                                             {2, "Constant bitrate", "cbr"},
                                             {4, "Variable bitrate", "vbr"},
                                             {0, nullptr, nullptr}};
  static const GEnumValue tunes[] = {{0, "None", "none"},
                                     {1, "High compression", "high-compression"},
                                     {3, "Low power mode", "low-power"},
                                     {0, nullptr, nullptr}};
  add(klass, g_param_spec_uint("bitrate", "Bitrate (kbps)", "The desired bitrate expressed in kbps", 0, 2048000,
                               0, rw_playing));
  // The default of 30 is only what a reader sees. It is not forwarded, so x264enc uses its own
  // keyframe distance until this property is set.
  add(klass, g_param_spec_uint("keyframe-period", "Keyframe Period", "Maximal distance between two keyframes",
                               0, 1024, 30, rw));
  add(klass, g_param_spec_uint("max-bframes", "Max B-Frames", "Number of B-frames between I and P", 0, 10, 0,
                               rw));
  add(klass, g_param_spec_uint("refs", "Number of Reference Frames", "Number of reference frames", 1, 16, 1, rw));
  add(klass, g_param_spec_uint("quality-level", "Quality Level", "Encoding quality level", 1, 7, 4, rw));
  add(klass, g_param_spec_enum("rate-control", "Rate Control", "Rate control mode",
                               enum_type("GstVaapiRateControlH264", rate_controls), 1, rw));
  add(klass, g_param_spec_enum("tune", "Encoder Tuning", "Encoder tuning option",
                               enum_type("GstVaapiEncoderTuneH264", tunes), 0, rw));
}

// gst-plugins-bad's nvcodec encoder (1.22): bitrate in kbit/s.
void install_nv(GObjectClass* klass) {
  static const GEnumValue rc_modes[] = {{0, "Default", "default"},
                                        {1, "Constant Quantization", "constqp"},
                                        {2, "Constant Bit Rate", "cbr"},
                                        {3, "Variable Bit Rate", "vbr"},
                                        {5, "Low-Delay CBR, High Quality", "cbr-ld-hq"},
                                        {6, "CBR, High Quality (slower)", "cbr-hq"},
                                        {7, "VBR, High Quality (slower)", "vbr-hq"},
                                        {0, nullptr, nullptr}};
  static const GEnumValue presets[] = {{0, "Default", "default"},
                                       {1, "High Performance", "hp"},
                                       {2, "High Quality", "hq"},
                                       {3, "Low Latency", "low-latency"},
                                       {4, "Low Latency, High Quality", "low-latency-hq"},
                                       {5, "Low Latency, High Performance", "low-latency-hp"},
                                       {0, nullptr, nullptr}};
  add(klass, g_param_spec_uint("bitrate", "Bitrate", "Bitrate in kbit/sec (0 = from NVENC preset)", 0, 2048000, 0,
                               rw_playing));
  // The only keyframe distance that is an int, and so the one that can reach forward as a negative
  // number.
  add(klass, g_param_spec_int("gop-size", "GOP size", "Number of frames between intra frames (-1 = infinite)", -1,
                              G_MAXINT, 75, rw));
  add(klass, g_param_spec_uint("bframes", "B-Frames", "Number of B-frames between I and P", 0, 4, 0, rw));
  add(klass, g_param_spec_uint("rc-lookahead", "Rate Control Lookahead", "Number of frames for frame type "
                               "lookahead", 0, 32, 0, rw));
  add(klass, g_param_spec_boolean("zerolatency", "Zerolatency", "Zero latency operation (no reordering delay)",
                                  FALSE, rw));
  add(klass, g_param_spec_enum("rc-mode", "RC Mode", "Rate Control Mode", enum_type("GstNvRCMode", rc_modes), 0,
                               rw_playing));
  add(klass, g_param_spec_enum("preset", "Encoding Preset", "Encoding Preset", enum_type("GstNvPreset", presets), 0,
                               rw));
}

constexpr const char* h264_levels = "level=(string){ 1, 1b, 1.1, 1.2, 1.3, 2, 2.1, 2.2, 3, 3.1, 3.2, 4, 4.1, 4.2 }";

// Must be defined before rows, which takes its c_str(): objects at namespace scope in one source
// file are initialized in order of definition. It is const, so the pointer stays valid.
const std::string v4l2_src = std::string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, "
                                         "profile=(string){ baseline, constrained-baseline, main, high }, ") +
                             h264_levels;

// Only NV12 is announced, although the videoconvert inside would take more, so a caller must
// convert other formats before the element as with the real one.
constexpr const char* va_sink =
    "video/x-raw, format=(string)NV12, width=(int)[ 1, 2147483647 ], height=(int)[ 1, 2147483647 ], "
    "framerate=(fraction)[ 0/1, 2147483647/1 ]";
constexpr const char* va_src =
    "video/x-h264, stream-format=(string){ avc, byte-stream }, alignment=(string)au, "
    "profile=(string){ constrained-baseline, main, high }";

// The size limits differ between rows and decide what can link: 160x40 fits v4l2h264enc, whose
// minimum is 32x32, but not nvh264enc, whose minimum height is 49. Each row's address is kept by
// its class, so the array must not move.
const hardware_row rows[] = {
    {"v4l2h264enc", "V4L2 H.264 Encoder",
     "video/x-raw, format=(string){ I420, YV12, NV12, NV21, RGB16, RGB, BGR, BGRx, BGRA, YUY2, YVYU, UYVY }, "
     "width=(int)[ 32, 1920 ], height=(int)[ 32, 1920 ], framerate=(fraction)[ 0/1, 2147483647/1 ]",
     v4l2_src.c_str(), install_v4l2},
    {"vah264enc", "VA-API H.264 Encoder", va_sink, va_src, install_va},
    {"vah264lpenc", "VA-API H.264 Low Power Encoder", va_sink, va_src, install_va},
    {"vaapih264enc", "VA-API H264 encoder",
     "video/x-raw, format=(string){ NV12, I420, YV12, YUY2, UYVY }, width=(int)[ 1, 2147483647 ], "
     "height=(int)[ 1, 2147483647 ], framerate=(fraction)[ 0/1, 2147483647/1 ]",
     "video/x-h264, stream-format=(string){ avc, byte-stream }, alignment=(string)au, "
     "profile=(string){ constrained-baseline, baseline, main, high }",
     install_vaapi},
    {"nvh264enc", "NVENC H.264 Video Encoder",
     "video/x-raw, format=(string){ NV12, YV12, I420, BGRA, RGBA, Y444, VUYA }, width=(int)[ 145, 4096 ], "
     "height=(int)[ 49, 4096 ], framerate=(fraction)[ 0/1, 2147483647/1 ], interlace-mode=(string)progressive",
     "video/x-h264, width=(int)[ 145, 4096 ], height=(int)[ 49, 4096 ], framerate=(fraction)[ 0/1, 2147483647/1 ], "
     "stream-format=(string){ avc, byte-stream }, alignment=(string)au, "
     "profile=(string){ main, high, baseline, constrained-baseline }",
     install_nv},
};

// A chain function owns the buffer it is given: the default handler takes it over, and the failing
// path has to unref it. The element still links and changes state normally, so the failure shows
// only once data flows. The message tells the application, the return value stops upstream.
GstFlowReturn chain_or_fail(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
  TestHwEnc* self = as_enc(parent);
  if (!self->fail_frames) return gst_proxy_pad_chain_default(pad, parent, buffer);
  gst_buffer_unref(buffer);
  GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("Failed to encode frame"), ("%s: the hardware refused the frame",
                                                                       row_of(self).name));
  return GST_FLOW_ERROR;
}

// The probe is installed for upstream events only, so it sees requests coming from downstream and
// not the events the encoder sends out. Returning OK lets the request go on to x264enc, which
// makes the keyframe.
GstPadProbeReturn note_keyframe_request(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (gst_video_event_is_force_key_unit(event)) log_line(row_of(data).name, "force-key-unit");
  return GST_PAD_PROBE_OK;
}

// Writes one line per caps event, so a renegotiation adds another. The parsed caps belong to the
// event and are not unreffed; the text is a new string and is freed.
GstPadProbeReturn note_caps(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  gchar* text = gst_caps_to_string(caps);
  log_line(row_of(data).name, std::string("caps=") + text);
  g_free(text);
  return GST_PAD_PROBE_OK;
}

void instance_init(GTypeInstance* instance, gpointer klass) {
  TestHwEnc* self = as_enc(instance);
  const hardware_row& row = *static_cast<TestHwEncClass*>(klass)->row;
  // Comes before the early return below, because finalize and the property handlers rely on it in
  // an element without its inner parts too.
  self->settings = gst_structure_new_empty("settings");
  self->fail_frames = listed("FAKE_HWENC_FAIL", row.name, false);
  log_line(row.name, "made");

  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* raw = gst_element_factory_make("capsfilter", nullptr);
  self->encoder = gst_element_factory_make("x264enc", nullptr);
  // An instance init cannot report failure, so the element is left without pads and linking it
  // fails.
  if (convert == nullptr || raw == nullptr || self->encoder == nullptr) {
    g_critical("%s: an inner element is missing", row.name);
    return;
  }
  // Pins the encoder's input to 4:2:0. Without it, Y444 input, which nvh264enc accepts, could be
  // encoded with a 4:4:4 profile that its output template does not list.
  GstCaps* i420 = gst_caps_from_string("video/x-raw, format=(string)I420");
  g_object_set(raw, "caps", i420, nullptr);
  gst_caps_unref(i420);
  // What a hardware encoder does by itself: one frame in, one frame out.
  gst_util_set_object_arg(G_OBJECT(self->encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(self->encoder), "speed-preset", "ultrafast");
  // Without B-frames the output order is the input order.
  g_object_set(self->encoder, "bframes", 0, "byte-stream", TRUE, nullptr);
  // The bin takes ownership here. Adding comes before linking because elements must share a parent
  // to be linked.
  gst_bin_add_many(GST_BIN(self), convert, raw, self->encoder, nullptr);
  gst_element_link_many(convert, raw, self->encoder, nullptr);

  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  GstPad* inner_sink = gst_element_get_static_pad(convert, "sink");
  // The template gives the outer pad the imitated element's caps instead of videoconvert's. The
  // ghost pad keeps its own hold on the inner pad, so the reference from the lookup is dropped.
  GstPad* sink = gst_ghost_pad_new_from_template("sink", inner_sink,
                                                 gst_element_class_get_pad_template(element_class, "sink"));
  gst_object_unref(inner_sink);
  // Replaces the ghost pad's default handler, which chain_or_fail calls itself when frames are not
  // to fail.
  gst_pad_set_chain_function(sink, chain_or_fail);
  gst_element_add_pad(GST_ELEMENT(self), sink);

  GstPad* inner_src = gst_element_get_static_pad(self->encoder, "src");
  GstPad* src = gst_ghost_pad_new_from_template("src", inner_src,
                                                gst_element_class_get_pad_template(element_class, "src"));
  gst_object_unref(inner_src);
  // The probes go on before the pad is added, so no event passes unlogged. They get self without a
  // reference, as the pad belongs to the element.
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, note_keyframe_request, self, nullptr);
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, note_caps, self, nullptr);
  gst_element_add_pad(GST_ELEMENT(self), src);
}

// Runs once per type, when its class is first needed rather than at registration.
void class_init(gpointer klass, gpointer data) {
  const auto* row = static_cast<const hardware_row*>(data);
  static_cast<TestHwEncClass*>(klass)->row = row;
  parent_class = GST_ELEMENT_CLASS(g_type_class_peek_parent(klass));
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  // The handlers must be set before the row's install function runs: GObject refuses a writable or
  // readable property on a class that lacks the matching handler.
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  row->install(object_class);

  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  // The names must match those instance_init looks the templates up by.
  for (auto [name, direction, caps] : {std::tuple{"sink", GST_PAD_SINK, row->sink_caps},
                                       std::tuple{"src", GST_PAD_SRC, row->src_caps}}) {
    GstCaps* template_caps = gst_caps_from_string(caps);
    gst_element_class_add_pad_template(element_class,
                                       gst_pad_template_new(name, direction, GST_PAD_ALWAYS, template_caps));
    gst_caps_unref(template_caps);
  }
  // The strings are kept by pointer, so long_name has to be static as it is in rows.
  gst_element_class_set_static_metadata(element_class, row->long_name, "Codec/Encoder/Video/Hardware",
                                        "Hardware H.264 encoder stand-in for tests (x264 inside)", "camtap tests");
}

gboolean plugin_init(GstPlugin* plugin) {
  // Which elements exist depends on the environment: the registry is rebuilt when it
  // changes, as it would be when hardware comes and goes.
  gst_plugin_add_dependency_simple(plugin, "FAKE_HWENC_PRESENT", nullptr, nullptr, GST_PLUGIN_DEPENDENCY_FLAG_NONE);
  for (const hardware_row& row : rows) {
    // An unset variable counts as listing each name.
    if (!listed("FAKE_HWENC_PRESENT", row.name, true)) continue;
    const std::string type_name = std::string("TestHwEnc_") + row.name;
    GTypeInfo info{};
    info.class_size = sizeof(TestHwEncClass);
    info.class_init = class_init;
    // GType copies the info and the name, so both may be locals, but it keeps this pointer and
    // passes it to class_init later.
    info.class_data = &row;
    info.instance_size = sizeof(TestHwEnc);
    info.instance_init = instance_init;
    // A type cannot be unregistered, so if this runs again in the same process the existing one is
    // reused.
    GType type = g_type_from_name(type_name.c_str());
    if (type == 0) type = g_type_register_static(GST_TYPE_BIN, type_name.c_str(), &info, GTypeFlags(0));
    // Rank none keeps autoplugging from picking these elements; they are found by name. A failed
    // registration fails the whole plugin.
    if (!gst_element_register(plugin, row.name, GST_RANK_NONE, type)) return FALSE;
  }
  return TRUE;
}

}  // namespace

// GST_PLUGIN_DEFINE uses PACKAGE inside its expansion as well, so it must be defined before it.
#define PACKAGE "camtap-tests"
// The bare name testhwenc becomes part of the exported symbol that GStreamer derives from the
// library's file name, so the two must agree: libgsttesthwenc.so.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, testhwenc, "Hardware H.264 encoder stand-ins for camtap's tests",
                  plugin_init, "1.0", "MIT/X11", PACKAGE, "camtap")
