// SPDX-License-Identifier: MIT
// The element table of the real binary: a missing factory ends the start where it
// always did, and a road loads only the plug-ins it runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

const char* const h264_camera = "H264:640x480=1/30";
const std::vector<std::string> camera_road = {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"};

std::vector<std::string> plus(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

TEST(Elements, AMissingRequiredElementEndsTheStartWith255AfterTheSameLines) {
  const struct {
    const char* name;
    const char* plugin_file;
    std::vector<std::string> args;
    std::string after_pipeline;  // standard output after the pipeline's line; all of it without -v
  } cases[] = {
      {"the Theora encoder, on the camera's own H.264 road, which never runs it", "libgsttheora.so",
       plus(camera_road, {"-v"}),
       "Succeeded creating element of type 'v4l2src'\n"
       "Failed to create element of type 'theoraenc'\n"},
      {"the video sink, with no replay asked for", "libgstautodetect.so", {"-v"},
       "Succeeded creating element of type 'v4l2src'\n"
       "Succeeded creating element of type 'theoraenc'\n"
       "Succeeded creating element of type 'theoradec'\n"
       "Succeeded creating element of type 'encodebin'\n"
       "Succeeded creating element of type 'decodebin'\n"
       "Failed to create element of type 'autovideosink'\n"},
      {"the camera source, quietly", "libgstvideo4linux2.so", {"-e"},
       "Failed to create element of type 'v4l2src'\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const test::plugin_farm farm = test::plugins_without(k.plugin_file);
    const std::string trace = test::make_temp_dir() + "/trace";
    camtap::child c(test::camtap_on_camera(k.args, {{"FAKE_V4L2_FORMATS", h264_camera},
                                                    {"FAKE_V4L2_TRACE", trace},
                                                    {"GST_PLUGIN_SYSTEM_PATH", farm.dir},
                                                    {"GST_REGISTRY", farm.registry}}));
    ASSERT_TRUE(c.wait(60s)) << "did not end";
    EXPECT_EQ(c.exit_code(), 255);
    const std::string out = c.standard_output();
    const std::string pipeline_line = "Succeeded creating 'pipeline'\n";
    const auto at = out.find(pipeline_line);
    const bool verbose = k.args.back() == "-v";
    EXPECT_EQ(at != std::string::npos, verbose) << out;
    EXPECT_EQ(verbose ? out.substr(at + pipeline_line.size()) : out, k.after_pipeline);
    EXPECT_EQ(test::read_file(trace), "") << "the camera was touched before the failure";
    EXPECT_FALSE(c.next_event(5s));
    EXPECT_FALSE(c.next_frame(5s));
  }
}

// A registry written while the plug-in was there lists its factory, so the start goes
// on; the element fails when the replay first makes it, and ends the run as a missing
// one would, after the capture.
TEST(Elements, AListedPluginThatFailsToLoadEndsTheRunWhereItIsFirstNeeded) {
  const test::plugin_farm farm = test::plugins_without("");
  const camtap::launch listing = test::camtap_on_camera(
      {"-i", "/nonexistent"}, {{"GST_PLUGIN_SYSTEM_PATH", farm.dir}, {"GST_REGISTRY", farm.registry}});
  camtap::child writes_registry(listing);
  ASSERT_TRUE(writes_registry.wait(60s));
  ASSERT_EQ(writes_registry.exit_code(), 255);
  ASSERT_TRUE(std::filesystem::remove(farm.dir + "/libgstautodetect.so"));

  camtap::child c(test::camtap_on_camera({"-b", "3"}, {{"GST_PLUGIN_SYSTEM_PATH", farm.dir},
                                                       {"GST_REGISTRY", farm.registry},
                                                       {"GST_REGISTRY_UPDATE", "no"}}));
  ASSERT_TRUE(c.wait(60s)) << "did not end";
  EXPECT_EQ(c.exit_code(), 255);
  EXPECT_EQ(c.standard_output(), "Failed to create element of type 'autovideosink'\n");
  int frames = 0;
  while (c.next_frame(5s)) ++frames;
  EXPECT_EQ(frames, 3 + 3) << "the capture and the Theora headers come first";
  std::vector<camtap::event> events;
  while (auto e = c.next_event(5s)) events.push_back(*e);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, camtap::event_kind::eos);
}

// encodebin takes the H.264 encoder of the highest rank: without x264 that is libav's
// OpenMAX one, which opens on no machine here. -e then gets Theora, as where there is no
// H.264 encoder at all, and the parent is told why.
TEST(Elements, AnH264EncoderThatEncodesNothingGivesTheora) {
  // Neither software H.264 encoder camtap knows: encodebin's own choice is left.
  const test::plugin_farm farm = test::plugins_without(std::vector<std::string>{"libgstx264.so", "libgstopenh264.so"});
  camtap::child c(test::camtap_on_camera(e2e::encodebin.args, {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"},
                                                              {"GST_PLUGIN_SYSTEM_PATH", farm.dir},
                                                              {"GST_REGISTRY", farm.registry}}));
  const auto frames = e2e::take(c, 5);
  ASSERT_EQ(frames.size(), 5u) << c.standard_output();
  EXPECT_TRUE(e2e::is_theora_header(frames[0].bytes, test::codec::theora));
  const auto warnings = e2e::warnings_of(c);
  e2e::end(c);
  const std::string told =
      "capture codec Theora differs from the asked H.264 (encodebin's H.264 encoder avenc_h264_omx made no frame: "
      "not-negotiated)";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, told);
  EXPECT_NE(c.standard_output().find(told + "\n"), std::string::npos) << c.standard_output();
}

// The camera's own H.264 needs no encoder, decoder or converter while it captures;
// the replay's decoders are loaded when the replay starts.
TEST(Elements, TheCameraRoadLoadsNoPluginItDoesNotRun) {
  camtap::child c(test::camtap_on_camera(camera_road, {{"FAKE_V4L2_FORMATS", h264_camera}}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.next_frame(20s)) << "no capture";
  const std::string maps = test::read_file("/proc/" + std::to_string(c.pid()) + "/maps");
  EXPECT_NE(maps.find("/libgstapp.so"), std::string::npos) << "the road's own plug-in is listed";
  for (const char* unused : {"/libgsttheora.so", "/libgstplayback.so", "/libgstencoding.so", "/libgstjpeg.so"})
    EXPECT_EQ(maps.find(unused), std::string::npos) << unused << " is loaded";
  c.close_input();
  ASSERT_TRUE(c.wait(20s));
  EXPECT_EQ(c.exit_code(), 0);
}

}  // namespace
