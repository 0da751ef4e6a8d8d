// SPDX-License-Identifier: MIT
// --frame-info on every road: each buffer's frame as the emulated camera's trace tells
// it (sequence number, capture stamp), the frames lost between buffers by cause, the
// wall-clock time of the capture.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "roads.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The roads at a small size: raw and MJPEG pictures into the x264 preset, the camera's
// own H.264, Theora. On v4l2src's roads the driver's stamp comes back from v4l2src's
// running time, which v4l2src makes of it with two clock readings a moment apart: the
// stamp is known to within that moment (well under a frame's 33 ms); on the camera's
// own road camtap reads the driver's record itself.
struct frame_road {
  road how;
  std::int64_t stamp_tolerance_us;
};
const frame_road roads[] = {
    {{"YUYV into x264", {"-e", "-w", "320", "-h", "240", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:320x240=1/30"}},
      test::codec::h264},
     200},
    {{"MJPEG into x264", {"-e", "-w", "320", "-h", "240", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "MJPG:320x240=1/30"}},
      test::codec::h264},
     200},
    {{"camera H.264", {"-e", "-a", "-w", "320", "-h", "240", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "H264:320x240=1/30"}},
      test::codec::h264},
     0},
    {{"Theora", {"-w", "320", "-h", "240", "-N", "30"}, {{"FAKE_V4L2_FORMATS", "YUYV:320x240=1/30"}},
      test::codec::theora},
     200},
};

// The camera's dequeued frames, by sequence number: the stamp in µs, and whether a
// quirk flagged it as an error.
struct dequeued {
  std::int64_t stamp_us;
  bool error;
};
std::map<std::uint64_t, dequeued> dequeues_of(const std::string& trace) {
  std::map<std::uint64_t, dequeued> frames;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" VIDIOC_DQBUF ") == std::string::npos || line.size() < 4 ||
        line.compare(line.size() - 4, 4, " = 0") != 0)
      continue;
    const auto seq = line.find(" seq="), ts = line.find(" ts=");
    if (seq == std::string::npos || ts == std::string::npos) continue;
    const std::string stamp = line.substr(ts + 4, line.find(' ', ts + 4) - ts - 4);
    const auto dot = stamp.find('.');
    const std::int64_t us = std::stoll(stamp.substr(0, dot)) * 1'000'000 + std::stoll(stamp.substr(dot + 1));
    frames[std::stoull(line.substr(seq + 5))] = {us, line.find("quirk=error") != std::string::npos};
  }
  return frames;
}

std::int64_t now_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000 + t.tv_nsec / 1000;
}

// A received buffer, and what the parent's clocks said when it came.
struct received {
  camtap::data_frame frame;
  std::int64_t monotonic_us, realtime_us;
};

std::vector<received> take_timed(camtap::child& c, std::size_t count) {
  std::vector<received> got;
  while (got.size() < count) {
    auto frame = c.next_frame(test::scaled(20s));
    if (!frame) break;
    got.push_back({std::move(*frame), now_us(CLOCK_MONOTONIC), now_us(CLOCK_REALTIME)});
  }
  return got;
}

struct losses {
  std::uint64_t camera = 0, corrupt = 0, flow = 0, encoder = 0;
};

