// SPDX-License-Identifier: MIT
// --reconnect: a camera that stalls is restarted, one that is lost is waited for, and
// the parent's stream goes on across the gap as one stream: rising times, a keyframe
// (and a description) first, decodable throughout; one that does not come back in time
// ends the capture with words that say so.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support.h"

namespace {

using namespace std::chrono_literals;

struct road {
  const char* name;
  std::vector<std::string> args;
  const char* formats;
  test::codec kind;
};

const road roads[] = {
    {"YUYV to H.264", {"-e"}, "YUYV:352x288=1/30", test::codec::h264},
    {"MJPEG to H.264", {"-e"}, "MJPG:352x288=1/30", test::codec::h264},
    {"Theora", {}, "YUYV:352x288=1/30", test::codec::theora},
    {"the camera's H.264", {"-e", "-a", "-w", "352", "-h", "288", "-N", "30"}, "H264:352x288=1/30", test::codec::h264},
};
const road& camera_road = roads[3];

struct watched_run {
  std::vector<camtap::data_frame> frames;
  std::vector<camtap::event> events;
  std::string trace, err, failure, output;
  std::string trace_file;
  int code = -1;
  // The camera's trace so far, from after its last dequeue.
  std::string trace_now() const {
    const std::string all = test::read_file(trace_file);
    const std::size_t last = all.rfind("VIDIOC_DQBUF");
    return last == std::string::npos ? std::string() : all.substr(last);
  }
};

bool has_warning(const std::vector<camtap::event>& events, const std::string& start) {
  for (const auto& e : events)
    if (e.kind == camtap::event_kind::warning && e.text.rfind(start, 0) == 0) return true;
  return false;
}

// camtap on the camera with `env` until `enough` says so (or a generous deadline), then
// its clean end.
watched_run run_until(const road& r, std::vector<std::string> extra,
                      std::vector<std::pair<std::string, std::string>> env,
                      const std::function<bool(const watched_run&)>& enough) {
  const std::string dir = test::make_temp_dir();
  std::vector<std::string> args = r.args;
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"--stream-info", "--keyframe-marks", "-o", dir + "/out"});
  env.emplace_back("FAKE_V4L2_FORMATS", r.formats);
  env.emplace_back("FAKE_V4L2_TRACE", dir + "/trace");
  camtap::launch how = test::camtap_on_camera(args, env);
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  camtap::child c(how);
  watched_run run;
  run.trace_file = dir + "/trace";
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  while (!enough(run) && c.running() && std::chrono::steady_clock::now() < deadline) {
    if (auto frame = c.next_frame(50ms)) run.frames.push_back(std::move(*frame));
    while (auto e = c.next_event(0ms)) run.events.push_back(std::move(*e));
  }
  c.close_input();
  if (c.wait(test::scaled(30s))) run.code = c.exit_code();
  while (auto frame = c.next_frame(0ms)) run.frames.push_back(std::move(*frame));
  while (auto e = c.next_event(0ms)) run.events.push_back(std::move(*e));
  run.err = c.standard_error();
  run.failure = c.failure();
  run.trace = test::read_file(dir + "/trace");
  run.output = dir + "/out";
  return run;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool times_rise(const std::vector<camtap::data_frame>& frames) {
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (frames[i].start_ms < frames[i - 1].start_ms) return false;
  return true;
}

// The first buffer after the one that started the stream and carries a description: the
// stream described again after the gap.
std::size_t described_again(const std::vector<camtap::data_frame>& frames) {
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (frames[i].stream) return i;
  return frames.size();
}

bool starts_with_keyframe(const std::vector<camtap::data_frame>& frames, std::size_t from, test::codec kind) {
  for (std::size_t i = from; i < frames.size(); ++i) {
    // Theora's headers come again first (their packets have the top bit set).
    if (kind == test::codec::theora && !frames[i].bytes.empty() && (frames[i].bytes[0] & 0x80) != 0) continue;
    return frames[i].keyframe;
  }
  return false;
}

