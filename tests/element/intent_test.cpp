// SPDX-License-Identifier: MIT
// The intent table against the real encoders: every property a row names exists on the
// encoder and reads the value the row gives it, so a misspelt name or value (which
// GStreamer would only log) fails here.
#include <string>
#include <utility>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camtap/encoders.h"
#include "lib/encoder.h"

namespace {

std::string value_text(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(element), property, &value);
  gchar* text = gst_value_serialize(&value);
  std::string shown = text != nullptr ? text : "";
  g_free(text);
  g_value_unset(&value);
  return shown;
}

// The hardware encoders' stand-ins (tests/hwenc) carry their real properties.
void add_hardware_stand_ins() { gst_registry_scan_path(gst_registry_get(), HWENC_PLUGIN_DIR); }

// A structure as its text, any other value as value_text gives it.
std::string shown_value(GstElement* element, const char* property) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (spec == nullptr || spec->value_type != GST_TYPE_STRUCTURE) return value_text(element, property);
  GstStructure* structure = nullptr;
  g_object_get(element, property, &structure, nullptr);
  if (structure == nullptr) return "";
  gchar* text = gst_structure_to_string(structure);
  std::string shown = text;
  g_free(text);
  gst_structure_free(structure);
  return shown;
}

TEST(EncoderIntent, EveryRowNamesPropertiesItsInstalledEncoderHas) {
  add_hardware_stand_ins();
  int checked = 0;
  for (const camtap::encoder_intent& row : camtap::encoder_intents()) {
    GstElement* encoder = gst_element_factory_make(row.factory, nullptr);
    if (encoder == nullptr) continue;  // not installed here
    gst_object_ref_sink(encoder);
    ++checked;
    // A row's numbers in a controls structure are the driver's to know.
    for (const char* property : {row.bitrate_property, row.gop_property, row.controls_property})
      if (property != nullptr && (row.controls_property == nullptr || property == row.controls_property))
        EXPECT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), property), nullptr)
            << row.factory << " " << property;
    if (row.fixed != nullptr) {
      gchar** pairs = g_strsplit(row.fixed, " ", -1);
      for (gchar** pair = pairs; *pair != nullptr; ++pair) {
        gchar** name_value = g_strsplit(*pair, "=", 2);
        ASSERT_NE(name_value[1], nullptr) << row.factory << " " << *pair;
        ASSERT_NE(g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), name_value[0]), nullptr)
            << row.factory << " " << name_value[0];
        // The value reads as the property's type and lies in its range.
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder), name_value[0]);
        GValue value = G_VALUE_INIT;
        g_value_init(&value, spec->value_type);
        EXPECT_TRUE(gst_value_deserialize_with_pspec(&value, name_value[1], spec)) << row.factory << " " << *pair;
        EXPECT_FALSE(g_param_value_validate(spec, &value)) << row.factory << " " << *pair << " is out of range";
        g_value_unset(&value);
        g_strfreev(name_value);
      }
      g_strfreev(pairs);
    }
    gst_object_unref(encoder);
  }
  EXPECT_GT(checked, 0);
}

// The preset's numbers reach an encoder without a preset file, and asked ones replace
// them, in the property's own unit; x264enc keeps its preset file's unless asked.
TEST(EncoderIntent, BitrateAndGopInEachEncodersUnit) {
  const struct {
    const char* factory;
    guint64 bitrate;
    int gop;
    const char* bitrate_shown;
    const char* gop_shown;
  } cases[] = {
      {"vp8enc", 0, 0, "2048000", "30"},        {"vp8enc", 500000, 15, "500000", "15"},
      {"openh264enc", 500000, 15, "500000", "15"}, {"av1enc", 500000, 15, "500", "15"},
      {"x264enc", 0, 0, "2048", "0"},           {"x264enc", 500000, 15, "500", "15"},
      {"theoraenc", 500000, 0, "500", "64"},
  };
  for (const auto& c : cases) {
    GstElement* encoder = gst_element_factory_make(c.factory, nullptr);
    if (encoder == nullptr) continue;
    gst_object_ref_sink(encoder);
    apply_encoder_intent(encoder, c.bitrate, c.gop);
    const camtap::encoder_intent* row = camtap::intent_of(c.factory);
    ASSERT_NE(row, nullptr) << c.factory;
    EXPECT_EQ(value_text(encoder, row->bitrate_property), c.bitrate_shown) << c.factory;
    EXPECT_EQ(value_text(encoder, row->gop_property), c.gop_shown) << c.factory;
    gst_object_unref(encoder);
  }
}

// The preset's intent on each hardware encoder, and a live bitrate after it: in its own
// unit, and for v4l2h264enc in its controls, which keep the others beside it.
TEST(EncoderIntent, HardwareRowsSetTheirEncodersOwnProperties) {
  add_hardware_stand_ins();
  const struct {
    const char* factory;
    std::vector<std::pair<const char*, const char*>> after_intent;
    std::pair<const char*, const char*> after_live_bitrate;
  } cases[] = {
      {"v4l2h264enc",
       {{"extra-controls", "controls, video_bitrate_mode=(int)1, repeat_sequence_header=(int)1, "
                           "video_bitrate=(int)500000, h264_i_frame_period=(int)15;"}},
       {"extra-controls", "controls, video_bitrate_mode=(int)1, repeat_sequence_header=(int)1, "
                          "video_bitrate=(int)1500000, h264_i_frame_period=(int)15;"}},
      {"vah264enc",
       {{"bitrate", "500"}, {"key-int-max", "15"}, {"rate-control", "cbr"}, {"b-frames", "0"}, {"ref-frames", "1"}},
       {"bitrate", "1500"}},
      {"vaapih264enc",
       {{"bitrate", "500"}, {"keyframe-period", "15"}, {"rate-control", "cbr"}, {"max-bframes", "0"}},
       {"bitrate", "1500"}},
      {"nvh264enc",
       {{"bitrate", "500"}, {"gop-size", "15"}, {"rc-mode", "cbr"}, {"preset", "low-latency-hq"},
        {"bframes", "0"}, {"rc-lookahead", "0"}, {"zerolatency", "true"}},
       {"bitrate", "1500"}},
  };
  for (const auto& c : cases) {
    GstElement* encoder = gst_element_factory_make(c.factory, nullptr);
    ASSERT_NE(encoder, nullptr) << c.factory;
    gst_object_ref_sink(encoder);
    apply_encoder_intent(encoder, 500000, 15);
    for (const auto& [property, shown] : c.after_intent) EXPECT_EQ(shown_value(encoder, property), shown) << c.factory;
    EXPECT_TRUE(set_encoder_bitrate(encoder, 1500000)) << c.factory;
    EXPECT_EQ(shown_value(encoder, c.after_live_bitrate.first), c.after_live_bitrate.second) << c.factory;
    gst_object_unref(encoder);
  }
}

}  // namespace