// What every road's buffers must agree with: frames in camera order, each stamp the
// driver's, each time the data message's, each wall-clock time the parent's clock's
// less the frame's age, keyframes flagged as they are, and every gap in the sequence
// numbers accounted for by the losses told. The losses, added up.
losses check_frames(const std::vector<received>& got, const frame_road& r,
                    const std::map<std::uint64_t, dequeued>& camera) {
  losses sum;
  const camtap::frame_info* previous = nullptr;
  // Capture time less start time, the same moment on both clocks: as the last frame
  // has it. A frame the camera took before the pipeline played starts at 0 ms.
  std::int64_t offset_us = 0;
  for (const received& g : got)
    if (g.frame.frame && !g.frame.frame->header)
      offset_us = static_cast<std::int64_t>(g.frame.frame->capture_us) - static_cast<std::int64_t>(g.frame.start_ms) * 1000;
  for (const received& g : got) {
    const auto& f = g.frame;
    if (!f.frame) {
      ADD_FAILURE() << "a buffer without its frame facts";
      continue;
    }
    const camtap::frame_info& info = *f.frame;
    if (is_theora_header(f.bytes, r.how.codec)) {
      EXPECT_TRUE(info.header);
      EXPECT_EQ(info.sequence, 0u);
      continue;
    }
    EXPECT_FALSE(info.header);
    EXPECT_EQ(info.keyframe, is_keyframe(f.bytes, r.how.codec)) << "frame " << info.sequence;
    const auto made = camera.find(info.sequence);
    if (made == camera.end()) {
      ADD_FAILURE() << "frame " << info.sequence << " is not in the camera's trace";
    } else {
      EXPECT_FALSE(made->second.error) << "a corrupt frame reached the parent";
      EXPECT_LE(std::llabs(static_cast<std::int64_t>(info.capture_us) - made->second.stamp_us), r.stamp_tolerance_us)
          << "frame " << info.sequence;
    }
    // The data message's ms are the same moment on the pipeline's running time, rounded
    // down to the ms: apart from that rounding, the two differ by the same for every
    // frame, give or take the moment between the clock readings a running time is
    // made with (a fraction of a ms).
    const std::int64_t offset = static_cast<std::int64_t>(info.capture_us) - static_cast<std::int64_t>(f.start_ms) * 1000;
    if (f.start_ms > 0) {
      EXPECT_LE(std::llabs(offset - offset_us), 1500) << "frame " << info.sequence << " at " << f.start_ms << " ms";
    }
    // The parent's wall clock less the frame's age on its monotonic clock.
    const std::int64_t expected_wall = g.realtime_us - (g.monotonic_us - static_cast<std::int64_t>(info.capture_us));
    EXPECT_LE(std::llabs(info.wallclock_us - expected_wall), 50'000) << "frame " << info.sequence;
    if (previous != nullptr) {
      EXPECT_GT(info.sequence, previous->sequence);
      EXPECT_GT(info.capture_us, previous->capture_us);
      const std::uint64_t told = info.lost_camera + info.lost_corrupt + info.lost_flow + info.lost_encoder;
      EXPECT_EQ(info.sequence - previous->sequence - 1, told) << "frame " << info.sequence;
    }
    if (previous != nullptr) {
      sum.camera += info.lost_camera;
      sum.corrupt += info.lost_corrupt;
      sum.flow += info.lost_flow;
      sum.encoder += info.lost_encoder;
    }
    previous = &info;
  }
  return sum;
}

// The first and last sequence numbers received.
std::pair<std::uint64_t, std::uint64_t> span_of(const std::vector<received>& got) {
  std::pair<std::uint64_t, std::uint64_t> span{~0ull, 0};
  for (const auto& g : got)
    if (g.frame.frame && !g.frame.frame->header) {
      span.first = std::min(span.first, g.frame.frame->sequence);
      span.second = std::max(span.second, g.frame.frame->sequence);
    }
  return span;
}

// What the camera's trace says of the frames between: those it never gave (no buffer
// was queued for them), and those it gave flagged as errors.
struct made_between {
  std::uint64_t skipped = 0, errors = 0, given = 0;
};
made_between between(const std::map<std::uint64_t, dequeued>& camera, std::pair<std::uint64_t, std::uint64_t> span) {
  made_between m;
  for (std::uint64_t s = span.first + 1; s < span.second; ++s) {
    const auto at = camera.find(s);
    if (at == camera.end()) {
      ++m.skipped;
    } else {
      ++m.given;
      if (at->second.error) ++m.errors;
    }
  }
  return m;
}

TEST(FrameInfo, EachBufferIsTheCamerasFrameAndCorruptFramesAreCountedAsSuch) {
  for (const frame_road& r : roads) {
    SCOPED_TRACE(r.how.name);
    const std::string trace = test::make_temp_dir() + "/trace";
    auto how = launch_on(r.how, {{"FAKE_V4L2_TRACE", trace}, {"FAKE_V4L2_QUIRKS", "error=10"}});
    how.args.push_back("--frame-info");
    camtap::child c(how);
    const auto got = take_timed(c, 45);
    ASSERT_EQ(got.size(), 45u);
    end(c);
    const auto camera = dequeues_of(test::read_file(trace));
    const losses sum = check_frames(got, r, camera);
    const made_between made = between(camera, span_of(got));
    EXPECT_GE(made.errors, 3u) << "the quirk did not act";
    // Frames the camera never gave are its own skips; those it gave flagged are
    // corrupt. Its own road also drops what follows a corrupt frame up to the next IDR
    // picture, for the same loss.
    EXPECT_EQ(sum.camera, made.skipped);
    EXPECT_EQ(sum.flow, 0u);
    EXPECT_EQ(sum.encoder, 0u);
    if (r.stamp_tolerance_us == 0)
      EXPECT_GE(sum.corrupt, made.errors);
    else
      EXPECT_EQ(sum.corrupt, made.errors);
    EXPECT_EQ(sum.corrupt, made.given - (got.size() - 2 - (r.how.codec == test::codec::theora ? 3 : 0)));
  }
}

// How many buffers the trace leaves queued in the camera: filled in turn while the
// capture takes none.
std::size_t queued_in(const std::string& trace) {
  std::map<unsigned long, bool> queued;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const bool dq = line.find(" VIDIOC_DQBUF index=") != std::string::npos;
    const bool q = line.find(" VIDIOC_QBUF index=") != std::string::npos;
    if ((!dq && !q) || line.compare(line.size() - 4, 4, " = 0") != 0) continue;
    queued[std::stoul(line.substr(line.find("index=") + 6))] = q;
  }
  std::size_t count = 0;
  for (const auto& [index, in_camera] : queued) count += in_camera ? 1 : 0;
  return count;
}

