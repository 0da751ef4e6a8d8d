// SPDX-License-Identifier: MIT
// The session: one run's state, owned in one place, and handed as user data to every
// GLib and GStreamer callback of the main loop. The main thread owns it; the parts that
// other threads work on say so in their own headers (the forwarder, the camera's
// feeder, the senders).
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "base/settings.h"
#include "base/wire.h"
#include "capture/capture.h"
#include "output/sink.h"

// The command channel's state: standard input, its watches, and the state the parent
// asked for; the main loop's alone. And the commands a road refused, each told once:
// the camera's refusals come from the camera's thread, hence the lock.
struct command_channel {
  GIOChannel* commander = nullptr;
  guint command_source = 0;  // the command watch; 0 while reading is stalled
  GstState requested_state = GST_STATE_VOID_PENDING;
  std::optional<reader_command> held;  // read before the loop ran, handled first in it
  std::mutex refusals_lock;
  std::set<std::uint8_t> refused_codes;  // guarded by refusals_lock
};

struct session {
  explicit session(const run_settings& given) : settings(given), capture(given) {}
  ~session() {
    if (channel.commander != nullptr) g_io_channel_unref(channel.commander);
    if (loop != nullptr) g_main_loop_unref(loop);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  const run_settings& settings;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  capture_run capture;
  forwarder output;
  command_channel channel;
};
