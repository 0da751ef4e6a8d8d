/*
 * Turns fixed-size records from descriptor 0 into actions on the pipeline, the encoder controls
 * and the outgoing flow. setup_command_channel() installs two watches: one brings commands to
 * do_command(), which takes one record per wake-up, and the other waits only for a hang-up. A
 * state change that finishes later removes the command watch, so further records stay unread until
 * watch_for_commands() installs it again. A broken channel quits the main loop, while a hang-up
 * ends the process directly.
 */
#include "link/commands.h"

#include <set>

#include "capture/controls.h"

#include "link/sender.h"
#include "link/wire.h"
#include "output/sink.h"
#include "shell/diag.h"
#include "shell/elements.h"

GIOChannel* commander = nullptr;
// 0 means that no command watch is installed; GLib source ids are never 0.
guint command_source = 0;
GstState requested_state = GST_STATE_VOID_PENDING;

namespace {

GMainLoop* command_loop = nullptr;

constexpr GIOCondition command_conditions =
    static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_NVAL);

void set_flow(guint64 value) {
  // Only the log is cut to the low 32 bits: 0x100000001 is shown as 1, but flow_stops() gets the
  // full value.
  LOG_DEBUG("\t\tCommand sets flow control = %lu", static_cast<unsigned long>(value & 0xFFFFFFFFu));
  const bool stopped = flow_stops(value);
  // The forwarder lets out what was held, oldest first; the main loop does not wait.
  set_flow_stopped(stopped);
  console(gate::debug, "flow_to_client_stopped=%d\n", stopped ? 1 : 0);
}

// A command the road cannot carry out is answered with a warning, once per code: a
// parent that repeats it every few seconds is told once, not flooded.
void report_unsupported(std::uint8_t code, const std::optional<std::string>& reason) {
  static std::set<std::uint8_t> reported;
  // The reason is tested first, so a command that succeeds does not use up its code's one warning.
  if (!reason || !reported.insert(code).second) return;
  const char* what = code == READER_CMD_REQUEST_KEYFRAME ? "keyframe request" : "bitrate change";
  g_autofree gchar* text = g_strdup_printf("%s not supported: %s", what, reason->c_str());
  LOG_WARNING("%s", text);
  send_error(text, nullptr, false);
}

}  // namespace

void setup_command_channel(GMainLoop* loop) {
  command_loop = loop;
  commander = g_io_channel_unix_new(0);
  if (commander == nullptr) fatal_setup("commander", "g_io_channel_unix_new(0)", 1089);
  // Binary records: no encoding, and then no buffering (an unbuffered channel must
  // have no encoding, so this order).
  g_io_channel_set_encoding(commander, nullptr, nullptr);
  g_io_channel_set_buffered(commander, FALSE);
  watch_for_commands();
  // Hang-up has its own watch because stall_command_reading() removes only the command watch: a
  // parent that goes away during a stalled state change is still noticed.
  g_io_add_watch(commander, G_IO_HUP, exit_on_hangup, nullptr);
}

void watch_for_commands() {
  LOG_TRACE("%s() enter", __func__);
  if (command_source != 0) {
    LOG_TRACE("watch_for_commands exit: already have command_source");
    return;
  }
  command_source = g_io_add_watch(commander, command_conditions, do_command, nullptr);
  LOG_TRACE("%s() exit", __func__);
}

gboolean do_command(GIOChannel* channel, GIOCondition condition, gpointer) {
  LOG_TRACE("%s() enter", __func__);
  LOG_TRACE("do_command: GIOcondition=%u", static_cast<unsigned>(condition));
  gboolean keep = TRUE;
  if (condition & G_IO_IN) {
    guint8 record[command_size];
    gsize count = 0;
    const GIOStatus status = g_io_channel_read_chars(
        channel, reinterpret_cast<gchar*>(record), sizeof record, &count, nullptr);
    // A record must arrive whole: 7 bytes, or end of file, counts as a broken channel, since the
    // next read could no longer tell where a record starts.
    if (status != G_IO_STATUS_NORMAL || count < sizeof record) {
      LOG_ERROR("channel condition=%d,  g_io_channel_read_chars() returned %d, count=%d",
                static_cast<int>(condition), static_cast<int>(status), static_cast<int>(count));
      LOG_ERROR("do_command exit: unrecoverable error");
      keep = FALSE;
    } else {
      const reader_command command = decode_command(record);
      switch (command.code) {
        case READER_CMD_SET_STATE:
          set_state(command.value);
          break;
        case READER_CMD_FLOW_CONTROL:
          set_flow(command.value);
          break;
        case READER_CMD_REQUEST_KEYFRAME:
          report_unsupported(command.code, request_keyframe());
          break;
        case READER_CMD_SET_BITRATE:
          // A bitrate of 0 is ignored without a warning.
          if (bitrate_of(command.value) != 0)
            report_unsupported(command.code, set_target_bitrate(bitrate_of(command.value)));
          break;
        case READER_CMD_KEYFRAME_MARKS:
          set_keyframe_marks(marks_on(command.value));
          break;
        // An unknown code is skipped; its record is already consumed, so the next read starts on a
        // record boundary.
        default:
          break;
      }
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
  if (!keep) g_main_loop_quit(command_loop);
  LOG_TRACE("%s() exit", __func__);
  // If set_state() stalled reading during this call, the source is already destroyed, and
  // returning TRUE does not revive it.
  return keep;
}

void set_state(guint64 value) {
  LOG_DEBUG("\t\tCommand sets state = %lu", static_cast<unsigned long>(value & 0xFFFFFFFFu));
  LOG_TRACE("%s() enter", __func__);
  const std::optional<GstState> state = requested_state_of(value);
  if (!state) {
    LOG_DEBUG("New GST state is %s", gst_element_state_get_name(GST_STATE_NULL));
  } else {
    LOG_DEBUG("New GST state is %s", gst_element_state_get_name(*state));
    // Compares with the last request, not with the state reached: a second request for PLAYING in
    // a row does not touch the pipeline.
    if (*state != requested_state) {
      const GstStateChangeReturn result = gst_element_set_state(pipeline, *state);
      requested_state = *state;
      if (result == GST_STATE_CHANGE_ASYNC) stall_command_reading();
    }
  }
  LOG_TRACE("%s() exit", __func__);
}

void stall_command_reading() {
  LOG_TRACE("%s() enter", __func__);
  if (command_source != 0) {
    g_source_remove(command_source);
    command_source = 0;
  }
  LOG_TRACE("%s() exit", __func__);
}

// Needs no return value, as end_process() does not return. The exit status is 0, or 1 once a fatal
// report has been queued.
gboolean exit_on_hangup(GIOChannel*, GIOCondition condition, gpointer) {
  LOG_DEBUG("Called for condition: 0x%02X", static_cast<unsigned>(condition));
  // At once: no teardown, nothing more to the parent.
  end_process(0);
}
