// SPDX-License-Identifier: MIT
#include "shell/commands.h"

#include "shell/session.h"

#include <sys/ioctl.h>

#include <mutex>

#include "capture/camera_settings.h"
#include "capture/controls.h"

#include "link/sender.h"
#include "base/wire.h"
#include "base/diag.h"

namespace {

constexpr GIOCondition command_conditions =
    static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_NVAL);

void set_flow(session& run, guint64 value) {
  LOG_DEBUG("\t\tCommand sets flow control = %lu", static_cast<unsigned long>(value & 0xFFFFFFFFu));
  const bool stopped = flow_stops(value);
  // The forwarder lets out what was held, oldest first; the main loop does not wait.
  run.output.set_flow_stopped(stopped);
  console(gate::debug, "flow_to_client_stopped=%d\n", stopped ? 1 : 0);
}

// A command the road cannot carry out is answered with a warning, once per code: a
// parent that repeats it every few seconds is told once, not flooded. The camera's
// answer comes from the camera's thread.
control_refusal report_unsupported(command_channel& channel, std::uint8_t code) {
  return [&channel, code](const std::string& reason) {
    {
      std::lock_guard hold(channel.refusals_lock);
      if (!channel.refused_codes.insert(code).second) return;
    }
    const char* what = code == READER_CMD_REQUEST_KEYFRAME ? "keyframe request" : "bitrate change";
    g_autofree gchar* text = g_strdup_printf("%s not supported: %s", what, reason.c_str());
    LOG_WARNING("%s", text);
    send_error(text, nullptr, false);
  };
}

// One command; true when reading must wait for a state change (set_state stalled it).
bool handle_command(session& run, const reader_command& command) {
  switch (command.code) {
    case READER_CMD_SET_STATE:
      return set_state(run, command.value);
    case READER_CMD_FLOW_CONTROL:
      set_flow(run, command.value);
      break;
    case READER_CMD_REQUEST_KEYFRAME:
      request_keyframe(run.capture, report_unsupported(run.channel, command.code));
      break;
    case READER_CMD_SET_BITRATE:
      if (bitrate_of(command.value) != 0)
        set_target_bitrate(run.capture, bitrate_of(command.value), report_unsupported(run.channel, command.code));
      break;
    case READER_CMD_KEYFRAME_MARKS:
      run.output.set_keyframe_marks(marks_on(command.value));
      break;
    case READER_CMD_SET_CONTROL:
      set_control_for_parent(run.capture, camtap::control_id_of(command.value),
                             camtap::control_value_of(command.value));
      break;
    default:
      break;
  }
  return false;
}

// The command that stopped the early reading, handled first when the main loop runs;
// then reading goes on (unless that command waits for a state change).
gboolean handle_held_command(gpointer data) {
  session& run = *static_cast<session*>(data);
  const reader_command command = *run.channel.held;
  run.channel.held.reset();
  if (!handle_command(run, command)) watch_for_commands(run);
  return G_SOURCE_REMOVE;
}

}  // namespace

