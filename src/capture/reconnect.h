// SPDX-License-Identifier: MIT
// --reconnect on the roads where the pipeline's own source reads the camera (v4l2src,
// or pipewiresrc for a PipeWire node): a stalled camera's stream is restarted in place
// once; a lost one (gone, failed, still silent after the restart) is closed and waited
// for, by the name that stays the same across a replug (udev's link; the node's
// node.name), while the main loop serves the parent as ever; once it sends again the
// capture goes on in the same pipeline, so times keep rising and every output stays one
// stream. (On the camera's own road its feeder does the same: see
// camera_feeder::reconnect_with.) The main thread's, except the atomics, which the
// source's thread sets and reads.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <string>

struct capture_run;

struct camera_return {
  int seconds = 0;              // --reconnect; 0: off
  std::string identity;         // the by-id (or by-path) link, else the path
  std::atomic<bool> source_failed{false};  // the source posted an error: its EOS is held back
  std::atomic<bool> source_started{false};  // its first segment went out: a restart's are held back
  bool restarted = false;       // the stall's one restart in place is spent
  gint64 restarted_us = 0;
  gint64 lost_since_us = 0;     // 0 while the camera is there
  gint64 attempt_us = 0;        // when the source was last started on a camera found again; 0: none
  gint64 last_look_us = 0;
  bool given_up = false;
  std::string found;            // the path it was found at (a PipeWire node's serial)
  std::function<void()> on_reopen;  // asks for a keyframe first, and the description again
};

// Whether the pipeline's own source (v4l2src, or pipewiresrc in the PipeWire camera's
// bin) reads the camera of a run that outlives a lost one.
bool source_reconnects(const capture_run& run);
// At assembly, for a run that reconnects: its identity, and the bus's early look at
// the source's errors; on the camera's own road, the feeder's plan (`described_again` on
// the feeder's thread once the camera is back).
void prepare_reconnect(capture_run& run, std::function<void()> described_again);
// On the streaming thread: what the source sends that the rest of the capture must not see
// (its end of stream after an error; a restart's new stream and segment, which would set
// the converters' and the encoder's times back).
bool holds_back(capture_run& run, GstEvent* event);
// From the stall watch, every tick (a camera lost is waited for there): the restart
// of a stalled camera, the look for a lost one, its return or the end of the wait.
void reconnect_tick(capture_run& run, gint64 now_us, bool stalled, bool playing);
// From the bus watch: true where the error was the source's and is waited out.
bool take_source_error(capture_run& run, GstMessage* error);
// At the capture's end: the source back under the pipeline's state.
void end_reconnect(capture_run& run);
