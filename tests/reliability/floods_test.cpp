// SPDX-License-Identifier: MIT
// Parents that write commands as fast as they can: live controls while the flow is
// stopped cost camtap one request of each kind, and a flood from the first byte does
// not hold up the start. A camera whose controls change at every frame costs the
// parent one list a buffer at most.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <fcntl.h>
#include <poll.h>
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

// How many times the camera's brightness was changed from outside, by its trace.
std::size_t outside_changes(const std::string& trace) {
  const std::string calls = test::read_file(trace);
  std::size_t changes = 0;
  for (auto at = calls.find("quirk control brightness="); at != std::string::npos;
       at = calls.find("quirk control brightness=", at + 1))
    ++changes;
  return changes;
}

// Another program flips the camera's brightness at every frame, an event each time,
// and the parent stops the flow for a while. When it runs again no buffer has more
// than one list before it (the changes of the stop did not pile up as lists), the
// lists still follow the changes, and a hang-up ends camtap as ever.
TEST(EventFlood, AControlChangingAtEveryFrameCostsAtMostOneListPerBuffer) {
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string dir = test::make_temp_dir();
    auto args = r.args;
    args.push_back("--controls");
    auto env = r.env;
    env.insert(env.end(), {{"FAKE_V4L2_WEBCAM_CONTROLS", "1"},
                           {"FAKE_V4L2_QUIRKS", "control=brightness:200@1*1000000"},
                           {"FAKE_V4L2_TRACE", dir + "/trace"}});
    paced_parent parent(test::camtap_on_camera(args, env));
    ASSERT_GE(read_buffers(parent, 10, 1 << 16), 10u) << "no capture";
    // Changes with the flow stopped, while the sink holds the frames that come (a stalled
    // pipeline takes no frames, and the camera makes none: hence fewer than the sink's
    // 64).
    ASSERT_TRUE(parent.command(READER_CMD_FLOW_CONTROL, 0));
    const std::size_t at_stop = outside_changes(dir + "/trace");
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
    while (outside_changes(dir + "/trace") < at_stop + 48 && std::chrono::steady_clock::now() < deadline)
      poll(nullptr, 0, 50);
    ASSERT_GE(outside_changes(dir + "/trace"), at_stop + 48) << "the camera stopped with the flow";
    ASSERT_TRUE(parent.command(READER_CMD_FLOW_CONTROL, 1));
    const std::size_t seen = buffers_read(parent);
    ASSERT_GE(read_buffers(parent, seen + 90, 1 << 16), seen + 90) << "no capture after the stall";

    std::size_t lists = 0, most_lists = 0, buffers = 0, listed_since_stop = 0;
    bool in_buffer = false;
    for (const auto& m : test::split_messages(parent.data(), nullptr)) {
      if (m.header.type == READER_INPUT_CONTROLS) {
        EXPECT_FALSE(in_buffer) << "a list inside a buffer";
        ++lists;
        continue;
      }
      if (m.header.type != READER_INPUT_DATA) continue;
      if (!in_buffer) {
        most_lists = std::max(most_lists, lists);
        listed_since_stop += buffers++ >= seen && lists > 0;
        lists = 0;
      }
      in_buffer = m.payload.size() == 65535;
    }
    EXPECT_EQ(most_lists, 1u) << "lists piled up before a buffer";
    // How many depends on how the changes fall between buffers: two read as one list
    // bring the value already told, and no list.
    EXPECT_GE(listed_since_stop, 1u) << "no change listed after the stop";
    parent.close_input();
    const auto status = parent.wait(ending_bound(2s));
    ASSERT_TRUE(status) << "still running after the hang-up";
    EXPECT_EQ(*status, 0);
  }
}

}  // namespace
