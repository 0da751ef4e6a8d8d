// SPDX-License-Identifier: MIT
// The command channel: 16-byte records on standard input, read on the main loop. Every
// watch's user data is the session.
#pragma once

#include <gst/gst.h>

#include <cstdint>

struct session;

// Makes the commander on descriptor 0 and installs the command and hang-up watches.
// Commands act on the session's pipeline, flow and capture; a broken channel quits
// the loop.
void setup_command_channel(session& run);

void watch_for_commands(session& run);
// Before the pipeline plays (the main loop does not run yet): the whole records waiting
// on standard input when it is called are read, no more, and the flow and keyframe-marks commands among
// them take effect at once, so they hold from the first buffer. The first other
// command stops the reading; the main loop handles it first, then reads on.
void take_early_commands(session& run);
gboolean do_command(GIOChannel* channel, GIOCondition condition, gpointer data);
// True when reading waits for the state change.
bool set_state(session& run, guint64 value);
void stall_command_reading(session& run);
gboolean exit_on_hangup(GIOChannel* channel, GIOCondition condition, gpointer data);
