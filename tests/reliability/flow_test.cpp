// SPDX-License-Identifier: MIT
// A parent that stops reading, one that reads a byte at a time, and one that stops and
// resumes the flow thousands of times: nothing cut, lost, repeated or reordered.
#include <gtest/gtest.h>

#include <iostream>

#include "harness.h"

namespace {

using namespace reliability;

const road theora{"Theora through v4l2src", {}, {}, false};
// IDR access units of about 1.1 MB: each crosses seventeen data messages.
const road large_h264{"camera H.264 1920x1080",
                      {"-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"},
                      {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"}, {"FAKE_V4L2_H264_LARGE", "1"}},
                      true};

// IDR access units of about 150 kB: small enough to read a byte at a time.
const road mid_h264{"camera H.264 640x480",
                    {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
                    {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_H264_LARGE", "1"}},
                    true};

// The road's options with the camera's trace and frame dump in `dir`.
camtap::launch launch_in(const road& r, const std::string& dir) {
  auto env = r.env;
  env.emplace_back("FAKE_V4L2_TRACE", dir + "/trace");
  if (r.camera_h264) env.emplace_back("FAKE_V4L2_DUMP_DIR", dir);
  return test::camtap_on_camera(r.args, env);
}

// How many frames the camera has handed out so far.
std::size_t handed_out(const std::string& dir) { return dequeued_loop_indices(dir + "/trace").size(); }

// Frames camtap may still hold when the parent hangs up: in the camera's buffers, the
// pipeline's elements, the sink's queue and the one being written.
constexpr std::size_t in_flight = 8;

// Every message whole and of the data type, and every frame the camera handed out
// accounted for. Back-pressure never drops a frame inside camtap: the sink holds the
// pipeline up, so the camera loses the frames nobody dequeues. Of the `before_hang_up`
// frames handed out before the hang-up only those in flight may be missing (frames taken
// while camtap shuts down are as many as its shutdown is long, which is no measure of
// loss).
//  - The camera's H.264 arrives as the very frames the camera handed out, in its order,
//    none twice; the only ones left out follow a frame the camera lost, up to the next
//    IDR picture (they refer to a picture the parent never got).
//  - Theora: v4l2src encodes every frame it dequeues, and the encoder (quality mode)
//    drops none, so the decoded indices are the camera's, one for one from its first.
void expect_whole_and_ordered(const std::vector<std::uint8_t>& bytes, const road& r,
                              const std::string& dir, std::size_t before_hang_up) {
  std::size_t rest = 0;
  std::string fault;
  const auto messages = strict_messages(bytes, true, &rest, &fault);
  EXPECT_EQ(fault, "") << r.name;
  bool last_open = false;
  const auto buffers = buffers_of(messages, &last_open);
  const std::size_t after_hang_up = handed_out(dir) - before_hang_up;
  if (r.camera_h264) {
    // Even a hang-up lets the buffer being written finish: nothing is left partial.
    EXPECT_EQ(rest, 0u) << r.name << ": a cut message";
    EXPECT_FALSE(last_open) << r.name << ": a buffer missing its last message";
    const auto account = account_camera_frames(buffers, dir, &fault);
    ASSERT_TRUE(account) << r.name << ": " << fault;
    std::cout << "[figures] " << r.name << ": " << buffers.size() << " buffers, " << account->skipped
              << " frames skipped after losses, " << account->after_last << " after the last ("
              << account->after_last_unexplained << " not after a loss), " << after_hang_up
              << " taken after the hang-up\n";
    EXPECT_EQ(account->skipped_unexplained, 0u) << r.name << ": frames left out that followed no loss";
    EXPECT_LE(account->after_last_unexplained, after_hang_up + in_flight)
        << r.name << ": more than the frames in flight missing";
  } else {
    const auto decoded = test::decode_sequences(buffers, test::codec::theora);
    ASSERT_FALSE(decoded.empty()) << r.name << ": the stream does not decode";
    const auto dequeued = dequeued_loop_indices(dir + "/trace");
    ASSERT_LE(decoded.size(), dequeued.size()) << r.name << ": more pictures than frames dequeued";
    std::size_t first_wrong = decoded.size();
    for (std::size_t i = 0; i < decoded.size() && first_wrong == decoded.size(); ++i)
      if (decoded[i] != std::optional<std::uint32_t>(dequeued[i])) first_wrong = i;
    EXPECT_EQ(first_wrong, decoded.size())
        << r.name << ": picture " << first_wrong << " shows "
        << (first_wrong < decoded.size() && decoded[first_wrong] ? std::to_string(*decoded[first_wrong]) : "nothing")
        << ", the camera handed out " << (first_wrong < decoded.size() ? dequeued[first_wrong] : 0);
    const std::size_t missing = dequeued.size() - decoded.size();
    std::cout << "[figures] " << r.name << ": " << decoded.size() << " pictures, " << missing
              << " frames dequeued after the last, " << after_hang_up << " after the hang-up\n";
    EXPECT_LE(missing, after_hang_up + in_flight) << r.name << ": more than the frames in flight missing";
  }
}

TEST(BackPressure, ParentAwayTenSecondsThenReadingAgain) {
  for (const road& r : {theora, large_h264}) {
    const std::string dir = test::make_temp_dir();
    paced_parent parent(launch_in(r, dir));
    ASSERT_GE(read_buffers(parent, 20, 1 << 16), 20u) << r.name;
    const long before = status_kb(parent.pid(), "VmRSS");

    // The parent looks away: the pipe fills and camtap's writer waits.
    ASSERT_TRUE(still_running_after(parent.pid(), 10s)) << r.name << ": died while the parent was away";
    const long stalled = status_kb(parent.pid(), "VmRSS");

    const std::size_t seen = buffers_read(parent);
    ASSERT_GE(read_buffers(parent, seen + 40, 1 << 16), seen + 40) << r.name << ": no capture after the stall";
    const long peak = status_kb(parent.pid(), "VmHWM");
    const long after = status_kb(parent.pid(), "VmRSS");
    std::cout << "[figures] back-pressure " << r.name << ": VmRSS before " << before << " kB, after 10 s away "
              << stalled << " kB, after reading again " << after << " kB, VmHWM " << peak << " kB\n";
    // The stall costs no more than a handful of frames: nothing queues without bound.
    EXPECT_LT(stalled - before, 64 * 1024) << r.name;
    // The capture waited on the parent, not on the camera: no stall of the camera is told.
    for (const auto& m : test::split_messages(parent.events(), nullptr))
      EXPECT_EQ(m.text().find("sent no frame"), std::string::npos) << r.name << ": " << m.text();

    const std::size_t before_hang_up = handed_out(dir);
    parent.close_input();
    const auto status = parent.wait(30s);
    ASSERT_TRUE(status) << r.name << ": did not end on hang-up";
    EXPECT_EQ(*status, 0) << r.name;
    expect_whole_and_ordered(parent.data(), r, dir, before_hang_up);
  }
}

TEST(BackPressure, ParentReadingOneByteAtATime) {
  const struct {
    road r;
    std::size_t buffers;
  } cases[] = {{theora, 60}, {mid_h264, 20}};
  for (const auto& c : cases) {
    const std::string dir = test::make_temp_dir();
    paced_parent parent(launch_in(c.r, dir));
    ASSERT_GE(read_buffers(parent, c.buffers, 1), c.buffers) << c.r.name;
    const long peak = status_kb(parent.pid(), "VmHWM");
    std::cout << "[figures] one byte per read, " << c.r.name << ": " << parent.data().size()
              << " bytes read, VmHWM " << peak << " kB\n";
    const std::size_t before_hang_up = handed_out(dir);
    parent.close_input();
    const auto status = parent.wait(30s);
    ASSERT_TRUE(status) << c.r.name;
    EXPECT_EQ(*status, 0) << c.r.name;
    expect_whole_and_ordered(parent.data(), c.r, dir, before_hang_up);
  }
}

// The camera's own H.264 reaches the parent unchanged, so each buffer is compared with
// the frame the camera handed out for it (its trace gives the sequence numbers). The
// camera makes a frame only once a buffer is queued for it: none is lost however late
// camtap is, so every frame must arrive.
TEST(FlowControl, ThousandsOfStopsAndResumesLoseAndRepeatNothing) {
  const std::string dir = test::make_temp_dir();
  const std::string trace = dir + "/trace";
  const int frames = 240;
  camtap::child c(test::camtap_on_camera(
      {"-e", "-a", "-w", "352", "-h", "288", "-N", "30"},
      {{"FAKE_V4L2_FORMATS", "H264:352x288=1/30"}, {"FAKE_V4L2_PACE", "max"}, {"FAKE_V4L2_TRACE", trace},
       {"FAKE_V4L2_DUMP_DIR", dir}, {"FAKE_V4L2_STOP_AFTER", std::to_string(frames)}}));
  std::vector<std::vector<std::uint8_t>> received;
  std::size_t commands = 0;
  // Twenty stop/resume pairs after every buffer that arrives, so they land all through
  // the capture, while buffers are held back and while they are sent.
  while (auto frame = c.next_frame(10s)) {
    received.push_back(std::move(frame->bytes));
    for (int i = 0; i < 20; ++i) {
      if (!c.flow(false) || !c.flow(true)) break;
      commands += 2;
    }
  }
  ASSERT_TRUE(c.wait(30s));
  // The camera stops delivering after its last frame: camtap's wait for it times out.
  EXPECT_EQ(c.exit_code(), 1);
  EXPECT_EQ(c.stray_data_bytes(), 0u);

  const auto sequences = dequeued_sequences(trace);
  std::cout << "[figures] flow control: " << commands << " commands, " << sequences.size()
            << " frames dequeued, " << received.size() << " buffers received\n";
  EXPECT_GE(commands, 4000u);
  std::size_t skipped = 0;
  std::string fault;
  const auto after_last = match_camera_frames(received, dir, &skipped, &fault);
  ASSERT_TRUE(after_last) << fault;
  EXPECT_EQ(skipped + *after_last, 0u) << "every frame exactly once, in the camera's order";
}

}  // namespace
