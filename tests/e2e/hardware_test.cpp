// SPDX-License-Identifier: MIT
// --encoder auto with hardware H.264 encoders, against their stand-ins (tests/hwenc):
// which one camtap takes, what it passes over, that its settings and the live commands
// reach the encoder's own properties, and that the stream decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::vector<std::string> asked{"--codec", "h264", "--encoder", "auto", "--bitrate", "600000", "--gop", "12",
                                     "--profile", "constrained-baseline", "-w", "640", "-h", "480", "-N", "30"};

// The stand-ins as the environment makes them: only `present` installed (all for
// null), `failing` failing their first frame, and what they were given written to `log`.
env_list stand_ins(const char* present, const char* failing, const std::string& log) {
  env_list env{{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"},
               {"GST_PLUGIN_PATH", HWENC_PLUGIN_DIR},
               {"FAKE_HWENC_FAIL", failing},
               {"FAKE_HWENC_LOG", log}};
  if (present != nullptr) env.emplace_back("FAKE_HWENC_PRESENT", present);
  return env;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// camtap carries out one command before it reads the next: once it has read a bitrate
// of 0 (which it ignores) written after the others, they have all taken effect.
bool commands_taken(camtap::child& c) { return c.set_bitrate(0) && test::input_read(c.pid(), test::scaled(20s)); }

void expect_decodes(const std::vector<camtap::data_frame>& frames, const char* name) {
  const auto indices = test::decode_sequences(test::payloads(frames), test::codec::h264);
  EXPECT_EQ(indices.size(), frames.size()) << name << ": the stream does not decode";
  EXPECT_TRUE(test::in_camera_order(indices)) << name;
}

// Each hardware encoder, alone on the machine, is taken; the options reach it in its own
// words, a keyframe request and a new bitrate reach it live, and its stream decodes.
TEST(HardwareEncoders, EachPresentAloneIsTakenAndSteered) {
  const struct {
    const char* factory;
    std::vector<std::string> given;  // lines of the log
    std::string live_bitrate;
  } cases[] = {
      {"v4l2h264enc",
       {"extra-controls=controls, video_bitrate_mode=(int)1, repeat_sequence_header=(int)1, "
        "video_bitrate=(int)600000, h264_i_frame_period=(int)12;"},
       "video_bitrate=(int)900000"},
      {"vah264enc", {"rate-control=cbr", "b-frames=0", "ref-frames=1", "bitrate=600", "key-int-max=12"}, "bitrate=900"},
      {"vah264lpenc", {"rate-control=cbr", "bitrate=600", "key-int-max=12"}, "bitrate=900"},
      {"vaapih264enc", {"rate-control=cbr", "max-bframes=0", "refs=1", "bitrate=600", "keyframe-period=12"},
       "bitrate=900"},
      {"nvh264enc",
       {"preset=low-latency-hq", "rc-mode=cbr", "bframes=0", "rc-lookahead=0", "zerolatency=true", "bitrate=600",
        "gop-size=12"},
       "bitrate=900"},
  };
  for (const auto& c : cases) {
    const std::string log = test::make_temp_dir() + "/hwenc.log";
    camtap::launch how = test::camtap_on_camera(asked, stand_ins(c.factory, "", log));
    camtap::child child(how);
    ASSERT_TRUE(child.running()) << c.factory << ": " << child.failure();
    auto frames = take(child, 10);
    ASSERT_EQ(frames.size(), 10u) << c.factory << ": " << child.failure();
    ASSERT_TRUE(child.request_keyframe());
    ASSERT_TRUE(child.set_bitrate(900'000));
    ASSERT_TRUE(commands_taken(child));
    for (auto& f : take(child, 10)) frames.push_back(std::move(f));
    end(child);

    const std::string given = test::read_file(log);
    for (const std::string& line : c.given)
      EXPECT_NE(given.find(std::string(c.factory) + " " + line), std::string::npos)
          << c.factory << " was not given " << line << "; it was given:\n" << given;
    EXPECT_NE(given.find(std::string(c.factory) + " caps=video/x-h264"), std::string::npos) << c.factory;
    EXPECT_NE(given.find("profile=(string)constrained-baseline"), std::string::npos) << given;
    EXPECT_NE(given.find(std::string(c.factory) + " force-key-unit"), std::string::npos) << given;
    EXPECT_NE(given.find(c.live_bitrate), std::string::npos) << c.factory << " got no live bitrate:\n" << given;
    EXPECT_EQ(child.standard_error().find("skipped"), std::string::npos) << child.standard_error();
    expect_decodes(frames, c.factory);
  }
}

// One that fails its trial frame is passed over, said on standard error, and never
// reaches the capture; with none left camtap encodes in software.
TEST(HardwareEncoders, AutoPassesOverOneThatFailsItsTrialFrame) {
  const struct {
    const char* name;
    const char* failing;
    const char* taken;  // null: software
  } cases[] = {
      {"the first two fail", "v4l2h264enc,vah264enc", "vah264lpenc"},
      {"all fail", "v4l2h264enc,vah264enc,vah264lpenc,vaapih264enc,nvh264enc", nullptr},
  };
  for (const auto& c : cases) {
    const std::string log = test::make_temp_dir() + "/hwenc.log";
    camtap::child child(test::camtap_on_camera(asked, stand_ins(nullptr, c.failing, log)));
    const auto frames = take(child, 10);
    ASSERT_EQ(frames.size(), 10u) << c.name << ": " << child.failure();
    end(child);

    const std::string given = test::read_file(log);
    gchar** failing = g_strsplit(c.failing, ",", -1);
    for (gchar** name = failing; *name != nullptr; ++name) {
      EXPECT_NE(child.standard_error().find(std::string("camtap: encoder ") + *name + " skipped: "), std::string::npos)
          << c.name << ": " << child.standard_error();
      // Made for its trial, and never for the capture.
      EXPECT_EQ(count_of(given, std::string(*name) + " made"), 1u) << c.name << " " << *name << ":\n" << given;
    }
    g_strfreev(failing);
    if (c.taken != nullptr) {
      EXPECT_GE(count_of(given, std::string(c.taken) + " made"), 2u) << c.name << ":\n" << given;
      EXPECT_NE(given.find(std::string(c.taken) + " caps="), std::string::npos) << c.name << ":\n" << given;
    }
    expect_decodes(frames, c.name);
  }
}

}  // namespace