// Waits until the camera has lost frames since `from`: the capture, held up by the
// stopped flow, has taken none for longer than the camera takes to fill the buffers
// queued in it, and two frames more (its trace's stamps and the test's monotonic clock
// are the same clock). Woken by each line the trace gets, and at least every 100 ms to
// look at the clock.
bool camera_loses_frames_after(const std::string& trace, std::uint64_t from) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, trace.c_str(), IN_MODIFY) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(30s);
  bool lost = false;
  while (!lost && std::chrono::steady_clock::now() < deadline) {
    const std::string text = test::read_file(trace);
    const auto camera = dequeues_of(text);
    const auto interval_us = static_cast<std::int64_t>(33'334 * (queued_in(text) + 2));
    lost = !camera.empty() && camera.rbegin()->first > from &&
           now_us(CLOCK_MONOTONIC) - camera.rbegin()->second.stamp_us > interval_us;
    pollfd ready{watch, POLLIN, 0};
    if (!lost && poll(&ready, 1, 100) > 0) {
      char events[4096];
      (void)!read(watch, events, sizeof events);
    }
  }
  close(watch);
  return lost;
}

TEST(FrameInfo, FramesLostWhileTheFlowWasStoppedAreCountedAsSuch) {
  for (const frame_road& r : roads) {
    SCOPED_TRACE(r.how.name);
    const std::string trace = test::make_temp_dir() + "/trace";
    auto how = launch_on(r.how, {{"FAKE_V4L2_TRACE", trace}});
    how.args.push_back("--frame-info");
    camtap::child c(how);
    auto got = take_timed(c, 10);
    ASSERT_EQ(got.size(), 10u);
    ASSERT_TRUE(c.flow(false));
    ASSERT_TRUE(test::input_read(c.pid(), test::scaled(20s)));
    ASSERT_TRUE(camera_loses_frames_after(trace, span_of(got).second)) << "the camera lost nothing while the flow was stopped";
    ASSERT_TRUE(c.flow(true));
    // What was held, then frames the camera made after the resume, past its gap.
    const std::int64_t resumed_us = now_us(CLOCK_MONOTONIC);
    for (;;) {
      auto more = take_timed(c, 1);
      ASSERT_EQ(more.size(), 1u);
      got.push_back(std::move(more.front()));
      const auto& info = got.back().frame.frame;
      if (info && static_cast<std::int64_t>(info->capture_us) > resumed_us) break;
    }
    for (auto& g : take_timed(c, 5)) got.push_back(std::move(g));
    end(c);
    const auto camera = dequeues_of(test::read_file(trace));
    const losses sum = check_frames(got, r, camera);
    const made_between made = between(camera, span_of(got));
    EXPECT_GE(sum.flow, 1u);
    EXPECT_EQ(sum.flow + sum.camera, made.skipped + (made.given - (got.size() - 2 - (r.how.codec == test::codec::theora ? 3 : 0))));
    EXPECT_EQ(sum.corrupt, 0u);
    EXPECT_EQ(sum.encoder, 0u);
  }
}

}  // namespace
