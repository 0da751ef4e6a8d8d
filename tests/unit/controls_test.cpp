// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camtap/camera.h"

namespace {

using camtap::camera_control;

// Checks how camera controls turn into text and back, how their names are normalised, how
// unsuitable values are reported, and how a setting packs into 64 bits. The samples come from
// small builders: control sets the current value to the default, power_line adds a menu, and
// temperature is marked inactive. The tests compare exact strings, so a change of wording or key
// order in camtap's functions fails here.
camera_control control(const char* name, std::uint32_t id, const char* type, std::int64_t minimum,
                       std::int64_t maximum, std::int64_t step, std::int64_t default_value) {
  camera_control c;
  c.name = name;
  c.id = id;
  c.type = type;
  c.minimum = minimum;
  c.maximum = maximum;
  c.step = step;
  c.default_value = c.value = default_value;
  return c;
}

camera_control power_line() {
  camera_control c = control("power_line_frequency", 0x00980918, "menu", 0, 3, 1, 2);
  // Differs from the default of 2, so that mixing up the two fields shows in the text.
  c.value = 1;
  c.menu = {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}, {3, "Auto"}};
  return c;
}

camera_control temperature() {
  camera_control c = control("white_balance_temperature", 0x0098091a, "int", 2000, 6500, 1, 4000);
  c.inactive = true;
  return c;
}

TEST(ControlList, TextReadsBackAsTheSameControls) {
  camera_control unread = temperature();
  unread.read_only = unread.unread = true;
  const std::vector<camera_control> controls = {power_line(), temperature(), unread};
  const std::string text = camtap::format_controls(controls);
  EXPECT_EQ(text.substr(0, text.find("menu=")),
            "control=power_line_frequency\nid=0x00980918\ntype=menu\nminimum=0\nmaximum=3\nstep=1\ndefault=2\n"
            "value=1\n");
  EXPECT_NE(text.find("menu=1:50 Hz\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nflags=inactive\n"), std::string::npos) << text;
  // The extra line lands in the last control's block. The reader must skip it, and formatting the
  // result again must give the text without it.
  const auto back = camtap::parse_controls(text + "unknown=key\n");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ(camtap::format_controls(*back), text);
  EXPECT_TRUE((*back)[1].inactive);
  EXPECT_FALSE((*back)[1].unread);
  EXPECT_NE(text.find("\nflags=inactive,read-only,unread\n"), std::string::npos) << text;
  EXPECT_TRUE((*back)[2].read_only && (*back)[2].unread);
  // In turn: a key before any control= line, a minimum that is no number, an id without 0x, and a
  // menu entry without a colon.
  for (const char* broken : {"id=0x00980900\n", "control=gain\nminimum=low\n", "control=gain\nid=12\n",
                             "control=gain\nmenu=one\n"})
    EXPECT_FALSE(camtap::parse_controls(broken)) << broken;
}

TEST(ControlList, NamesAsV4l2CtlWritesThem) {
  const struct {
    const char* v4l2;
    const char* name;
  } cases[] = {
      {"Brightness", "brightness"},
      {"White Balance, Automatic", "white_balance_automatic"},
      {"Exposure Time, Absolute", "exposure_time_absolute"},
      {"  Odd -- name (x) ", "odd_name_x"},
  };
  // Letters become lower case, each run of other characters becomes one underscore, and none
  // remains at either end.
  for (const auto& c : cases) EXPECT_EQ(camtap::control_name_of(c.v4l2), c.name) << c.v4l2;
}

TEST(ControlList, AValueOutsideTheControlIsToldWithItsRange) {
  const camera_control pan = control("pan_absolute", 0x009a0908, "int", -36000, 36000, 3600, 0);
  const struct {
    camera_control control;
    std::int64_t value;
    const char* problem;
  } cases[] = {
      {temperature(), 6500, ""},
      {temperature(), 1999, "white_balance_temperature takes 2000 to 6500, not 1999"},
      {pan, 36001, "pan_absolute takes -36000 to 36000 in steps of 3600, not 36001"},
      {pan, 100, ""},  // the driver rounds it to its step
      {power_line(), 3, ""},
      {power_line(), 4, "power_line_frequency takes 0 (Disabled), 1 (50 Hz), 2 (60 Hz), 3 (Auto), not 4"},
  };
  // An empty string means the value is accepted. The step is named only where it is not 1, as for
  // pan_absolute, and a menu lists its items instead of a range.
  for (const auto& c : cases) EXPECT_EQ(camtap::control_value_problem(c.control, c.value), c.problem) << c.value;
}

TEST(ControlList, SettingsReadAsNumbersOrMenuItems) {
  // The id takes the upper 32 bits and the value the lower 32 in two's complement: -5 is
  // 0xFFFFFFFB, so reading it back must extend the sign or it would come out as 4294967291.
  EXPECT_EQ(camtap::set_control_value(0x00980900, -5), 0x00980900FFFFFFFBull);
  EXPECT_EQ(camtap::control_id_of(0x00980900FFFFFFFBull), 0x00980900u);
  EXPECT_EQ(camtap::control_value_of(0x00980900FFFFFFFBull), -5);
  const auto setting = camtap::parse_control_setting("power_line_frequency=50 Hz");
  ASSERT_TRUE(setting);
  EXPECT_EQ(setting->name, "power_line_frequency");
  // A label resolves to its menu index, so "50 Hz" gives 1, while "3" is read as the number
  // itself.
  EXPECT_EQ(camtap::control_setting_value(power_line(), setting->value), 1);
  EXPECT_EQ(camtap::control_setting_value(power_line(), "3"), 3);
  EXPECT_FALSE(camtap::control_setting_value(power_line(), "fifty"));
  EXPECT_FALSE(camtap::parse_control_setting("brightness"));
  EXPECT_FALSE(camtap::parse_control_setting("=5"));
  EXPECT_EQ(camtap::power_line_index("50"), 1);
  EXPECT_EQ(camtap::power_line_index("60"), 2);
  EXPECT_EQ(camtap::power_line_index("auto"), 3);
  EXPECT_FALSE(camtap::power_line_index("55"));
}

}  // namespace
