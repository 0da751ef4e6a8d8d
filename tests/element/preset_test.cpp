// SPDX-License-Identifier: MIT
// The installation's encoder preset, as an x264enc finds and loads it.
#include <memory>
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

// Checks that x264enc lists the installation's preset and that loading it puts the file's values
// on the encoder. Both tests start from make_encoder, which names the preset directory before
// presets are first used. The load test then reads the preset file on its own and compares each
// entry with the live property; this name serves as the preset's name and as the key file's group.
constexpr const char* preset_name = "Profile Tamrel VKRH264WebCam";

struct gobject_unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct strv_free {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct keyfile_free {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct gfree {
  void operator()(gpointer memory) const { g_free(memory); }
};

// Gives an empty pointer when x264enc is not installed, which the tests turn into a failure.
std::unique_ptr<GstElement, gobject_unref> make_encoder() {
  // Presets are cached per element type on first use: the directory goes in first.
  gst_preset_set_app_dir(CAMTAP_PRESET_DIR);
  GstElement* encoder = gst_element_factory_make("x264enc", nullptr);
  if (encoder) gst_object_ref_sink(encoder);
  return std::unique_ptr<GstElement, gobject_unref>(encoder);
}

// A null list, which GStreamer returns when there are no presets, counts as not listed.
bool listed(gchar** names, const char* name) {
  for (gchar** it = names; it && *it; ++it) {
    if (std::string(*it) == name) return true;
  }
  return false;
}

TEST(EncoderPreset, IsListedBesideTheSystemPresets) {
  auto encoder = make_encoder();
  ASSERT_TRUE(encoder);
  std::unique_ptr<gchar*, strv_free> names(gst_preset_get_preset_names(GST_PRESET(encoder.get())));
  EXPECT_TRUE(listed(names.get(), preset_name));
  // A lower version than the system file's merges with it instead of replacing it.
  EXPECT_TRUE(listed(names.get(), "Profile Baseline"));
}

TEST(EncoderPreset, LoadSetsEveryPropertyTheFileHolds) {
  auto encoder = make_encoder();
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(gst_preset_load_preset(GST_PRESET(encoder.get()), preset_name));

  std::unique_ptr<GKeyFile, keyfile_free> file(g_key_file_new());
  const std::string path = std::string(CAMTAP_PRESET_DIR) + "/GstX264Enc.prs";
  ASSERT_TRUE(g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr));
  gsize count = 0;
  std::unique_ptr<gchar*, strv_free> keys(
      g_key_file_get_keys(file.get(), preset_name, &count, nullptr));
  // An empty group would let the loop below pass without having compared anything.
  ASSERT_GT(count, 0u);

  for (gsize i = 0; i < count; ++i) {
    const char* key = keys.get()[i];
    // These entries describe the preset itself and have no property behind them. Any other key
    // without a property is a failure.
    if (g_str_has_prefix(key, "_meta/")) continue;
    SCOPED_TRACE(key);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), key);
    ASSERT_NE(spec, nullptr) << "x264enc has no such property";

    std::unique_ptr<gchar, gfree> text(g_key_file_get_value(file.get(), preset_name, key, nullptr));
    GValue expected = G_VALUE_INIT;
    g_value_init(&expected, spec->value_type);
    // Both sides are held in the property's type, so the comparison is by value and not by how the
    // file spells it.
    ASSERT_TRUE(gst_value_deserialize(&expected, text.get())) << text.get();
    GValue actual = G_VALUE_INIT;
    g_value_init(&actual, spec->value_type);
    g_object_get_property(G_OBJECT(encoder.get()), key, &actual);

    EXPECT_EQ(gst_value_compare(&expected, &actual), GST_VALUE_EQUAL) << text.get();
    g_value_unset(&expected);
    g_value_unset(&actual);
  }
}

}  // namespace
