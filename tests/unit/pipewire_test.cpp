// SPDX-License-Identifier: MIT
// The rules that turn a PipeWire node's formats into camtap's road, and a target into a
// node: the same interval rule as the V4L2 probe, and the session manager's default.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

#include "camtap/pipewire.h"

namespace {

// Checks camtap's reading of PipeWire cameras on nodes and pods made by hand, so no PipeWire
// server is needed. A target picks one node, the node's formats become the probe's flags, and a
// capture path with those formats becomes the caps asked of the source. Controls go both ways:
// PropInfo pods describe them, a Props pod fills in their values, and another Props pod sets one.
// The node helper calls gst_init first because caps cannot be parsed without it; repeated calls do
// nothing.
camtap::pipewire_camera node(const char* name, const char* serial, int priority, const char* formats) {
  gst_init(nullptr, nullptr);
  camtap::pipewire_camera camera;
  camera.name = name;
  camera.serial = serial;
  camera.description = name;
  camera.priority = priority;
  camera.formats.reset(gst_caps_from_string(formats));
  return camera;
}

// An empty target goes first to the session's default, then to the highest priority, then to the
// newest. A target that is given is matched by name or serial and beats the default.
TEST(PipeWireRules, TheTargetIsANameOrASerialAndTheDefaultIsTheSessionManagers) {
  std::vector<camtap::pipewire_camera> cameras;
  cameras.push_back(node("old", "18", 0, "video/x-raw"));
  cameras.push_back(node("new", "40", 0, "video/x-raw"));
  cameras.push_back(node("preferred", "30", 1000, "video/x-raw"));
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "old")->name, "old");
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "40")->name, "new");
  // A target that matches no node gives null; it does not fall back to the default.
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "nosuch"), nullptr);
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "preferred");
  cameras[0].session_default = true;
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "old") << "the session's default first";
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "40")->name, "new") << "a target before the default";
  cameras[0].session_default = false;
  // Removes "preferred", whose priority of 1000 would settle the choice, and leaves two nodes of
  // priority 0.
  cameras.pop_back();
  EXPECT_EQ(camtap::choose_pipewire_camera(cameras, "")->name, "new") << "equal priority: the newest";
  EXPECT_EQ(camtap::choose_pipewire_camera({}, ""), nullptr);
  // The list keeps the order of the vector, not that of preference.
  EXPECT_EQ(camtap::pipewire_camera_list(cameras), "old (serial 18), new (serial 40)");
  EXPECT_EQ(camtap::pipewire_target_of("pipewire:fake-camera"), "fake-camera");
  EXPECT_FALSE(camtap::is_pipewire_input("/dev/video0"));
}

