// SPDX-License-Identifier: MIT
// --reconnect on the roads where v4l2src reads the camera: a stalled camera's stream is
// restarted in place once; a lost one (gone, failed, still silent after the restart) is
// closed and waited for, by the name that stays the same across a replug, while the
// main loop serves the parent as ever; once it sends again the capture goes on in the
// same pipeline, so times keep rising and every output stays one stream. (On the
// camera's own road its feeder does the same: see camera_feeder::reconnect_with.)
// The main thread's, except the atomics, which v4l2src's thread sets and reads.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <functional>
#include <string>

struct capture_run;

struct camera_return {
  int seconds = 0;              // --reconnect; 0: off
  std::string identity;         // the by-id (or by-path) link, else the path
  std::atomic<bool> source_failed{false};  // v4l2src posted an error: its EOS is held back
  std::atomic<bool> source_started{false};  // its first segment went out: a restart's are held back
  bool restarted = false;       // the stall's one restart in place is spent
  gint64 restarted_us = 0;
  gint64 lost_since_us = 0;     // 0 while the camera is there
  gint64 attempt_us = 0;        // when v4l2src was last started on a camera found again; 0: none
  gint64 last_look_us = 0;
  bool given_up = false;
  std::string found;            // the path it was found at
  std::function<void()> on_reopen;  // asks for a keyframe first, and the description again
};

// At assembly, for a run that reconnects: its identity, and the bus's early look at
// v4l2src's errors; on the camera's own road, the feeder's plan (`described_again` on
// the feeder's thread once the camera is back).
void prepare_reconnect(capture_run& run, std::function<void()> described_again);
// On the streaming thread: what v4l2src sends that the rest of the capture must not see
// (its end of stream after an error; a restart's new stream and segment, which would set
// the converters' and the encoder's times back).
bool holds_back(capture_run& run, GstEvent* event);
// From the stall watch, every tick (a camera lost is waited for there): the restart
// of a stalled camera, the look for a lost one, its return or the end of the wait.
void reconnect_tick(capture_run& run, gint64 now_us, bool stalled, bool playing);
// From the bus watch: true where the error was v4l2src's and is waited out.
bool take_source_error(capture_run& run, GstMessage* error);
// At the capture's end: v4l2src back under the pipeline's state.
void end_reconnect(capture_run& run);