TEST(Reconnect, ALostCameraIsWaitedForAndTheStreamGoesOnAcrossTheGap) {
  const struct {
    const road& r;
    const char* how;
    std::pair<std::string, std::string> fault;
    const char* back_at_path;
  } cases[] = {
      {roads[0], "unplugged for 2 s", {"FAKE_V4L2_QUIRKS", "unplug=40:2000"}, "/dev/video0"},
      {roads[1], "unplugged for 2 s", {"FAKE_V4L2_QUIRKS", "unplug=40:2000"}, "/dev/video0"},
      {roads[2], "unplugged for 2 s", {"FAKE_V4L2_QUIRKS", "unplug=40:2000"}, "/dev/video0"},
      {camera_road, "unplugged for 2 s", {"FAKE_V4L2_QUIRKS", "unplug=40:2000"}, "/dev/video0"},
      {camera_road, "back as another node", {"FAKE_V4L2_QUIRKS", "unplug=40:2000,replug_path=/dev/video7"},
       "/dev/video7"},
      // Found again by its by-id name.
      {roads[0], "back as another node", {"FAKE_V4L2_QUIRKS", "unplug=40:2000,replug_path=/dev/video7"}, "/dev/video7"},
      // A hub's reset: the node stays, the stream fails.
      {roads[0], "ENODEV on a dequeue", {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=ENODEV*1@40"}, "/dev/video0"},
  };
  for (const auto& k : cases) {
    const road& r = k.r;
    SCOPED_TRACE(std::string(r.name) + ", " + k.how);
    std::size_t back_at = 0;
    const watched_run run = run_until(r, {"--reconnect", "10"}, {k.fault},
                                      [&back_at](const watched_run& so_far) {
                                        if (back_at == 0 && has_warning(so_far.events, "camera back: "))
                                          back_at = so_far.frames.size();
                                        return back_at != 0 && so_far.frames.size() >= back_at + 30;
                                      });
    EXPECT_TRUE(has_warning(run.events, "camera lost: /dev/video0 (gone); waiting up to 10 s for it to come back"))
        << run.err;
    EXPECT_TRUE(has_warning(run.events, std::string("camera back: ") + k.back_at_path + " after ")) << run.err;
    ASSERT_NE(back_at, 0u) << run.err;
    EXPECT_EQ(count_of(run.trace, "VIDIOC_STREAMON"), 2u) << "streamed again after the loss";
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.failure, "");
    EXPECT_TRUE(times_rise(run.frames));
    const std::size_t again = described_again(run.frames);
    ASSERT_LT(again, run.frames.size()) << "no description after the gap";
    EXPECT_TRUE(starts_with_keyframe(run.frames, again, r.kind));
    // The camera counts its frames afresh once back; a decoder that starts at the gap
    // decodes from there (the headers come again).
    const std::vector<camtap::data_frame> before(run.frames.begin(), run.frames.begin() + again);
    const std::vector<camtap::data_frame> after(run.frames.begin() + again, run.frames.end());
    const auto pictures_before = test::decode_sequences(test::payloads(before), r.kind);
    auto pictures_after = test::decode_sequences(test::payloads(after), r.kind);
    ASSERT_FALSE(pictures_before.empty()) << "the stream does not decode";
    ASSERT_FALSE(pictures_after.empty()) << "the stream does not decode from the gap";
    EXPECT_TRUE(test::in_camera_order(pictures_before));
    // The camera back counts from 0; ahead of its first frame, the rate element's fill
    // of the gap can only be the camera's last frames before it.
    std::size_t fresh = 0;
    while (fresh < pictures_after.size() && pictures_after[fresh] != 0u) {
      EXPECT_TRUE(pictures_after[fresh] == pictures_before.back() ||
                  test::in_camera_order({pictures_before.back(), pictures_after[fresh]}));
      ++fresh;
    }
    pictures_after.erase(pictures_after.begin(), pictures_after.begin() + static_cast<std::ptrdiff_t>(fresh));
    while (pictures_after.size() > 1 && pictures_after[0] == pictures_after[1])
      pictures_after.erase(pictures_after.begin());  // and its first after it, repeated
    EXPECT_TRUE(test::in_camera_order(pictures_after));
    EXPECT_FALSE(test::decode_sequences(test::payloads(run.frames), r.kind).empty()) << "nor as one stream";
    if (r.kind == test::codec::h264) {
      const std::vector<std::string> decode{"ffmpeg", "-v", "error", "-xerror", "-f", "h264",
                                            "-i",     run.output, "-f", "null", "-"};
      EXPECT_EQ(test::run_command(decode, 120s), 0) << "the -o file decodes across the gap";
    }
  }
}

// As a lost camera ends the capture without --reconnect: an error and status 0 where
// v4l2src reads it, a fatal report and status 1 on the camera's own road.
TEST(Reconnect, ACameraThatStaysLostEndsTheCaptureInWords) {
  const struct {
    const road& r;
    camtap::event_kind kind;
    int status;
    const char* failure;
  } cases[] = {
      {roads[0], camtap::event_kind::error, 0, "the capture ended with an error: "},
      {camera_road, camtap::event_kind::fatal, 1, "camtap exited with status 1: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.r.name);
    const watched_run run = run_until(k.r, {"--reconnect", "2"}, {{"FAKE_V4L2_QUIRKS", "unplug=40:5000"}},
                                      [](const watched_run& so_far) {
                                        for (const auto& e : so_far.events)
                                          if (e.kind != camtap::event_kind::warning) return true;
                                        return false;
                                      });
    const std::string lost = "camera /dev/video0 was lost for 2 s and did not come back";
    EXPECT_TRUE(has_warning(run.events, "camera lost: /dev/video0 (gone); waiting up to 2 s")) << run.err;
    const auto end = std::find_if(run.events.begin(), run.events.end(),
                                  [&k](const camtap::event& e) { return e.kind == k.kind; });
    ASSERT_NE(end, run.events.end()) << run.err;
    EXPECT_EQ(end->text.rfind(lost, 0), 0u) << end->text;
    EXPECT_EQ(run.code, k.status);
    EXPECT_EQ(run.failure, k.failure + lost);
  }
}

TEST(Reconnect, AStalledCameraIsRestartedInPlace) {
  for (const road* each : {&roads[0], &camera_road}) {
    const road& r = *each;
    SCOPED_TRACE(r.name);
    std::size_t stalled_at = 0;
    const watched_run run = run_until(r, {"--reconnect", "10"}, {{"FAKE_V4L2_QUIRKS", "stall=20:3000"}},
                                      [&stalled_at](const watched_run& so_far) {
                                        if (stalled_at == 0 && has_warning(so_far.events, "the camera sent no frame"))
                                          stalled_at = so_far.frames.size();
                                        return stalled_at != 0 && so_far.frames.size() >= stalled_at + 20;
                                      });
    ASSERT_NE(stalled_at, 0u) << run.err;
    EXPECT_GE(count_of(run.trace, "VIDIOC_STREAMON"), 2u) << "the stream was not restarted";
    EXPECT_FALSE(has_warning(run.events, "camera lost")) << run.err;
    EXPECT_GE(run.frames.size(), stalled_at + 20) << run.err;
    EXPECT_TRUE(times_rise(run.frames));
    EXPECT_EQ(run.code, 0) << run.err;
  }
}

// While camtap waits for the camera the parent is served as ever: a hang-up or SIGTERM
// ends it at once, as they do at any other time.
TEST(Reconnect, TheWaitEndsOnAHangUpOrASignal) {
  for (const auto& [r, by_signal] : {std::pair{&roads[0], false}, {&roads[0], true}, {&camera_road, false},
                                     {&camera_road, true}}) {
    SCOPED_TRACE(std::string(r->name) + (by_signal ? ", SIGTERM" : ", hang-up"));
    std::vector<std::string> args = r->args;
    args.insert(args.end(), {"--reconnect", "600"});
    camtap::launch how = test::camtap_on_camera(
        args, {{"FAKE_V4L2_FORMATS", r->formats}, {"FAKE_V4L2_QUIRKS", "unplug=40:600000"}});
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child c(how);
    std::vector<camtap::event> events;
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
    while (!has_warning(events, "camera lost") && c.running() && std::chrono::steady_clock::now() < deadline) {
      while (c.next_frame(0ms)) {
      }
      if (auto e = c.next_event(50ms)) events.push_back(std::move(*e));
    }
    ASSERT_TRUE(has_warning(events, "camera lost")) << c.standard_error();
    if (by_signal) {
      kill(c.pid(), SIGTERM);
    } else {
      c.close_input();
    }
    ASSERT_TRUE(c.wait(test::scaled(10s))) << "still waiting for the camera";
    // As at any other time: status 0 after a hang-up, the signal's own end after it.
    EXPECT_EQ(by_signal ? c.signal_number() : c.exit_code(), by_signal ? SIGTERM : 0) << c.standard_error();
  }
}

}  // namespace

namespace {

// The camera's own road gives the camera back when its capture ends (here at its
// --buffers limit, before the replay), as v4l2src does: streaming off, its buffers
// unmapped, closed.
TEST(Reconnect, TheCamerasOwnRoadReleasesTheCameraAtItsEnd) {
  bool ended = false;
  const watched_run run = run_until(camera_road, {"-b", "10"}, {}, [&ended](const watched_run& so_far) {
    ended = ended || (!so_far.events.empty() && so_far.events.back().kind == camtap::event_kind::eos);
    return ended && so_far.trace_now().find("close") != std::string::npos;
  });
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string after = run.trace_now();
  EXPECT_NE(after.find("VIDIOC_STREAMOFF"), std::string::npos) << after;
  EXPECT_NE(after.find("munmap"), std::string::npos) << after;
  EXPECT_NE(after.find("close"), std::string::npos) << after;
}

}  // namespace

namespace {

// camtap's descriptors, but the emulated camera's own buffers (memory files, which come
// and go with its mappings).
std::size_t descriptors_of(pid_t pid) {
  std::size_t count = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("fakecam-buffer") == std::string::npos) ++count;
  }
  return count;
}

