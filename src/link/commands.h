// The command channel: 16-byte records on standard input, read on the main loop.
#pragma once

#include <gst/gst.h>

extern GIOChannel* commander;
extern guint command_source;
extern GstState requested_state;

// Makes `commander` on descriptor 0 and installs the command and hang-up watches.
// Commands act on `pipeline` (shell/elements.h); a broken channel quits `loop`.
void setup_command_channel(GMainLoop* loop);

void watch_for_commands();
gboolean do_command(GIOChannel* channel, GIOCondition condition, gpointer data);
void set_state(guint64 value);
void stall_command_reading();
gboolean exit_on_hangup(GIOChannel* channel, GIOCondition condition, gpointer data);
