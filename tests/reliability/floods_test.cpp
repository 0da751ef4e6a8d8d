// SPDX-License-Identifier: MIT
// Parents that write commands as fast as they can: live controls while the flow is
// stopped cost camtap one request of each kind, and a flood from the first byte does
// not hold up the start.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using namespace reliability;

const road roads[] = {
    {"Theora", {}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}}, false},
    {"encodebin", {"-e", "-w", "640", "-h", "480", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}, false},
    {"camera H.264", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}},
     true},
};

// `count` records of `code` with `value`, back to back, for one write.
std::vector<std::uint8_t> records(std::size_t count, std::uint8_t code, std::uint32_t value) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto record = encode_command({code, value});
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

// Keyframe requests and bitrates, alternating, 4,096 records a write.
std::vector<std::uint8_t> control_flood(std::uint32_t bitrate) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 2048; ++i) {
    for (const auto& one : {encode_command({READER_CMD_REQUEST_KEYFRAME, 0}),
                            encode_command({READER_CMD_SET_BITRATE, bitrate + static_cast<std::uint32_t>(i)})})
      bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

long file_size(const std::string& path) {
  struct stat about {};
  return stat(path.c_str(), &about) == 0 ? static_cast<long>(about.st_size) : 0;
}

// The control writes the camera got from `offset` of its trace on.
std::size_t control_writes_from(const std::string& trace, long offset) {
  std::ifstream in(trace);
  in.seekg(offset);
  std::size_t writes = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("VIDIOC_S_CTRL") != std::string::npos) ++writes;
  return writes;
}

// AddressSanitizer keeps freed memory aside (256 MB by default) before reusing it, so
// the churn of requests made and dropped shows in the resident set there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long sanitizer_kb = 256 * 1024;
#else
constexpr long sanitizer_kb = 0;
#endif

// With the flow stopped the pipeline soon stands still, and nothing uses a request up.
// After ten seconds of them camtap has grown by no more than a few frames' worth, and
// once the flow runs again the requests that waited are carried out as one of each:
// on the camera's road the camera gets at most a keyframe request and a bitrate (and
// the keyframe camtap asks for itself after the frames it lost meanwhile); on the
// encoders' roads the frames after the resume are not all keyframes, one per request.
TEST(CommandFlood, LiveControlsWhileTheFlowIsStopped) {
  for (const road& r : roads) {
    const std::string dir = test::make_temp_dir();
    auto env = r.env;
    env.emplace_back("FAKE_V4L2_TRACE", dir + "/trace");
    camtap::child c(test::camtap_on_camera(r.args, env));
    ASSERT_TRUE(c.keyframe_marks(true)) << r.name;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.next_frame(test::scaled(30s))) << r.name << ": no capture";
    ASSERT_TRUE(c.flow(false)) << r.name;
    const long before = status_kb(c.pid(), "VmRSS");

    const auto flood = control_flood(500'000);
    std::size_t written = 0;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      ASSERT_TRUE(c.write_input(flood.data(), flood.size())) << r.name << ": camtap stopped reading";
      written += flood.size() / command_size;
      while (c.next_event(0ms)) {
      }
    }
    // Every record read before the figure is taken.
    ASSERT_TRUE(test::input_read(c.pid(), test::scaled(60s))) << r.name;
    const long after = status_kb(c.pid(), "VmRSS");
    const long trace_at_resume = file_size(dir + "/trace");

    ASSERT_TRUE(c.flow(true)) << r.name;
    // The frames held since the stop come first (in the sink, the queues, the encoder's
    // look-ahead: a count of frames, not of seconds, under 200 on every road), then the
    // live ones; of these the last `live` are looked at.
    constexpr std::size_t after_resume = 400, live = 100;
    std::size_t keyframes = 0;
    for (std::size_t i = 0; i < after_resume; ++i) {
      const auto frame = c.next_frame(test::scaled(30s));
      ASSERT_TRUE(frame) << r.name << ": no frame " << i << " after the resume";
      if (i >= after_resume - live && frame->keyframe) ++keyframes;
    }
    const std::size_t camera_writes = control_writes_from(dir + "/trace", trace_at_resume);
    std::cout << "[figures] " << r.name << ": " << written << " records in 10 s, VmRSS " << before << " kB -> "
              << after << " kB; after the resume " << keyframes << " keyframes in the last " << live
              << " of " << after_resume << " frames, " << camera_writes << " control writes to the camera\n";
    EXPECT_LT(after - before, 64 * 1024 + sanitizer_kb) << r.name << ": the requests piled up";
    if (r.camera_h264) {
      EXPECT_LE(camera_writes, 3u) << r.name << ": the camera got the waiting requests one by one";
    } else {
      // Keyframes only where the encoder puts them itself (every second at most).
      EXPECT_LE(keyframes, 8u) << r.name << ": a keyframe for each request that waited";
    }
    c.close_input();
    ASSERT_TRUE(c.wait(test::scaled(30s))) << r.name;
    EXPECT_EQ(c.exit_code(), 0) << r.name;
  }
}

// A parent that writes flow records from the spawn on, without a pause, into a pipe
// grown to a megabyte: the start takes what waits when it looks, not all that keeps
// coming, so the first buffer comes while the flood still runs.
TEST(CommandFlood, StartUnderAFloodOfFlowRecords) {
  camtap::child c(test::camtap_on_camera({}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}}));
  // The child's standard input opened again: a writer of our own on its pipe, which a
  // thread may fill while this one reads descriptor 4.
  const int input = open(("/proc/" + std::to_string(c.pid()) + "/fd/0").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(input, 0);
  (void)fcntl(input, F_SETPIPE_SZ, 1 << 20);
  std::atomic<bool> seen{false}, flood_over{false};
  std::thread parent([&] {
    const auto flood = records(4096, READER_CMD_FLOW_CONTROL, 1);
    const auto until = std::chrono::steady_clock::now() + test::scaled(40s);
    while (!seen && std::chrono::steady_clock::now() < until)
      if (write(input, flood.data(), flood.size()) != static_cast<ssize_t>(flood.size())) break;
    flood_over = true;
  });
  const bool first = c.next_frame(test::scaled(60s)).has_value();
  const bool during_flood = !flood_over;
  seen = true;
  parent.join();
  close(input);
  ASSERT_TRUE(first) << "no buffer at all";
  EXPECT_TRUE(during_flood) << "the first buffer waited for the flood's end";
  c.close_input();
  ASSERT_TRUE(c.wait(test::scaled(30s)));
  EXPECT_EQ(c.exit_code(), 0);
}

}  // namespace
