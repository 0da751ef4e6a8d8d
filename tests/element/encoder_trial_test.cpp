// SPDX-License-Identifier: MIT
// The one-frame test encode, against the hardware encoders' stand-ins (tests/hwenc) and
// x264enc: which encoders it lets through, which it stops and why, and that a run tries
// each once.
#include <cstdlib>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "camtap/encoders.h"
#include "lib/encoder_trial.h"

namespace {

class encoder_trial : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scan returns TRUE only when it changed the registry. From the second test on it may find
    // nothing new, so a plugin that is already registered counts as well.
    ASSERT_TRUE(gst_registry_scan_path(gst_registry_get(), HWENC_PLUGIN_DIR) ||
                gst_registry_find_plugin(gst_registry_get(), "testhwenc") != nullptr);
  }
  void TearDown() override { g_unsetenv("FAKE_HWENC_FAIL"); }
};

const trial_picture cif{"I420", 352, 288, 15, 1};

TEST_F(encoder_trial, lets_an_encoder_through_that_makes_a_frame) {
  for (const char* factory : {"x264enc", "v4l2h264enc", "vah264enc", "vah264lpenc", "vaapih264enc", "nvh264enc"})
    EXPECT_EQ(encoder_trial_trouble(factory, cif, {}, encoder_trials::deadline), "") << factory;
  // A camera's packed format reaches the encoder's own formats through the converter.
  EXPECT_EQ(encoder_trial_trouble("vah264enc", {"YUY2", 640, 480, 30, 1}, {}, encoder_trials::deadline), "");
}

TEST_F(encoder_trial, stops_an_encoder_that_cannot_encode_here) {
  g_setenv("FAKE_HWENC_FAIL", "vah264enc", TRUE);
  const struct {
    const char* name;
    const char* factory;
    trial_picture picture;
    const char* said;
  } cases[] = {
      {"driver refuses the frame", "vah264enc", cif, "Failed to encode frame"},
      {"size below the encoder's least", "nvh264enc", {"I420", 64, 48, 15, 1}, "does not take I420 video of that size"},
      {"not installed", "nosuchh264enc", cif, "it cannot be made"},
      {"profile it does not make", "vah264enc", {"I420", 352, 288, 15, 1, "video/x-h264", "high-4:4:4"},
       "does not make video/x-h264 of profile high-4:4:4"},
  };
  for (const auto& c : cases) {
    // Each row fails for a different reason, so the text is checked and not just that there is
    // some: a trial that stopped for the wrong cause would fail here.
    const std::string trouble = encoder_trial_trouble(c.factory, c.picture, {}, encoder_trials::deadline);
    EXPECT_NE(trouble.find(c.said), std::string::npos) << c.name << ": " << trouble;
  }
  // The others are unaffected by one that fails.
  EXPECT_EQ(encoder_trial_trouble("nvh264enc", cif, {}, encoder_trials::deadline), "");
}

TEST_F(encoder_trial, a_run_tries_each_encoder_and_picture_once_with_its_settings) {
  encoder_trials trials;
  int setups = 0;
  guint bitrate = 0;
  // The count shows how many trials really ran. The bitrate is read back in here because the test
  // has no other access to the trial's encoder.
  const trial_setup setup = [&](GstElement* encoder) {
    ++setups;
    g_object_set(encoder, "bitrate", 750u, nullptr);
    g_object_get(encoder, "bitrate", &bitrate, nullptr);
  };
  EXPECT_EQ(trials.trouble("nvh264enc", cif, setup), "");
  EXPECT_EQ(trials.trouble("nvh264enc", cif, setup), "");
  // The second, identical call must be answered from memory, without another setup.
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(bitrate, 750u);
  // Another picture is another trial, and a failure is kept as well.
  g_setenv("FAKE_HWENC_FAIL", "nvh264enc", TRUE);
  EXPECT_NE(trials.trouble("nvh264enc", {"I420", 320, 240, 15, 1}, setup), "");
  EXPECT_NE(trials.trouble("nvh264enc", {"I420", 320, 240, 15, 1}, setup), "");
  // The new size adds one trial, taking the count from 1 to 2. Were failures not remembered, the
  // repeated call would make it 3.
  EXPECT_EQ(setups, 2);
}

// --encoder auto: hardware first, each one only once its trial passes, then software.
TEST_F(encoder_trial, auto_takes_the_first_hardware_encoder_whose_trial_passes) {
  const std::vector<std::string> all_hardware{"v4l2h264enc", "vah264enc", "vah264lpenc", "vaapih264enc",
                                              "nvh264enc"};
  const struct {
    const char* name;
    const char* failing;  // FAKE_HWENC_FAIL
    bool checked;
    const char* taken;
    std::vector<std::string> skipped;
  } cases[] = {
      {"every one works", "", true, "v4l2h264enc", {}},
      {"the first two fail their frame", "v4l2h264enc,vah264enc", true, "vah264lpenc", {"v4l2h264enc", "vah264enc"}},
      {"all fail", "v4l2h264enc,vah264enc,vah264lpenc,vaapih264enc,nvh264enc", true, "x264enc", all_hardware},
      {"no check: none is taken untried", "", false, "x264enc", all_hardware},
  };
  for (const auto& c : cases) {
    g_setenv("FAKE_HWENC_FAIL", c.failing, TRUE);
    // Fresh for each row: a remembered pass for v4l2h264enc from the first row would hide its
    // failure in the second.
    encoder_trials trials;
    const camtap::hardware_check check = [&trials](const char* factory) { return trials.trouble(factory, cif); };
    std::vector<camtap::skipped_encoder> skipped;
    std::string problem;
    EXPECT_EQ(camtap::encoder_for(camtap::codec::h264, "auto", &problem, c.checked ? check : nullptr, &skipped),
              c.taken)
        << c.name;
    std::vector<std::string> skipped_names;
    for (const camtap::skipped_encoder& s : skipped) {
      skipped_names.push_back(s.factory);
      EXPECT_FALSE(s.reason.empty()) << c.name;
    }
    // Order counts, and only encoders passed over on the way are listed. In the second row that is
    // v4l2h264enc and vah264enc; vaapih264enc and nvh264enc come after the one taken and are left
    // out.
    EXPECT_EQ(skipped_names, c.skipped) << c.name;
  }
}

}  // namespace
