// SPDX-License-Identifier: MIT
// A stand-in for the outside H.264 capture element that camtap accepts with
// --H264capturebin: a bin around v4l2src and x264enc, with the "profile" and "source"
// properties camtap relies on. Only the tests load it (through GST_PLUGIN_PATH).
#include <initializer_list>

#include <gst/gst.h>
#include <gst/pbutils/encoding-profile.h>

namespace {

// Defines a GStreamer bin that runs v4l2src through conversion, scaling, x264enc and a caps setter
// to one src pad, and registers it as a plugin element. Init builds and links the chain, then
// exposes the setter's output as a ghost pad. Setting "profile" stores a reference and hands its
// format on in two places: size and rate to the raw filter before the encoder, the whole format to
// the setter after it. Both go through apply_profile, which init also calls for the state without
// a profile.
struct TestCaptureBin {
  // Must stay the first member, since GObject casts between this struct and GstBin by address.
  GstBin parent;
  GstElement* source;     // v4l2src, handed out through "source"
  GstElement* raw_caps;   // the raw size and rate the encoder gets
  GstElement* caps_fix;   // makes the output carry every field of the profile's format
  GstEncodingProfile* profile;
};

struct TestCaptureBinClass {
  GstBinClass parent_class;
};

enum { PROP_0, PROP_PROFILE, PROP_SOURCE };

GType test_capture_bin_get_type();
// The macro also supplies test_capture_bin_parent_class, which finalize needs to chain up.
G_DEFINE_TYPE(TestCaptureBin, test_capture_bin, GST_TYPE_BIN)

TestCaptureBin* as_bin(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, test_capture_bin_get_type(), TestCaptureBin);
}

// Raw caps for the encoder: 4:2:0 8-bit (what every H.264 decoder plays), at the
// profile's size and rate when it names them.
GstCaps* raw_caps_for(GstEncodingProfile* profile) {
  GstCaps* raw = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  if (!profile) return raw;
  GstCaps* format = gst_encoding_profile_get_format(profile);  // transfer full
  // Empty and ANY caps have no structure to read, so they leave the raw caps with the I420 format
  // alone.
  if (format && !gst_caps_is_empty(format) && !gst_caps_is_any(format)) {
    const GstStructure* wanted = gst_caps_get_structure(format, 0);
    GstStructure* out = gst_caps_get_structure(raw, 0);
    // Copied from the first structure: a format of 320x240 at 30/1 gives I420 caps with width 320,
    // height 240 and framerate 30/1. A field the profile leaves out stays open to negotiation. No
    // element in the chain converts the rate, so the camera has to offer it.
    for (const char* field : {"width", "height", "framerate"}) {
      if (const GValue* value = gst_structure_get_value(wanted, field)) {
        gst_structure_set_value(out, field, value);
      }
    }
  }
  if (format) gst_caps_unref(format);
  return raw;
}

void apply_profile(TestCaptureBin* self) {
  GstCaps* raw = raw_caps_for(self->profile);
  g_object_set(self->raw_caps, "caps", raw, nullptr);
  gst_caps_unref(raw);

  GstCaps* format = self->profile ? gst_encoding_profile_get_format(self->profile) : nullptr;
  if (format) {
    g_object_set(self->caps_fix, "caps", format, nullptr);
    gst_caps_unref(format);
  }
}

