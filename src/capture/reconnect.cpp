// SPDX-License-Identifier: MIT
#include "capture/reconnect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/diag.h"
#include "capture/capture.h"
#include "link/sender.h"

namespace {

constexpr gint64 silence_us = 2 * G_USEC_PER_SEC;  // as the stall watch's
constexpr gint64 look_every_us = G_USEC_PER_SEC / 2;

std::string real_path_of(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// udev's links name a USB camera by its maker, model and serial (by-id) or by its port
// (by-path); either stays the same when the camera comes back as another /dev/videoN.
std::string identity_of(const char* device) {
  const std::string real = real_path_of(device);
  if (real.empty()) return device;
  for (const char* folder : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
    DIR* listing = opendir(folder);
    if (listing == nullptr) continue;
    std::string named;
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      const std::string link = std::string(folder) + "/" + entry->d_name;
      if (real_path_of(link) == real) {
        named = link;
        break;
      }
    }
    closedir(listing);
    if (!named.empty()) return named;
  }
  return device;
}


// The source closes the camera (v4l2src the device, pipewiresrc its stream), and stays
// closed whatever the pipeline does meanwhile.
void stop_source(capture_run& run) {
  gst_element_set_locked_state(run.head(), TRUE);
  gst_element_set_state(run.head(), GST_STATE_NULL);
  run.camera_back.attempt_us = 0;
}

// Where the camera was last read: where it was found again, else the path given. A
// PipeWire camera is the node of the name given, whichever node that is now.
std::string current_device(const capture_run& run) {
  return run.camera_back.found.empty() || run.reads_pipewire() ? run.settings.input_device : run.camera_back.found;
}

// Where the lost camera is now: the V4L2 node its name leads to, or a PipeWire node of
// its node name; empty while there is none.
std::string find_again(const capture_run& run) {
  return run.reads_pipewire() ? run.pipewire.node_again() : camera_node_of(run.camera_back.identity);
}

void point_source_at(capture_run& run, const std::string& found) {
  if (run.reads_pipewire()) {
    run.pipewire.read_node(found);
  } else {
    g_object_set(run.elements.v4l2src, "device", found.c_str(), nullptr);
  }
}

// Stream off and on: what unsticks a camera that stopped sending. The PipeWire source
// is made anew for it, on the node it read.
void restart_source(capture_run& run) {
  if (run.reads_pipewire()) {
    stop_source(run);
    run.pipewire.read_node(run.pipewire.target());
    gst_element_set_locked_state(run.head(), FALSE);
  } else {
    gst_element_set_state(run.head(), GST_STATE_READY);
  }
  gst_element_sync_state_with_parent(run.head());
}

void lose(capture_run& run, gint64 now, const std::string& reason) {
  camera_return& back = run.camera_back;
  stop_source(run);
  if (back.lost_since_us != 0) return;  // a failed attempt: the wait goes on
  back.lost_since_us = now;
  tell_warning("camera lost: " + current_device(run) + " (" + reason + "); waiting up to " +
               std::to_string(back.seconds) + " s for it to come back");
}

void look_for(capture_run& run, gint64 now) {
  camera_return& back = run.camera_back;
  const std::string found = find_again(run);
  if (found.empty()) return;
  back.found = found;
  back.attempt_us = now;
  back.source_failed = false;
  point_source_at(run, found);
  gst_element_set_locked_state(run.head(), FALSE);
  // Before its first frame: the encoder makes that one a keyframe, and the description
  // goes out in front of it.
  if (back.on_reopen) back.on_reopen();
  // A camera not ready yet fails here, and its error comes by the bus: stopped again.
  if (!gst_element_sync_state_with_parent(run.head())) stop_source(run);
}

void come_back(capture_run& run, gint64 now) {
  camera_return& back = run.camera_back;
  char waited[32];
  g_snprintf(waited, sizeof waited, "%.1f", static_cast<double>(now - back.lost_since_us) / G_USEC_PER_SEC);
  back.lost_since_us = 0;
  back.attempt_us = 0;
  back.restarted = false;
  run.source_guard.stall_told = false;
  run.source_guard.idle_since_us = now;
  tell_warning("camera back: " + current_device(run) + " after " + waited + " s");
}

// The end the capture has without --reconnect: v4l2src's error, by the bus.
void give_up(capture_run& run) {
  camera_return& back = run.camera_back;
  back.given_up = true;
  GstElement* source = run.head();
  GError* error = g_error_new(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                              "camera %s was lost for %d s and did not come back", run.settings.input_device,
                              back.seconds);
  gst_element_post_message(source, gst_message_new_error(GST_OBJECT(source), error, nullptr));
  g_error_free(error);
}

// Whether a bus message comes from that source (pipewiresrc is inside the head).
bool from_source(const capture_run& run, GstMessage* message) {
  return GST_MESSAGE_SRC(message) != nullptr && gst_object_has_as_ancestor(GST_MESSAGE_SRC(message), GST_OBJECT(run.head()));
}

// Why the camera is lost, as the source's error tells it; empty for an error that
// no wait mends (the PipeWire daemon gone, the node's format changed).
std::string reason_for(const capture_run& run, GstMessage* error) {
  if (run.reads_pipewire()) {
    if (run.pipewire.daemon_gone() || run.pipewire.format_changed()) return {};
    if (run.pipewire.node_gone()) return "gone";
  } else if (v4l2_camera_gone(run.elements.v4l2src, current_device(run).c_str())) {
    return "gone";
  }
  GError* parsed = nullptr;
  gst_message_parse_error(error, &parsed, nullptr);
  std::string reason = parsed->message;
  g_error_free(parsed);
  return reason;
}

}  // namespace

