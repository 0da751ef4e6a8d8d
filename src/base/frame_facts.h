// SPDX-License-Identifier: MIT
// What a frame's capture knew of it, for --frame-info: the camera's sequence number,
// when it was taken, and the frames lost on the way so far, by cause. The capture side
// (v4l2src's pad, the camera's feeder) puts these facts on the frame's buffer as a
// meta without tags, which every decoder, converter and encoder on the roads copies to
// what it makes of the frame; the forwarder reads them off the encoded buffer.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "camtap/protocol.h"

struct frame_facts {
  std::uint64_t sequence = 0;
  std::uint64_t capture_us = 0;   // CLOCK_MONOTONIC
  std::int64_t wallclock_us = 0;  // CLOCK_REALTIME
  // Frames lost before this one since the capture started, by cause: every count
  // only rises, so a frame an encoder drops takes none of them with it.
  std::uint64_t lost_camera = 0;
  std::uint64_t lost_corrupt = 0;
  std::uint64_t lost_flow = 0;
};

void attach_frame_facts(GstBuffer* buffer, const frame_facts& facts);
std::optional<frame_facts> frame_facts_of(GstBuffer* buffer);

// The wall-clock time of a capture `capture_us` on the monotonic clock: now on the
// wall clock less how long ago that was.
std::int64_t wallclock_of(std::uint64_t capture_us);

// The capture side's count of lost frames. Each frame the camera made, in the order it
// gave them, is seen once: a gap in the sequence numbers before it is frames the
// camera skipped (lost while the flow was stopped, when it was stopped since the frame
// before: the camera had no buffer for them because the parent held the capture up);
// the frame itself is passed on, or dropped as corrupt, or dropped for a loss before
// it (the camera's own road, up to the next IDR picture), counted as that loss was.
// A sequence number that does not rise starts a new stream (a camera back after a
// loss numbers its frames from 0 again).
class loss_ledger {
 public:
  enum class fate { passed, corrupt, after_loss };
  // `corrupt_in_gap`: frames of the gap that the source dropped as corrupt itself.
  frame_facts seen(std::uint64_t sequence, bool flow_was_stopped, fate what, std::uint64_t corrupt_in_gap = 0);

 private:
  enum class cause { camera, corrupt, flow };
  void count(cause why, std::uint64_t frames);

  frame_facts totals_;
  bool known_ = false;
  cause last_cause_ = cause::camera;
};

// The parent's facts of a buffer: the frames lost since the buffer before (`previous`,
// none for the first), those the encoder or rate element dropped being the gap in the
// sequence numbers that the capture's causes do not account for.
camtap::frame_info frame_info_of(const frame_facts& facts, const std::optional<frame_facts>& previous, bool keyframe);
