// SPDX-License-Identifier: MIT
// The parent link under a slow, paused or absent parent: no hang, bounded memory, no
// byte lost, and the output file holding what the parent got, on every way out.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "harness.h"
#include "output/sink.h"

namespace {

using namespace reliability;
using env_list = std::vector<std::pair<std::string, std::string>>;

// 1920x1080 from the camera itself: IDR access units of about 1.1 MB, far more than a
// pipe holds.
const std::vector<std::string> hd_camera{"-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"};

camtap::launch hd_camera_in(const std::string& dir, std::vector<std::string> more = {}) {
  auto args = hd_camera;
  args.insert(args.end(), more.begin(), more.end());
  return test::camtap_on_camera(args, {{"FAKE_V4L2_FORMATS", "H264:1920x1080=1/30"},
                                       {"FAKE_V4L2_H264_LARGE", "1"},
                                       {"FAKE_V4L2_TRACE", dir + "/trace"},
                                       {"FAKE_V4L2_DUMP_DIR", dir}});
}

// Waits until the camera has handed out `count` frames in all.
bool camera_handed_out(const std::string& dir, std::size_t count, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (dequeued_sequences(dir + "/trace").size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll(nullptr, 0, 50);
  }
  return true;
}

std::size_t handed_out(const std::string& dir) { return dequeued_sequences(dir + "/trace").size(); }

void stop_flow(paced_parent& p) { ASSERT_TRUE(p.command(READER_CMD_FLOW_CONTROL, 0)); }
void run_flow(paced_parent& p) { ASSERT_TRUE(p.command(READER_CMD_FLOW_CONTROL, 1)); }

// A stop or resume that has taken effect: sent twice, the second read means camtap
// carried out the first.
void stop_flow_now(paced_parent& p) {
  stop_flow(p);
  stop_flow(p);
  ASSERT_TRUE(test::input_read(p.pid(), test::scaled(20s))) << "camtap did not read the stop";
}
void run_flow_now(paced_parent& p) {
  run_flow(p);
  run_flow(p);
  ASSERT_TRUE(test::input_read(p.pid(), test::scaled(20s))) << "camtap did not read the resume";
}

std::vector<std::vector<std::uint8_t>> whole_buffers(const std::vector<std::uint8_t>& bytes) {
  std::size_t rest = 0;
  std::string fault;
  const auto messages = strict_messages(bytes, true, &rest, &fault);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(rest, 0u) << "a cut message";
  bool last_open = false;
  auto buffers = buffers_of(messages, &last_open);
  EXPECT_FALSE(last_open) << "a buffer missing its last message";
  return buffers;
}

// Every buffer is one of the camera's frames, in the camera's order, none twice: the
// frames skipped are frames it could not have sent decodably.
void expect_camera_frames_in_order(const std::vector<std::vector<std::uint8_t>>& buffers,
                                   const std::string& dir) {
  std::size_t skipped = 0;
  std::string fault;
  EXPECT_TRUE(match_camera_frames(buffers, dir, &skipped, &fault)) << fault;
}

// The H.264 stream decodes from its first byte to its last without one error.
bool decodes_cleanly(const std::vector<std::vector<std::uint8_t>>& buffers) {
  const std::string file = test::make_temp_dir() + "/stream.h264";
  std::ofstream out(file, std::ios::binary);
  for (const auto& b : buffers) out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  out.close();
  return test::run_command({"ffmpeg", "-v", "error", "-xerror", "-f", "h264", "-i", file, "-f", "null", "-"}, 120s) == 0;
}

TEST(Link, AStopDuringTheResumesDrainTakesEffectWithinOneBuffer) {
  const std::string dir = test::make_temp_dir();
  paced_parent parent(hd_camera_in(dir));
  ASSERT_GE(read_buffers(parent, 3, 1 << 16), 3u);
  stop_flow(parent);
  ASSERT_TRUE(camera_handed_out(dir, handed_out(dir) + 50, 30s)) << "a backlog to drain";
  run_flow(parent);
  ASSERT_TRUE(parent.read_until(parent.data().size() + (256 << 10), 1 << 16, 20s));
  // Counted from the moment camtap took the stop, however late it read it: the parent
  // reads nothing meanwhile, so the buffer being written waits on a full descriptor 4
  // and no other can begin; a second stop read means the first took effect.
  const std::size_t at_stop = parent.data().size();
  stop_flow(parent);
  stop_flow(parent);
  ASSERT_TRUE(test::input_read(parent.pid(), test::scaled(20s))) << "camtap did not read the stop";
  // What may still come: what the pipe held, and the rest of the buffer being written.
  parent.read_until(at_stop + (64 << 20), 1 << 16, 2s);
  const std::size_t after_stop = parent.data().size() - at_stop;
  std::size_t largest = 0;
  for (const auto& b : buffers_of(test::split_messages(parent.data(), nullptr))) largest = std::max(largest, b.size());
  std::cout << "[figures] after the stop: " << after_stop << " bytes (largest buffer " << largest << ")\n";
  EXPECT_LE(after_stop, (64u << 10) + largest + 20 * (largest / max_payload + 2))
      << "the stop waited for the backlog";

  run_flow(parent);
  ASSERT_GE(read_buffers(parent, 60, 1 << 16), 60u);
  parent.close_input();
  ASSERT_TRUE(parent.wait(10s));
  const auto buffers = whole_buffers(parent.data());
  expect_camera_frames_in_order(buffers, dir);
}

// A hang-up ends camtap within a few seconds whatever the parent left unread.
TEST(Link, HangUpEndsItWhateverIsBlocked) {
  const struct {
    const char* name;
    bool camera_fails;  // a failed camera call: its fatal report waits on descriptor 3
    int status;
  } cases[] = {{"a resume draining into a full descriptor 4 and a full descriptor 3", false, 0},
               {"a fatal report waiting on a full descriptor 3", true, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = test::make_temp_dir();
    auto how = hd_camera_in(dir, {"-b", "120"});
    if (k.camera_fails) how.env.emplace_back("FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO@12");
    parent_setup setup;
    setup.drain_events = false;
    setup.fill_events = true;
    paced_parent parent(how, setup);
    ASSERT_GE(read_buffers(parent, 3, 1 << 16), 3u);
    stop_flow(parent);
    // Nothing more is read: the resume's drain fills descriptor 4, or the fatal waits.
    if (!k.camera_fails) {
      ASSERT_TRUE(camera_handed_out(dir, handed_out(dir) + 40, 30s));
      run_flow_now(parent);
      ASSERT_TRUE(parent.wait_data_full(test::scaled(20s))) << "descriptor 4 never filled";
    } else {
      static const std::regex failed(R"(VIDIOC_DQBUF .*= -1 EIO$)");
      ASSERT_TRUE(wait_for_trace(dir + "/trace", failed, test::scaled(30s))) << "the dequeue never failed";
    }
    ASSERT_TRUE(still_running_after(parent.pid(), 0ms)) << "ended before the hang-up";
    parent.close_input();
    const auto status = parent.wait(ending_bound(2s), false);
    ASSERT_TRUE(status) << "still running " << ending_bound(2s).count() << " ms after the hang-up";
    EXPECT_EQ(*status, k.status);
  }
}

// RELIABILITY_STOP_SECONDS sets how long the flow stays stopped (8 s unless given).
TEST(Link, AStoppedFlowHoldsABoundedBacklogAndResumesDecodably) {
  const char* given = std::getenv("RELIABILITY_STOP_SECONDS");
  const std::chrono::seconds stop(given != nullptr ? std::atoi(given) : 8);
  const std::string dir = test::make_temp_dir();
  paced_parent parent(hd_camera_in(dir));
  ASSERT_GE(read_buffers(parent, 3, 1 << 16), 3u);
  stop_flow_now(parent);
  const std::size_t before = handed_out(dir);
  // Frames camtap skips after a loss go nowhere: they are no part of the backlog.
  const auto held_since_stop = [&] {
    const auto skippable = skippable_after_loss(dir);
    std::size_t held = 0;
    for (std::size_t i = before; i < skippable.size(); ++i) held += !skippable[i];
    return held;
  };
  const long rss_before = status_kb(parent.pid(), "VmRSS");
  // The bound is only tried once the backlog has reached the sink's limit (less what
  // the sink and the element before it held when the stop came); from then on the whole
  // stop is left to go past it.
  const std::size_t full = held_buffers_limit - running_buffers_limit - 1;
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  while (held_since_stop() < full && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 50);
  ASSERT_GE(held_since_stop(), full) << "the backlog never reached the sink's limit";
  ASSERT_TRUE(still_running_after(parent.pid(), stop));
  const std::size_t held = held_since_stop();
  const std::size_t taken = handed_out(dir) - before;
  const long rss_stopped = status_kb(parent.pid(), "VmRSS");
  std::cout << "[figures] " << stop.count() << " s stopped at 1080p after a full backlog: " << taken
            << " frames taken from the camera, " << held << " of them held, VmRSS " << rss_before << " kB -> "
            << rss_stopped << " kB, VmHWM " << status_kb(parent.pid(), "VmHWM") << " kB\n";
  // The sink's limit, the frame on its way into it and one in each element before it.
  EXPECT_LE(held, held_buffers_limit + 4) << "the backlog grows without bound";

  run_flow(parent);
  const std::size_t seen = buffers_read(parent);
  ASSERT_GE(read_buffers(parent, seen + 60, 1 << 16), seen + 60) << "no capture after the resume";
  parent.close_input();
  ASSERT_TRUE(parent.wait(10s));
  const auto buffers = whole_buffers(parent.data());
  expect_camera_frames_in_order(buffers, dir);
  EXPECT_TRUE(decodes_cleanly(buffers)) << "frames after the resume refer to frames the parent never got";
}

TEST(Link, EndOfStreamComesAtOnceWhileTheFlowIsStoppedAndTheBacklogAfterTheResume) {
  const std::string dir = test::make_temp_dir();
  paced_parent parent(hd_camera_in(dir, {"-b", "40"}));
  stop_flow(parent);
  // Nothing of descriptor 4 is read: more than the pipe holds is waiting.
  ASSERT_TRUE(parent.wait_event(READER_INPUT_EOS, 20s)) << "end of stream waits on descriptor 4";
  run_flow(parent);
  ASSERT_TRUE(parent.wait(30s));
  const auto buffers = whole_buffers(parent.data());
  EXPECT_EQ(buffers.size(), 40u) << "the held buffers after the resume";
  expect_camera_frames_in_order(buffers, dir);
}

TEST(Link, DescriptorsThreeAndFourOnOnePipeNeverMixMessages) {
  const std::string dir = test::make_temp_dir();
  parent_setup setup;
  setup.shared_pipe = true;
  paced_parent parent(hd_camera_in(dir, {"-b", "20"}), setup);
  // One byte per read keeps the pipe full, so every event meets a data message half
  // written.
  std::uint8_t byte = 0;
  while (parent.read_data(&byte, 1, 20s) == 1) {
  }
  ASSERT_TRUE(parent.wait(30s));
  std::size_t rest = 0;
  const auto messages = test::split_messages(parent.data(), &rest);
  EXPECT_EQ(rest, 0u);
  std::size_t data = 0, eos = 0;
  for (const auto& m : messages) {
    ASSERT_EQ(m.header.reserved, 0);
    ASSERT_TRUE(m.header.type == READER_INPUT_DATA || m.header.type == READER_INPUT_EOS ||
                m.header.type == READER_INPUT_ERROR)
        << "type " << int(m.header.type);
    data += m.header.type == READER_INPUT_DATA;
    eos += m.header.type == READER_INPUT_EOS;
  }
  EXPECT_GE(eos, 1u);
  EXPECT_EQ(buffers_of(messages).size(), 20u);
}

// The times of data messages are the capture's running time on every road: a few
// seconds at most into this capture, rising.
TEST(Link, DataTimesAreCaptureRunningTimesOnEveryRoad) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
  } cases[] = {
      {"Theora", {}, {}},
      {"encodebin", {"-e"}, {}},
      {"capture element", {"-e", "-p", "testh264capturebin"}, {{"GST_PLUGIN_PATH", TEST_PLUGIN_DIR}}},
      {"camera H.264", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    paced_parent parent(test::camtap_on_camera(k.args, k.env));
    ASSERT_GE(read_buffers(parent, 20, 1 << 16), 20u);
    parent.close_input();
    ASSERT_TRUE(parent.wait(10s));
    std::uint64_t last = 0;
    std::size_t timed = 0;
    for (const auto& m : test::split_messages(parent.data(), nullptr)) {
      if (m.header.param1 == 0) continue;  // Theora's header packets
      ++timed;
      EXPECT_LT(m.header.param1, 60'000u);
      EXPECT_GE(m.header.param1, last);
      if (m.header.param2 != 0) {
        EXPECT_GE(m.header.param2, m.header.param1);
      }
      last = m.header.param1;
    }
    EXPECT_GE(timed, 15u) << "buffers without a time";
  }
}

// A capture element that never produces data leaves the start unfinished.
TEST(Link, AStartThatNeverCompletesEndsByItselfOrOnAHangUp) {
  for (const bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "hang-up during the start" : "no hang-up");
    paced_parent parent(test::camtap_on_camera({"-e", "-p", "identity"}));
    if (hang_up) {
      // The start reads flow commands at every step of its wait: once this one is read,
      // camtap is waiting for the start to complete.
      ASSERT_TRUE(parent.command(READER_CMD_FLOW_CONTROL, 1));
      ASSERT_TRUE(test::input_read(parent.pid(), test::scaled(20s))) << "the start never began";
      parent.close_input();
      const auto status = parent.wait(ending_bound(2s));
      ASSERT_TRUE(status) << "the hang-up went unseen";
      EXPECT_EQ(*status, 0);
    } else {
      const auto status = parent.wait(30s);
      ASSERT_TRUE(status) << "the start waits for ever";
      EXPECT_EQ(*status, 1);
      bool error = false;
      for (const auto& m : test::split_messages(parent.events(), nullptr))
        error |= m.header.type == READER_INPUT_ERROR && m.header.param2 == 1 &&
                 m.text().find("did not start") != std::string::npos;
      EXPECT_TRUE(error) << "no error on descriptor 3";
    }
  }
}

// The file holds every byte the parent got, whichever way camtap ends.
TEST(Link, OutputFileHoldsWhatTheParentGotWhenASignalEndsTheRun) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string file = test::make_temp_dir() + "/stream.ogv";
    paced_parent parent(test::camtap_on_camera({"-o", file}));
    ASSERT_GE(read_buffers(parent, 20, 1 << 16), 20u);
    ASSERT_EQ(kill(parent.pid(), signal_number), 0);
    ASSERT_TRUE(parent.wait(ending_bound(4s)));
    EXPECT_TRUE(WIFSIGNALED(parent.wait_status()) && WTERMSIG(parent.wait_status()) == signal_number)
        << "wait status " << parent.wait_status();
    std::string received;
    for (const auto& b : whole_buffers(parent.data())) received.append(b.begin(), b.end());
    const std::string copy = test::read_file(file);
    ASSERT_GE(copy.size(), received.size()) << "the file lost its tail";
    EXPECT_TRUE(copy.compare(0, received.size(), received) == 0);
  }
}

