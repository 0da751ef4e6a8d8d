// SPDX-License-Identifier: MIT
// camtap's command line into its settings, through the option table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/options.h"

namespace {

// Feeds argument lists to parse_options and compares the settings that come out. The parse helper
// puts the program name first and builds the null-terminated array of writable strings that a main
// function would receive. A parse error is recorded as a test failure with its message, and the
// return value lets the caller stop.
bool parse(std::vector<std::string> args, run_settings* out) {
  args.insert(args.begin(), "camtap");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here on.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** given = argv.data();
  GError* error = nullptr;
  const bool parsed = parse_options(&argc, &given, out, &error);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return parsed;
}

TEST(OptionTable, EncodingOptionsFillTheirSettings) {
  run_settings s;
  ASSERT_TRUE(parse({"--codec", "h264", "--encoder", "x264enc", "--bitrate", "2M", "--gop", "60", "--profile", "high"},
                    &s));
  EXPECT_STREQ(s.codec, "h264");
  EXPECT_EQ(s.enableH264, 1) << "--codec h264 is -e";
  EXPECT_STREQ(s.encoder, "x264enc");
  // The suffix is decimal: 2M is 2 × 1,000,000, not 2 × 1,048,576.
  EXPECT_EQ(s.bitrate, 2000000u);
  EXPECT_EQ(s.gop, 60);
  EXPECT_STREQ(s.profile, "high");
}

// The table's defaults are the ones settings made without a command line have.
TEST(OptionTable, DefaultsAreTheSettingsOwn) {
  // Comparing with a fresh object, not with written numbers, keeps the test valid when a default
  // changes in both places and fails it when only one moves.
  const run_settings fresh;
  run_settings s;
  ASSERT_TRUE(parse({}, &s));
  EXPECT_EQ(s.num_buffers, fresh.num_buffers);
  EXPECT_EQ(s.width, fresh.width);
  EXPECT_EQ(s.height, fresh.height);
  EXPECT_EQ(s.quality, fresh.quality);
  EXPECT_EQ(s.frame_rate_numerator, fresh.frame_rate_numerator);
  EXPECT_EQ(s.frame_rate_denominator, fresh.frame_rate_denominator);
  EXPECT_EQ(s.pipewire_fd, fresh.pipewire_fd);
  EXPECT_EQ(s.reconnect_seconds, fresh.reconnect_seconds);
  EXPECT_STREQ(s.input_device, "/dev/video0");
  EXPECT_EQ(s.output_file, nullptr);
  EXPECT_EQ(s.codec, nullptr);
  EXPECT_EQ(s.bitrate, 0u);
  EXPECT_EQ(s.gop, 0);
}

}  // namespace