// The four flags ask different things. camera_h264 needs the native stream wanted and the size
// offered, but not the rate: at 25/1 it stays 1. camera_mjpeg needs only that the node has JPEG at
// some size, so it is 1 even at 640x360. The two rate flags need size and rate together in one
// format.
TEST(PipeWireRules, TheNodesFormatsGiveTheProbesFlags) {
  const char* webcam =
      "video/x-raw, format=(string)YUY2, width=(int)640, height=(int)480, framerate=(fraction){ 30/1, 15/1 }; "
      "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1; "
      "video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, width=(int)640, height=(int)480, "
      "framerate=(fraction)30/1";
  const struct {
    const char* formats;
    bool native;
    int width, height, numerator, denominator;
    camtap::camera_flags flags;  // camera_h264, camera_mjpeg, raw_rate_ok, mjpeg_rate_ok
  } cases[] = {
      {webcam, true, 640, 480, 30, 1, {1, 1, 1, 0}},
      {webcam, false, 640, 480, 15, 1, {0, 1, 1, 0}},
      {webcam, true, 1280, 720, 30, 1, {0, 1, 0, 1}},   // no H.264 at that size: not the camera's road
      {webcam, true, 640, 480, 25, 1, {1, 1, 0, 0}},    // a rate it lacks
      {webcam, true, 640, 360, 30, 1, {0, 1, 0, 0}},    // a size it lacks
      // 30000/1001 matches an interval of 1001/30000 only, by the cross products.
      {"video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction)30000/1001", false,
       640, 480, 30000, 1001, {0, 0, 1, 0}},
      {"video/x-raw, format=(string)NV12, width=(int)640, height=(int)480, framerate=(fraction)30000/1001", false,
       640, 480, 30, 1, {0, 0, 0, 0}},
      // Ranges: any size within; a rate range counts by its highest rate, as the V4L2 probe's.
      {"video/x-raw, format=(string){ RGB, UYVY }, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ], "
       "framerate=(fraction)[ 0/1, 30/1 ]",
       false, 640, 480, 30, 1, {0, 0, 1, 0}},
      {"video/x-raw, format=(string){ RGB, UYVY }, width=(int)[ 1, 4096 ], height=(int)[ 1, 4096 ], "
       "framerate=(fraction)[ 0/1, 30/1 ]",
       false, 640, 480, 15, 1, {0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    const auto camera = node("n", "1", 0, k.formats);
    const auto f = camtap::probe_pipewire_camera(camera, k.native, k.width, k.height, k.numerator, k.denominator);
    // Names the row in a failure, as the checks below print only a flag.
    SCOPED_TRACE(std::string(k.formats) + " at " + std::to_string(k.width) + "x" + std::to_string(k.height) + "@" +
                 std::to_string(k.numerator) + "/" + std::to_string(k.denominator));
    EXPECT_EQ(f.camera_h264, k.flags.camera_h264);
    EXPECT_EQ(f.camera_mjpeg, k.flags.camera_mjpeg);
    EXPECT_EQ(f.raw_rate_ok, k.flags.raw_rate_ok);
    EXPECT_EQ(f.mjpeg_rate_ok, k.flags.mjpeg_rate_ok);
  }
}

// What the source asks of the node names what the node has of what was asked: a raw
// filter must name a format, or PipeWire's V4L2 node refuses to negotiate.
TEST(PipeWireRules, TheSourceAsksForWhatTheNodeOffers) {
  // UYVY stands first in the format list, and it is the one the raw filters below must name.
  const auto camera = node("n", "1", 0,
                           "video/x-raw, format=(string){ UYVY, RGB }, width=(int)640, height=(int)480, "
                           "framerate=(fraction)30/1; image/jpeg, width=(int)1280, height=(int)720, "
                           "framerate=(fraction)30/1");
  // With no raw format here, a path that would negotiate raw has to take JPEG and have it decoded.
  const auto mjpeg_only = node("m", "2", 0, "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1");
  const struct {
    const camtap::pipewire_camera* camera;
    camtap::capture_path path;
    int width, height;
    const char* caps;
    bool decode;
  } cases[] = {
      {&camera, camtap::capture_path::encodebin_raw_rate, 640, 480,
       "video/x-raw, format=(string)UYVY, width=(int)640, height=(int)480, framerate=(fraction)30/1", false},
      {&camera, camtap::capture_path::encodebin_negotiated, 320, 240, "video/x-raw, format=(string)UYVY", false},
      {&camera, camtap::capture_path::theora_mjpeg_rate, 1280, 720,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", false},
      {&mjpeg_only, camtap::capture_path::theora_negotiated, 1280, 720,
       "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1", true},
  };
  // A rate path pins size and rate as well as format. A negotiated path on a raw node names the
  // format alone, so 320x240, which the node lacks, does not appear in the filter. decode is true
  // only where JPEG stands in for raw: theora_mjpeg_rate asks for JPEG too, yet leaves it false.
  for (const auto& k : cases) {
    bool decode = false;
    const auto caps = camtap::pipewire_source_caps(*k.camera, k.path, k.width, k.height, 30, 1, &decode);
    g_autofree gchar* text = gst_caps_to_string(caps.get());
    // The whole text is compared, so the order of the fields counts as well.
    EXPECT_STREQ(text, k.caps);
    EXPECT_EQ(decode, k.decode) << text;
  }
}

// A node's controls as PipeWire describes them: the V4L2 source's PropInfo forms (a
// range with its step, a switch, a menu with labels), the node's own properties left
// out, a control of fractions left out, values taken from a Props param where a node
// reports them, and the Props param that sets one.
TEST(PipeWireControls, PropInfoAndPropsReadAsTheCamerasControls) {
  // The pods are built inside this array and the pointers kept below lead into it. The builder has
  // no way to grow, so a test that adds many more pods needs a larger array.
  std::uint8_t buffer[4096];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  // The labels are finished in their own buffer first; SPA_POD_Pod later copies them into the
  // PropInfo of the exposure control.
  std::uint8_t label_buffer[256];
  spa_pod_builder l = SPA_POD_BUILDER_INIT(label_buffer, sizeof label_buffer);
  spa_pod_frame frame{};
  spa_pod_builder_push_struct(&l, &frame);
  // Values and labels alternate, and the null ends the argument list.
  spa_pod_builder_add(&l, SPA_POD_Int(1), SPA_POD_String("Manual Mode"), SPA_POD_Int(3),
                      SPA_POD_String("Aperture Priority Mode"), nullptr);
  const auto* labels = static_cast<spa_pod*>(spa_pod_builder_pop(&l, &frame));
  std::vector<spa_pod*> infos;
  // The device path is a property of the node and not a control, so it must yield nothing;
  // brightness is then the first control.
  infos.push_back(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_device),
      SPA_PROP_INFO_description, SPA_POD_String("The V4L2 device"), SPA_PROP_INFO_type, SPA_POD_String("/dev/video0"))));
  // The arguments are default, minimum, maximum and step.
  infos.push_back(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_brightness),
      SPA_PROP_INFO_description, SPA_POD_String("Brightness"), SPA_PROP_INFO_type,
      SPA_POD_CHOICE_STEP_Int(128, 0, 255, 1))));
  // V4L2 controls without a PipeWire property of their own use the custom range: the key is its
  // start plus the V4L2 id, so subtracting the start gives the id back.
  infos.push_back(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
      SPA_POD_Id(SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE), SPA_PROP_INFO_description,
      SPA_POD_String("White Balance, Automatic"), SPA_PROP_INFO_type, SPA_POD_CHOICE_Bool(true))));
  // The 1 counts the values that follow and is not a choice itself; 3 is the default. The choice
  // therefore does not tell the menu's range, and the expected 1 to 3 comes from the labels.
  infos.push_back(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id,
      SPA_POD_Id(SPA_PROP_START_CUSTOM + V4L2_CID_EXPOSURE_AUTO), SPA_PROP_INFO_description,
      SPA_POD_String("Auto Exposure"), SPA_PROP_INFO_type, SPA_POD_CHOICE_ENUM_Int(1, 3), SPA_PROP_INFO_labels,
      SPA_POD_Pod(labels))));
  // A float choice gives no control, which leaves three controls from five descriptions.
  infos.push_back(static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_PropInfo, SPA_PARAM_PropInfo, SPA_PROP_INFO_id, SPA_POD_Id(SPA_PROP_contrast),
      SPA_PROP_INFO_description, SPA_POD_String("Contrast"), SPA_PROP_INFO_type,
      SPA_POD_CHOICE_RANGE_Float(1.0f, 0.0f, 2.0f))));
  std::vector<camtap::pipewire_control> controls;
  for (const spa_pod* info : infos)
    if (auto control = camtap::pipewire_control_of(info)) controls.push_back(std::move(*control));
  // Fatal on a mismatch, because the three elements are indexed below.
  ASSERT_EQ(controls.size(), 3u);
  const camtap::camera_control& brightness = controls[0].control;
  // The name is made from the description: lower case, with an underscore for the space or comma
  // and space between words.
  EXPECT_EQ(brightness.name, "brightness");
  // Brightness has a PipeWire property of its own, so its id has to be looked up and not computed
  // from the key.
  EXPECT_EQ(brightness.id, static_cast<std::uint32_t>(V4L2_CID_BRIGHTNESS));
  EXPECT_EQ(brightness.type, "int");
  // PropInfo gives a default but no current value, so value starts as the default, 128, and unread
  // marks it as not reported by the node.
  EXPECT_EQ(std::vector<std::int64_t>({brightness.minimum, brightness.maximum, brightness.step, brightness.default_value,
                                       brightness.value}),
            std::vector<std::int64_t>({0, 255, 1, 128, 128}));
  EXPECT_TRUE(brightness.unread);
  const camtap::camera_control& automatic = controls[1].control;
  EXPECT_EQ(automatic.name, "white_balance_automatic");
  EXPECT_EQ(automatic.id, static_cast<std::uint32_t>(V4L2_CID_AUTO_WHITE_BALANCE));
  EXPECT_EQ(automatic.type, "bool");
  // A switch is held as a number from 0 to 1.
  EXPECT_EQ(automatic.maximum, 1);
  EXPECT_EQ(automatic.value, 1);
  const camtap::camera_control& exposure = controls[2].control;
  EXPECT_EQ(exposure.name, "auto_exposure");
  EXPECT_EQ(exposure.type, "menu");
  EXPECT_EQ(exposure.menu, (std::vector<std::pair<std::int64_t, std::string>>{{1, "Manual Mode"},
                                                                               {3, "Aperture Priority Mode"}}));
  EXPECT_EQ(std::vector<std::int64_t>({exposure.minimum, exposure.maximum, exposure.value}),
            std::vector<std::int64_t>({1, 3, 3}));

  // A newer node says what its controls hold; a value it does not give stays unread.
  const spa_pod* props = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props, SPA_PROP_device, SPA_POD_String("/dev/video0"),
      SPA_PROP_brightness, SPA_POD_Int(200), SPA_PROP_START_CUSTOM + V4L2_CID_AUTO_WHITE_BALANCE, SPA_POD_Bool(false)));
  // Updates the controls in place, so 200 replaces the default of 128 and clears unread.
  camtap::take_pipewire_values(props, controls);
  EXPECT_EQ(controls[0].control.value, 200);
  EXPECT_FALSE(controls[0].control.unread);
  EXPECT_EQ(controls[1].control.value, 0);
  EXPECT_TRUE(controls[2].control.unread);

  // The set: the property's own key, a switch as a Bool.
  for (const auto& [control, value] : {std::pair{&controls[0], 77}, {&controls[1], 1}}) {
    // Built by the same builder, so it takes up more of the same buffer behind the earlier pods.
    const spa_pod* setting = camtap::pipewire_control_setting(&b, *control, value);
    ASSERT_TRUE(spa_pod_is_object_type(setting, SPA_TYPE_OBJECT_Props));
    // The lookup uses the PipeWire key kept with the control, not the V4L2 id.
    const spa_pod_prop* prop = spa_pod_find_prop(setting, nullptr, control->property);
    ASSERT_NE(prop, nullptr);
    int32_t number = 0;
    bool truth = false;
    // The pod's type must fit the control: spa_pod_get_int fails on a Bool and spa_pod_get_bool on
    // an Int, so each kind is read with its own getter.
    if (control->control.type == "bool") {
      ASSERT_EQ(spa_pod_get_bool(&prop->value, &truth), 0);
      EXPECT_TRUE(truth);
    } else {
      ASSERT_EQ(spa_pod_get_int(&prop->value, &number), 0);
      EXPECT_EQ(number, 77);
    }
  }
}

}  // namespace