TEST(Link, NoCapsFileBesideAnOutputPathThatIsNoFile) {
  const std::string dir = test::make_temp_dir();
  const std::string cwd_caps = std::filesystem::current_path().string() + "/.caps";
  std::filesystem::remove(cwd_caps);
  for (const std::string& path : {std::string(), dir}) {
    SCOPED_TRACE("-o '" + path + "'");
    camtap::child c(test::camtap_on_camera({"-o", path}));
    ASSERT_TRUE(c.next_frame(20s));
    c.close_input();
    ASSERT_TRUE(c.wait(10s));
    EXPECT_NE(c.standard_error().find("cannot create output file"), std::string::npos) << c.standard_error();
  }
  EXPECT_FALSE(std::filesystem::exists(cwd_caps));
  EXPECT_FALSE(std::filesystem::exists(dir + ".caps"));
}

TEST(Link, SmallerFaults) {
  {
    SCOPED_TRACE("--buffers 0 without descriptors 3 and 4: the file gets no protocol bytes");
    const std::string file = test::make_temp_dir() + "/stream.ogv";
    parent_setup setup;
    setup.without_3_4 = true;
    paced_parent parent(test::camtap_on_camera({"-b", "0", "-o", file}), setup);
    ASSERT_TRUE(parent.wait(30s));  // the capture ends at once: no buffer is asked for
    const std::string copy = test::read_file(file);
    EXPECT_TRUE(copy.empty() || copy.rfind("\x80theora", 0) == 0) << copy.size() << " bytes";
  }
  {
    SCOPED_TRACE("the camera's own road, whose buffers have times but no caps, says so once");
    camtap::child c(test::camtap_on_camera({"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
                                           {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.next_frame(20s));
    c.close_input();
    ASSERT_TRUE(c.wait(10s));
    const std::string out = c.standard_output();
    EXPECT_EQ(out.find("no caps\n"), out.rfind("no caps\n")) << "a line a frame";
  }
  {
    SCOPED_TRACE("a fatal text without an errno of its own says 0");
    // The output file's write errors leave an errno behind.
    camtap::child c(test::camtap_on_camera({"-e", "-a", "-w", "640", "-h", "480", "-N", "30", "-o", "/dev/full"},
                                           {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_STOP_AFTER", "5"}}));
    std::optional<camtap::event> fatal;
    while (auto e = c.next_event(30s))
      if (e->kind == camtap::event_kind::fatal) fatal = e;
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->text, "select timeout error 0, Success\n");
    ASSERT_TRUE(c.wait(10s));
  }
}

}  // namespace