void take_early_commands(session& run) {
  if (run.channel.command_source == 0) return;  // reading is stalled, or broken
  // Only whole records already waiting, and only those waiting now: the start must not
  // wait on the parent, nor on a parent that keeps writing (the start's time limit and
  // the hang-up are seen between these readings).
  int waiting = 0;
  if (ioctl(0, FIONREAD, &waiting) != 0) return;
  for (int records = waiting / static_cast<int>(command_size); records > 0; --records) {
    guint8 record[command_size];
    gsize count = 0;
    const GIOStatus status = g_io_channel_read_chars(run.channel.commander, reinterpret_cast<gchar*>(record),
                                                     sizeof record, &count, nullptr);
    if (status != G_IO_STATUS_NORMAL || count < sizeof record) {
      // As in do_command: a broken channel ends the capture, once the loop runs, and
      // reading never resumes (the watch id stays set).
      LOG_ERROR("g_io_channel_read_chars() returned %d, count=%d", static_cast<int>(status), static_cast<int>(count));
      g_source_remove(run.channel.command_source);
      g_idle_add_full(G_PRIORITY_HIGH, [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, run.loop, nullptr);
      return;
    }
    const reader_command command = decode_command(record);
    // The flow and the marks act on the forwarder alone, and hold before any buffer.
    if (command.code == READER_CMD_FLOW_CONTROL || command.code == READER_CMD_KEYFRAME_MARKS) {
      handle_command(run, command);
      continue;
    }
    // Any other command acts on a playing pipeline: it waits, and the ones after it
    // with it, for the main loop, which takes it first.
    stall_command_reading(run);
    run.channel.held = command;
    g_idle_add_full(G_PRIORITY_HIGH, handle_held_command, &run, nullptr);
    return;
  }
}

void setup_command_channel(session& run) {
  GIOChannel*& commander = run.channel.commander;
  commander = g_io_channel_unix_new(0);
  if (commander == nullptr) fatal_setup("commander", "g_io_channel_unix_new(0)", 1089);
  // Binary records: no encoding, and then no buffering (an unbuffered channel must
  // have no encoding, so this order).
  g_io_channel_set_encoding(commander, nullptr, nullptr);
  g_io_channel_set_buffered(commander, FALSE);
  watch_for_commands(run);
  g_io_add_watch(commander, G_IO_HUP, exit_on_hangup, &run);
}

void watch_for_commands(session& run) {
  LOG_TRACE("%s() enter", __func__);
  if (run.channel.command_source != 0) {
    LOG_TRACE("watch_for_commands exit: already have command_source");
    return;
  }
  run.channel.command_source = g_io_add_watch(run.channel.commander, command_conditions, do_command, &run);
  LOG_TRACE("%s() exit", __func__);
}

gboolean do_command(GIOChannel* channel, GIOCondition condition, gpointer data) {
  session& run = *static_cast<session*>(data);
  LOG_TRACE("%s() enter", __func__);
  LOG_TRACE("do_command: GIOcondition=%u", static_cast<unsigned>(condition));
  gboolean keep = TRUE;
  if (condition & G_IO_IN) {
    guint8 record[command_size];
    gsize count = 0;
    const GIOStatus status = g_io_channel_read_chars(
        channel, reinterpret_cast<gchar*>(record), sizeof record, &count, nullptr);
    if (status != G_IO_STATUS_NORMAL || count < sizeof record) {
      LOG_ERROR("channel condition=%d,  g_io_channel_read_chars() returned %d, count=%d",
                static_cast<int>(condition), static_cast<int>(status), static_cast<int>(count));
      LOG_ERROR("do_command exit: unrecoverable error");
      keep = FALSE;
    } else {
      // A set-state that waits for its change removes this watch itself.
      handle_command(run, decode_command(record));
    }
  }
  if (condition & G_IO_ERR) {
    LOG_TRACE("do_command exit: unrecoverable error: GIOcondition=G_IO_ERR");
    keep = FALSE;
  }
  if (condition & G_IO_NVAL) {
    LOG_TRACE("do_command exit: unrecoverable error: GIOcondition=G_IO_NVAL");
    keep = FALSE;
  }
  // A dropped watch leaves command_source set, so reading never resumes: broken is final.
  if (!keep) g_main_loop_quit(run.loop);
  LOG_TRACE("%s() exit", __func__);
  return keep;
}

bool set_state(session& run, guint64 value) {
  LOG_DEBUG("\t\tCommand sets state = %lu", static_cast<unsigned long>(value & 0xFFFFFFFFu));
  LOG_TRACE("%s() enter", __func__);
  const std::optional<GstState> state = requested_state_of(value);
  bool stalled = false;
  if (!state) {
    LOG_DEBUG("New GST state is %s", gst_element_state_get_name(GST_STATE_NULL));
  } else {
    LOG_DEBUG("New GST state is %s", gst_element_state_get_name(*state));
    if (*state != run.channel.requested_state) {
      // A feeder waiting for a frame would hold up the source's stop for up to 2 s.
      run.capture.camera.interrupt(*state < GST_STATE_PAUSED);
      const GstStateChangeReturn result = gst_element_set_state(run.capture.pipeline, *state);
      run.channel.requested_state = *state;
      if (result == GST_STATE_CHANGE_ASYNC) {
        stall_command_reading(run);
        stalled = true;
      }
    }
  }
  LOG_TRACE("%s() exit", __func__);
  return stalled;
}

void stall_command_reading(session& run) {
  LOG_TRACE("%s() enter", __func__);
  if (run.channel.command_source != 0) {
    g_source_remove(run.channel.command_source);
    run.channel.command_source = 0;
  }
  LOG_TRACE("%s() exit", __func__);
}

gboolean exit_on_hangup(GIOChannel*, GIOCondition condition, gpointer) {
  LOG_DEBUG("Called for condition: 0x%02X", static_cast<unsigned>(condition));
  // At once: no teardown, nothing more to the parent.
  end_process(0);
}