// Every restart of the source gives back what the one before took: after five unplugs
// camtap holds the descriptors it held after the first.
TEST(Reconnect, UnplugAfterUnplugLeavesNoDescriptorBehind) {
  for (const road* each : {&roads[1], &camera_road}) {
    SCOPED_TRACE(each->name);
    std::vector<std::string> args = each->args;
    args.insert(args.end(), {"--reconnect", "30"});
    camtap::launch how = test::camtap_on_camera(
        args, {{"FAKE_V4L2_FORMATS", each->formats}, {"FAKE_V4L2_QUIRKS", "unplug=30:200*5"}});
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child c(how);
    // Counted at the first frame after each return, once the source has started again.
    std::vector<std::size_t> counts;
    bool back = false;
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(120s);
    while (counts.size() < 5 && c.running() && std::chrono::steady_clock::now() < deadline) {
      if (c.next_frame(50ms) && back) {
        counts.push_back(descriptors_of(c.pid()));
        back = false;
      }
      while (auto e = c.next_event(0ms)) back = back || e->text.rfind("camera back: ", 0) == 0;
    }
    ASSERT_EQ(counts.size(), 5u) << c.standard_error();
    EXPECT_LE(counts.back(), counts.front()) << testing::PrintToString(counts);
    c.close_input();
    ASSERT_TRUE(c.wait(test::scaled(10s)));
  }
}

}  // namespace
