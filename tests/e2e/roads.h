// SPDX-License-Identifier: MIT
// The four roads a live parent meets, on the emulated camera at 640x480@30, and what
// a test reads of their buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace e2e {

using env_list = std::vector<std::pair<std::string, std::string>>;

struct road {
  const char* name;
  std::vector<std::string> args;
  env_list env;
  test::codec codec;
};

inline const road theora{"Theora", {"-w", "640", "-h", "480", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}},
                  test::codec::theora};
inline const road encodebin{"encodebin", {"-e", "-w", "640", "-h", "480", "-N", "30"},
                     {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}, test::codec::h264};
inline const road capture_element{"capture element",
                           {"-e", "-p", "testh264capturebin", "-w", "640", "-h", "480", "-N", "30"},
                           {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}, {"GST_PLUGIN_PATH", TEST_PLUGIN_DIR}},
                           test::codec::h264};
inline const road camera{"camera H.264", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
                  {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}, test::codec::h264};

inline camtap::launch launch_on(const road& r, env_list more = {}) {
  env_list env = r.env;
  env.insert(env.end(), more.begin(), more.end());
  return test::camtap_on_camera(r.args, env);
}

// Whether a buffer starts a picture a decoder can begin with: an IDR access unit, or a
// Theora intra frame (a data packet, first bit 0, whose second bit is 0 too).
inline bool is_keyframe(const std::vector<std::uint8_t>& b, test::codec codec) {
  if (codec == test::codec::theora) return !b.empty() && (b[0] & 0xC0) == 0;
  for (std::size_t i = 0; i + 3 < b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  return false;
}

inline bool is_theora_header(const std::vector<std::uint8_t>& b, test::codec codec) {
  return codec == test::codec::theora && !b.empty() && (b[0] & 0x80) != 0;
}

inline std::vector<camtap::data_frame> take(camtap::child& c, std::size_t count) {
  std::vector<camtap::data_frame> frames;
  while (frames.size() < count) {
    auto frame = c.next_frame(std::chrono::seconds(20));
    if (!frame) break;
    frames.push_back(std::move(*frame));
  }
  return frames;
}

inline std::vector<camtap::event> warnings_of(camtap::child& c) {
  std::vector<camtap::event> warnings;
  while (auto e = c.next_event(std::chrono::milliseconds(0)))
    if (e->kind == camtap::event_kind::warning) warnings.push_back(*e);
  return warnings;
}

inline void end(camtap::child& c) {
  c.close_input();
  ASSERT_TRUE(c.wait(std::chrono::seconds(10)));
  EXPECT_EQ(c.exit_code(), 0);
}

}  // namespace e2e
