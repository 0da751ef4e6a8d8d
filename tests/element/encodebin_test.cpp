// SPDX-License-Identifier: MIT
// encodebin set up the way path selection sets it up: the profile from the H.264 caps,
// and the element-added handler that confirms H.264 and loads the encoder preset.
#include <filesystem>
#include <memory>
#include <string>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "base/diag.h"
#include "capture/capture.h"
#include "lib/encoder.h"
#include "base/holders.h"
#include "capture/plan.h"
#include "base/settings.h"

namespace {

using element_holder = object_holder<GstElement>;

// Sinking turns the factory's floating reference into one this code owns. A factory that is not
// installed yields an empty holder instead of a failure, so a test that depends on the element has
// to check it first.
element_holder make_owned(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element != nullptr) gst_object_ref_sink(element);
  return element_holder{element};
}

struct strv_release {
  void operator()(gchar** strv) const { g_strfreev(strv); }
};
struct key_file_release {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

bool contains(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

class encodebin_setup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_console_gates(true, false);  // the handler's lines are gated on --verbose or --debug
  }
  capture_plan plan;
};

// The element an encodebin built from `factory`, searched through its nested bins.
element_holder find_added(GstElement* bin, const char* factory) {
  // Matches on the factory's name and descends into nested bins, so the encoder is found however
  // deep encodebin has put it and whatever its instance is called.
  GstIterator* it = gst_bin_iterate_all_by_element_factory_name(GST_BIN(bin), factory);
  GValue item = G_VALUE_INIT;
  element_holder found;
  // Only the first match is taken. Any other iterator result, such as the end of the list, leaves
  // the holder empty for the caller to notice.
  if (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    // The duplicate takes a reference of its own, because unsetting the item on the next line
    // drops the one the iterator handed out.
    found.reset(GST_ELEMENT(g_value_dup_object(&item)));
    g_value_unset(&item);
  }
  gst_iterator_free(it);
  return found;
}

TEST_F(encodebin_setup, x264enc_confirms_h264_and_gets_the_installation_preset) {
  // Capturing starts ahead of set_preset_dir so that whatever that call prints is in the checked
  // text too.
  testing::internal::CaptureStdout();
  set_preset_dir();  // from this binary's own path, as camtap derives it
  element_holder ebin = make_owned("encodebin");
  ASSERT_TRUE(ebin);
  caps_holder caps{make_h264_caps(352, 288, 15, 1)};
  object_holder<GstEncodingProfile> profile{make_h264_profile(caps.get(), "", true)};
  ASSERT_TRUE(profile);

  // Starts at 0 so that the 1 expected below can only come from the handler.
  plan.useH264 = 0;
  // Connected before the profile is set: encodebin adds its elements while it takes the profile,
  // and a handler connected later would miss them.
  g_signal_connect(ebin.get(), "element-added", G_CALLBACK(on_encodebin_new_element_added), &plan);
  g_object_set(ebin.get(), "profile", profile.get(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(plan.useH264, 1);
  EXPECT_TRUE(contains(out, "libgstpbutils-1.0.so.0 found dlerror is (null)\n")) << out;
  EXPECT_TRUE(contains(out, "H264 prof creation succeeded\n")) << out;
  EXPECT_TRUE(contains(out, "encodebin adding GstX264Enc \n")) << out;
  EXPECT_TRUE(contains(out, "Element GstX264Enc implements gstpreset will try to set "
                            "\"Profile Tamrel VKRH264WebCam\"\n"))
      << out;
  // The printed directory is compared in resolved form, so a CAMTAP_PRESET_DIR with ".." or
  // symbolic links in it still matches.
  const std::string dir = std::filesystem::weakly_canonical(CAMTAP_PRESET_DIR).string();
  EXPECT_TRUE(contains(out, "gst_preset_set_app_dir(" + dir + ") returned success\n")) << out;

  // The checks above hold without the preset file. Those below need it, so without the file the
  // test ends here as skipped.
  const std::string preset_file = std::string(CAMTAP_PRESET_DIR) + "/GstX264Enc.prs";
  if (!std::filesystem::exists(preset_file)) GTEST_SKIP() << "no " << preset_file;

  EXPECT_TRUE(contains(out, "\tpreset names \"Profile Tamrel VKRH264WebCam\"\n")) << out;
  EXPECT_TRUE(contains(out, "gst_preset_load_preset loading \"Profile Tamrel VKRH264WebCam\" "
                            "preset \n"))
      << out;
  // The walk stops at the match: no name after it is listed.
  const std::string match_line = "\tpreset names \"Profile Tamrel VKRH264WebCam\"\n";
  // The last "preset names" line in the output has to be the wanted one. Had the walk gone on past
  // the match, rfind would land on a later name and the comparison would fail.
  EXPECT_EQ(out.substr(out.rfind("\tpreset names"), match_line.size()), match_line) << out;
  // Loaded means every setting of the preset is now the encoder's.
  element_holder encoder = find_added(ebin.get(), "x264enc");
  ASSERT_TRUE(encoder);
  std::unique_ptr<GKeyFile, key_file_release> file{g_key_file_new()};
  ASSERT_TRUE(g_key_file_load_from_file(file.get(), preset_file.c_str(), G_KEY_FILE_NONE, nullptr));
  std::unique_ptr<gchar*, strv_release> keys{
      g_key_file_get_keys(file.get(), camtap_preset_name, nullptr, nullptr)};
  ASSERT_TRUE(keys);
  for (gchar** key = keys.get(); *key != nullptr; ++key) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), *key);
    if (spec == nullptr) continue;  // "_meta/..." entries
    g_autofree gchar* text = g_key_file_get_value(file.get(), camtap_preset_name, *key, nullptr);
    GValue wanted = G_VALUE_INIT;
    GValue actual = G_VALUE_INIT;
    g_value_init(&wanted, spec->value_type);
    g_value_init(&actual, spec->value_type);
    // The file's text is read into the property's own type and compared as a value, so two
    // spellings of the same number or enum still count as equal.
    ASSERT_TRUE(gst_value_deserialize(&wanted, text)) << *key;
    g_object_get_property(G_OBJECT(encoder.get()), *key, &actual);
    EXPECT_EQ(gst_value_compare(&wanted, &actual), GST_VALUE_EQUAL) << *key << "=" << text;
    g_value_unset(&wanted);
    g_value_unset(&actual);
  }
}