void prepare_reconnect(capture_run& run, std::function<void()> described_again) {
  if (run.settings.reconnect_seconds > 0 && run.head() == run.elements.appsrc_webcam) {
    // The camera's own road: its feeder, which owns the camera, waits for it.
    run.camera.reconnect_with({run.settings.reconnect_seconds, identity_of(run.settings.input_device),
                               std::move(described_again)});
    return;
  }
  if (!source_reconnects(run)) return;
  camera_return& back = run.camera_back;
  back.seconds = run.settings.reconnect_seconds;
  if (run.reads_pipewire()) {
    run.pipewire.outlive_node_loss();
    // pipewiresrc offers the pipeline a clock of its stream's, which goes with the
    // element, made anew at a restart. The system clock reads the same monotonic time
    // and outlives every source.
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(run.pipeline), clock);
    gst_object_unref(clock);
  } else {
    back.identity = identity_of(run.settings.input_device);
  }
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(run.pipeline));
  // Before v4l2src's end of stream, which follows its error on its own thread.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* message, gpointer data) {
        auto& reading = *static_cast<capture_run*>(data);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && from_source(reading, message))
          reading.camera_back.source_failed = true;
        return GST_BUS_PASS;
      },
      &run, nullptr);
  gst_object_unref(bus);
}

// Not over a descriptor given for PipeWire: that one connection is the stream's, so no
// node is watched or looked for over it, and a source made anew would start a second
// client on it.
bool source_reconnects(const capture_run& run) {
  if (run.settings.reconnect_seconds <= 0 || run.head() == nullptr) return false;
  return run.reads_pipewire() ? run.settings.pipewire_fd < 0 : run.head() == run.elements.v4l2src;
}

bool holds_back(capture_run& run, GstEvent* event) {
  camera_return& back = run.camera_back;
  if (back.seconds == 0) return false;
  switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_EOS:
      return back.source_failed;
    case GST_EVENT_STREAM_START:
      return back.source_started;
    case GST_EVENT_SEGMENT:
      return back.source_started.exchange(true);
    default:
      return false;
  }
}

void reconnect_tick(capture_run& run, gint64 now, bool stalled, bool playing) {
  camera_return& back = run.camera_back;
  if (back.seconds == 0 || back.given_up) return;
  if (back.lost_since_us == 0) {
    if (!stalled) {
      back.restarted = false;
    } else if (!back.restarted) {
      back.restarted = true;
      back.restarted_us = now;
      restart_source(run);
    } else if (now - back.restarted_us >= silence_us) {
      lose(run, now, "no frame for 2 s after a restart");
    }
    return;
  }
  if (back.attempt_us != 0 && run.source_guard.last_frame_us.load() > back.attempt_us) {
    come_back(run, now);
  } else if (now - back.lost_since_us >= back.seconds * G_USEC_PER_SEC) {
    give_up(run);
  } else if (!playing) {
    // Paused by the parent: nothing to read until it plays again.
  } else if (back.attempt_us != 0 && now - back.attempt_us >= silence_us) {
    stop_source(run);  // it opened but sends nothing: looked for again
  } else if (back.attempt_us == 0 && now - back.last_look_us >= look_every_us) {
    back.last_look_us = now;
    look_for(run, now);
  }
}

bool take_source_error(capture_run& run, GstMessage* error) {
  camera_return& back = run.camera_back;
  if (back.seconds == 0 || back.given_up || !from_source(run, error)) return false;
  const std::string reason = reason_for(run, error);
  if (reason.empty()) return false;
  lose(run, g_get_monotonic_time(), reason);
  return true;
}

void end_reconnect(capture_run& run) {
  camera_return& back = run.camera_back;
  if (back.seconds == 0) return;
  back.given_up = true;
  // Closed, it follows the pipeline down from here.
  gst_element_set_locked_state(run.head(), FALSE);
}