void test_capture_bin_set_property(GObject* object, guint id, const GValue* value,
                                   GParamSpec* spec) {
  TestCaptureBin* self = as_bin(object);
  switch (id) {
    case PROP_PROFILE:
      // The old reference is dropped first; g_value_dup_object then takes a new one, or gives null
      // when the property is set to null.
      g_clear_object(&self->profile);
      self->profile = static_cast<GstEncodingProfile*>(g_value_dup_object(value));
      apply_profile(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void test_capture_bin_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  TestCaptureBin* self = as_bin(object);
  switch (id) {
    case PROP_PROFILE:
      g_value_set_object(value, self->profile);
      break;
    case PROP_SOURCE:
      // The value takes its own reference, so whoever reads "source" with g_object_get must unref
      // it.
      g_value_set_object(value, self->source);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void test_capture_bin_finalize(GObject* object) {
  // The profile is the one reference held here directly; the linked children belong to the parent
  // bin. Chaining up afterwards is required to free the rest of the instance.
  g_clear_object(&as_bin(object)->profile);
  G_OBJECT_CLASS(test_capture_bin_parent_class)->finalize(object);
}

void test_capture_bin_class_init(TestCaptureBinClass* klass) {
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = test_capture_bin_set_property;
  object_class->get_property = test_capture_bin_get_property;
  object_class->finalize = test_capture_bin_finalize;

  g_object_class_install_property(
      object_class, PROP_PROFILE,
      g_param_spec_object("profile", "Profile", "Encoding profile whose format the output takes",
                          GST_TYPE_ENCODING_PROFILE,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_SOURCE,
      g_param_spec_object("source", "Source", "The camera source inside the bin", GST_TYPE_ELEMENT,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  // Static because the class goes on using it after this function returns. Init looks it up by the
  // name "src" for the ghost pad.
  static GstStaticPadTemplate src_template =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                              GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream"));
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Test H.264 capture bin",
                                        "Source/Video", "Camera source and H.264 encoder for tests",
                                        "camtap tests");
}

void test_capture_bin_init(TestCaptureBin* self) {
  self->profile = nullptr;
  self->source = gst_element_factory_make("v4l2src", "source");
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* scale = gst_element_factory_make("videoscale", nullptr);
  self->raw_caps = gst_element_factory_make("capsfilter", nullptr);
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  self->caps_fix = gst_element_factory_make("capssetter", nullptr);
  if (!self->source || !convert || !scale || !self->raw_caps || !encoder || !self->caps_fix) {
    g_critical("testh264capturebin: an inner element is missing");
    return;
  }

  // Live camera video: one frame in, one frame out, so a --buffers N run ends after N.
  gst_util_set_object_arg(G_OBJECT(encoder), "tune", "zerolatency");
  gst_util_set_object_arg(G_OBJECT(encoder), "speed-preset", "ultrafast");
  // Without B-frames no frame waits for a later one. At 30 frames a second, key-int-max 30 gives a
  // keyframe at least once a second.
  g_object_set(encoder, "bframes", 0, "byte-stream", TRUE, "key-int-max", 30, nullptr);
  // join: only an H.264 stream takes the profile's fields; replace off keeps the
  // encoder's own fields (profile, level, alignment) beside them.
  g_object_set(self->caps_fix, "join", TRUE, "replace", FALSE, nullptr);
  apply_profile(self);

  gst_bin_add_many(GST_BIN(self), self->source, convert, scale, self->raw_caps, encoder,
                   self->caps_fix, nullptr);
  if (!gst_element_link_many(self->source, convert, scale, self->raw_caps, encoder,
                             self->caps_fix, nullptr)) {
    g_critical("testh264capturebin: inner link failed");
  }
  // The ghost pad keeps its own reference to its target, so ours is released below. The template
  // belongs to the class and is not unreffed.
  GstPad* inner = gst_element_get_static_pad(self->caps_fix, "src");
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
  gst_element_add_pad(GST_ELEMENT(self), gst_ghost_pad_new_from_template("src", inner, templ));
  gst_object_unref(inner);
}

gboolean plugin_init(GstPlugin* plugin) {
  // Rank NONE keeps automatic element selection from picking this bin; it has to be created by
  // name.
  return gst_element_register(plugin, "testh264capturebin", GST_RANK_NONE,
                              test_capture_bin_get_type());
}

}  // namespace

// GST_PLUGIN_DEFINE uses PACKAGE inside its expansion as well, so it must be defined before the
// macro.
#define PACKAGE "camtap-tests"
// The loader derives the descriptor symbol from the library's file name, so the name
// testcapturebin and that file name must change together.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, testcapturebin,
                  "H.264 capture bin for camtap's tests", plugin_init, "1.0", "LGPL",
                  PACKAGE, "camtap")