// What an added element does to the plan, called the way encodebin calls it.
struct added_case {
  // One row: the factory to make, the useH264 expected after the handler ran from 0, and whether
  // the handler is to report the element as one with presets.
  const char* factory;
  int useH264_after;
  bool walks_presets;
};

class element_added : public encodebin_setup, public ::testing::WithParamInterface<added_case> {};

TEST_P(element_added, only_an_encoder_confirms_h264) {
  const added_case& c = GetParam();
  element_holder bin = make_owned("bin");
  element_holder element = make_owned(c.factory);
  ASSERT_TRUE(element) << c.factory;
  plan.useH264 = 0;

  testing::internal::CaptureStdout();
  // The handler is called directly and the element is never put into the bin, so what is seen
  // comes from the handler alone and not from encodebin's own choices.
  on_encodebin_new_element_added(GST_BIN(bin.get()), element.get(), &plan);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(plan.useH264, c.useH264_after);
  // The handler prints the GObject type name, not the factory's: x264enc shows up as GstX264Enc.
  const std::string type_name = G_OBJECT_TYPE_NAME(element.get());
  EXPECT_TRUE(contains(out, "encodebin adding " + type_name + " \n")) << out;
  // Comparing the two booleans also checks absence: for h264parse and videoconvert the line must
  // not appear.
  EXPECT_EQ(contains(out, "Element " + type_name + " implements gstpreset"), c.walks_presets)
      << out;
}

// The last argument names each case after its factory, as in
// only_an_encoder_confirms_h264/x264enc. GoogleTest needs these names unique and free of
// characters such as dashes.
INSTANTIATE_TEST_SUITE_P(factories, element_added,
                         ::testing::Values(added_case{"x264enc", 1, true},
                                           added_case{"h264parse", 0, false},
                                           added_case{"videoconvert", 0, false}),
                         [](const auto& row) { return std::string(row.param.factory); });

TEST_F(encodebin_setup, is_silent_without_verbose_or_debug) {
  // Undoes what SetUp opened. Closed gates may silence only the printing: useH264 must still read
  // 1 afterwards.
  set_console_gates(false, false);
  element_holder bin = make_owned("bin");
  element_holder encoder = make_owned("x264enc");
  testing::internal::CaptureStdout();
  on_encodebin_new_element_added(GST_BIN(bin.get()), encoder.get(), &plan);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(plan.useH264, 1);
}

}  // namespace
