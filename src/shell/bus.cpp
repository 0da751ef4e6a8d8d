// SPDX-License-Identifier: MIT
#include "shell/bus.h"

#include <cstring>
#include <string>

#include "camera/camera.h"
#include "capture/capture.h"

#include "shell/commands.h"
#include "link/sender.h"
#include "base/diag.h"
#include "shell/session.h"

namespace {

// Turns the messages on the pipeline's bus into reports and main-loop decisions. bus_call gets the
// session as its user data and switches on the message type: end of stream, and an error that
// take_source_error does not claim, quit the loop, while warnings are reported and the run goes
// on. Errors and warnings share report_problem, which may first reword the message for a lost
// camera. State changes go the other way: when the pipeline arrives at the state set_state last
// asked for, command reading is taken up again.
const gchar* source_name(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return source != nullptr ? GST_OBJECT_NAME(source) : "(none)";
}

// Owns what the gst_message_parse calls hand out, so both are freed on leaving report_problem.
// Only the error needs the null check: g_free accepts null, g_error_free does not.
struct error_parts {
  GError* error = nullptr;
  gchar* debug = nullptr;
  ~error_parts() {
    if (error != nullptr) g_error_free(error);
    g_free(debug);
  }
};

// v4l2src's text for a camera unplugged while streaming says nothing of the camera (a
// wait for it that ended says what it needs itself).
void name_a_gone_camera(GError* error, const char* source, const capture_run& capture) {
  if (std::strcmp(source, "v4l2src") != 0 || capture.camera_back.given_up) return;
  const char* device = capture.settings.input_device;
  if (!v4l2_camera_gone(capture.elements.v4l2src, device)) return;
  // The GError owns its message and g_error_free releases it later, so the replacement must be a
  // heap string from GLib, never a literal.
  g_free(error->message);
  error->message = g_strdup_printf("camera %s is gone (unplugged?)", device);
}

// The one reporter of the bus's errors and warnings: the console (an error always, on
// standard error; a warning under --debug), the log, descriptor 3, a graph dump.
void report_problem(bool is_error, GstMessage* message, const session& run) {
  GstElement* pipeline = run.capture.pipeline;
  const gchar* source = source_name(message);
  error_parts parts;
  if (is_error) {
    gst_message_parse_error(message, &parts.error, &parts.debug);
    // Comes before the first output, so that console, log and descriptor 3 all carry the reworded
    // message.
    name_a_gone_camera(parts.error, source, run.capture);
    console_err(gate::always, "Error from element %s: %s\n", source, parts.error->message);
    LOG_ERROR("Error from element %s: %s", source, parts.error->message);
  } else {
    gst_message_parse_warning(message, &parts.error, &parts.debug);
    console(gate::debug, "Warning from element %s: %s\n", source, parts.error->message);
    LOG_WARNING("Warning from element %s: %s", source, parts.error->message);
  }
  if (parts.debug != nullptr && is_error) {
    console_err(gate::always, "Debugging info: %s\n", parts.debug);
    LOG_ERROR("Debug details: %s", parts.debug);
  } else if (parts.debug != nullptr) {
    console(gate::debug, "Debug details: %s\n", parts.debug);
    LOG_WARNING("Debug details: %s", parts.debug);
  }
  // v4l2src's text hides a camera that refused to stream: the details say so.
  std::string details = parts.debug != nullptr ? parts.debug : "";
  if (const int refused = streamon_refusal(); is_error && refused != 0 && std::strcmp(source, "v4l2src") == 0) {
    details += std::string(", as the camera refused VIDIOC_STREAMON (") + g_strerror(refused) + "), usually because " +
               streamon_refusal_cause(refused);
    console_err(gate::always, "camtap: the camera refused VIDIOC_STREAMON (%s), usually because %s\n",
                g_strerror(refused), streamon_refusal_cause(refused));
  }
  // Without debug text the parent gets null, not an empty string. The last argument tells an error
  // (true) from a warning (false).
  send_error(parts.error->message, parts.debug != nullptr ? details.c_str() : nullptr, is_error);
  if (is_error)
    dump_graph(pipeline, "camtap.error.%s", source);
  else
    dump_graph(pipeline, "camtap.warning.%s", source);
}

// set_state drops the command watch when a change is asynchronous, and this puts it back. With
// PLAYING requested, the pipeline's READY->PAUSED message leaves reading stalled and its
// PAUSED->PLAYING message resumes it. If the watch is still there, watch_for_commands does
// nothing.
void on_state_changed(session& run, GstMessage* message) {
  GstElement* pipeline = run.capture.pipeline;
  GstState old_state, new_state, pending;
  gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
  console(gate::debug, "%15s\t%s->%s, (%s)\n", source_name(message),
          gst_element_state_get_name(old_state), gst_element_state_get_name(new_state),
          gst_element_state_get_name(pending));
  // Only the pipeline's own arrival ends a stall; its elements arrive earlier.
  if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline) && new_state == run.channel.requested_state)
    watch_for_commands(run);
  // READY to PAUSED gives "camtap.READY_PAUSED". Elements' own changes come through here too,
  // under the same pattern.
  dump_graph(pipeline, "camtap.%s_%s", gst_element_state_get_name(old_state),
             gst_element_state_get_name(new_state));
}

}  // namespace

gboolean bus_call(GstBus*, GstMessage* message, gpointer data) {
  session& run = *static_cast<session*>(data);
  GMainLoop* loop = run.loop;
  LOG_TRACE("%s() enter", "bus_call");
  GstObject* source = GST_MESSAGE_SRC(message);
  // The fallback is duplicated because g_autofree frees the path in either case.
  g_autofree gchar* path = source != nullptr ? gst_object_get_path_string(source) : g_strdup("(none)");
  LOG_DEBUG("bus_call(%s) from %s", GST_MESSAGE_TYPE_NAME(message), path);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      LOG_TRACE("\tREADER_INPUT_EOS");
      // Sent before the quit, so the parent is told of the end before the code after the loop
      // runs.
      send_eos();
      console(gate::verbose, "End of stream\n");
      g_main_loop_quit(loop);
      break;
    case GST_MESSAGE_ERROR:
      // True means the error was taken over: it is not reported and the loop keeps running.
      if (take_source_error(run.capture, message)) break;  // --reconnect waits for the camera
      report_problem(true, message, run);
      g_main_loop_quit(loop);
      break;
    case GST_MESSAGE_WARNING:
      report_problem(false, message, run);
      break;
    // The braces bound the lifetime of `text`; without them the later case labels would jump past
    // its initialisation, which C++ rejects.
    case GST_MESSAGE_BUFFERING: {
      g_autofree gchar* text = gst_structure_to_string(gst_message_get_structure(message));
      console(gate::debug, "Buffering %s\n", text);
      break;
    }
    case GST_MESSAGE_STATE_CHANGED:
      on_state_changed(run, message);
      break;
    case GST_MESSAGE_ELEMENT:
      LOG_TRACE("\t%s", gst_structure_get_name(gst_message_get_structure(message)));
      break;
    default:
      console(gate::debug, "unhandled message in bus_call(%s) from %s\n",
              GST_MESSAGE_TYPE_NAME(message), path);
      break;
  }
  LOG_TRACE("%s() exit", "bus_call");
  return TRUE;
}
