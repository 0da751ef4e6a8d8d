// SPDX-License-Identifier: MIT
#include "capture/camera_settings.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/diag.h"
#include "capture/capture.h"
#include "link/sender.h"

namespace {

std::string id_text(std::uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(id));
  return text;
}

// Once per control: a parent that repeats a refused value is told once.
void warn_once(camera_controls_state& state, std::uint32_t id, const std::string& text) {
  {
    std::lock_guard hold(state.lock);
    if (!state.warned.insert(id).second) return;
  }
  tell_warning(text);
}

// The list read again on `fd` by the camera's owner, kept, and sent with --controls.
void relist(camera_controls_state& state, int fd) {
  std::vector<camtap::camera_control> controls = camtap::query_controls(fd);
  const std::string text = camtap::format_controls(controls);
  {
    std::lock_guard hold(state.lock);
    state.known = std::move(controls);
  }
  if (state.publish) state.publish(text);
}

// What keeps a value from being set, checked against `known`: empty when nothing does.
std::string refusal_of(camera_controls_state& state, std::uint32_t id, std::int64_t value) {
  std::lock_guard hold(state.lock);
  const camtap::camera_control* control = camtap::control_with_id(state.known, id);
  if (control == nullptr)
    return "control " + id_text(id) + " not set: the camera has no such control (its controls: " +
           camtap::control_names(state.known) + ")";
  const std::string problem = camtap::control_value_problem(*control, value);
  return problem.empty() ? problem : "control " + control->name + " not set: " + problem;
}

std::string name_of(camera_controls_state& state, std::uint32_t id) {
  std::lock_guard hold(state.lock);
  const camtap::camera_control* control = camtap::control_with_id(state.known, id);
  return control != nullptr ? control->name : id_text(id);
}

std::string refused_text(const std::string& name, int error_number) {
  char scratch[256];
  return "control " + name + " not set: the camera refused it: " + strerror_r(error_number, scratch, sizeof scratch);
}

// Checked, then set on `fd` by the camera's owner; true when it was set.
bool set_checked(camera_controls_state& state, int fd, std::uint32_t id, std::int64_t value) {
  if (const std::string refusal = refusal_of(state, id, value); !refusal.empty()) {
    warn_once(state, id, refusal);
    return false;
  }
  if (const int refused = camtap::set_control(fd, id, static_cast<std::int32_t>(value)); refused != 0) {
    warn_once(state, id, refused_text(name_of(state, id), refused));
    return false;
  }
  return true;
}

// Every control's events on `fd`: a change by another program, or the flags an
// automatic control changes.
void subscribe_all(camera_controls_state& state, int fd) {
  std::vector<camtap::camera_control> known;
  {
    std::lock_guard hold(state.lock);
    known = state.known;
  }
  for (const camtap::camera_control& control : known) {
    v4l2_event_subscription subscription{};
    subscription.type = V4L2_EVENT_CTRL;
    subscription.id = control.id;
    (void)camtap::xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &subscription);
  }
}

// Takes every event waiting; true when there was one.
bool drain_events(int fd) {
  bool any = false;
  v4l2_event event{};
  while (camtap::xioctl(fd, VIDIOC_DQEVENT, &event) == 0) any = true;
  return any;
}

int v4l2src_fd(const capture_run& run) {
  int fd = -1;
  if (run.elements.v4l2src != nullptr) g_object_get(run.elements.v4l2src, "device-fd", &fd, nullptr);
  return fd;
}

gboolean on_control_event(gint fd, GIOCondition condition, gpointer data) {
  capture_run& run = *static_cast<capture_run*>(data);
  camera_controls_state& state = run.camera_controls;
  if ((condition & (G_IO_ERR | G_IO_HUP | G_IO_NVAL)) != 0 || !drain_events(fd)) {
    // The camera is gone (or answers no more): its events with it.
    state.event_watch = 0;
    return G_SOURCE_REMOVE;
  }
  if (const int camera = v4l2src_fd(run); camera >= 0) relist(state, camera);
  return G_SOURCE_CONTINUE;
}

// Once a run: the roads whose camera camtap does not reach.
void tell_unsupported(capture_run& run) {
  if (run.camera_controls.unsupported_told) return;
  run.camera_controls.unsupported_told = true;
  tell_warning(run.reads_pipewire()
                   ? "camera controls not supported: over a given PipeWire connection camtap reaches no node's controls"
                   : "camera controls not supported: the capture element owns the camera");
}

// A PipeWire camera's controls are its node's properties. Each list the node gives (on
// the watch's thread) is kept and published; the first is waited for (see
// controls_listed). False when none came.
bool list_node_controls(capture_run& run, bool must) {
  camera_controls_state& state = run.camera_controls;
  if (state.node_listed) return true;
  state.node_listed = true;
  run.pipewire.list_controls([&state](std::vector<camtap::pipewire_control> controls) {
    std::vector<camtap::camera_control> known;
    for (const camtap::pipewire_control& c : controls) known.push_back(c.control);
    const std::string text = camtap::format_controls(known);
    {
      std::lock_guard hold(state.lock);
      state.known = std::move(known);
      state.node_controls = std::move(controls);
    }
    if (state.publish) state.publish(text);
  });
  return run.pipewire.controls_listed(must);
}

// Checked against the node's list, then asked of the node (the list follows).
void set_on_node(capture_run& run, std::uint32_t id, std::int64_t value) {
  camera_controls_state& state = run.camera_controls;
  const std::string gone = "control " + name_of(state, id) + " not set: the PipeWire camera is gone";
  if (!run.pipewire.node_bound()) {
    warn_once(state, id, gone);
    return;
  }
  if (const std::string refusal = refusal_of(state, id, value); !refusal.empty()) {
    warn_once(state, id, refusal);
    return;
  }
  std::optional<camtap::pipewire_control> control;
  {
    std::lock_guard hold(state.lock);
    for (const camtap::pipewire_control& c : state.node_controls)
      if (c.control.id == id) control = c;
  }
  if (!control) {  // listed anew meanwhile without it
    warn_once(state, id, refusal_of(state, id, value));
    return;
  }
  // Not under the lock: the watch's thread takes it while it lists.
  if (!run.pipewire.set_control(*control, static_cast<std::int32_t>(value))) warn_once(state, id, gone);
}

}  // namespace

camera_controls_state::~camera_controls_state() {
  if (event_watch != 0) g_source_remove(event_watch);
  if (event_fd >= 0) close(event_fd);
}

bool wants_camera_controls(const run_settings& settings) {
  return settings.controls != 0 || settings.control_settings != nullptr || settings.power_line != nullptr;
}

void resolve_control_settings(capture_run& run) {
  const run_settings& settings = run.settings;
  camera_controls_state& state = run.camera_controls;
  if (!wants_camera_controls(settings)) return;
  if (run.reads_pipewire()) {
    if (!run.pipewire.reaches_controls()) return;  // told as not supported at the start
    list_node_controls(run, true);
  } else {
    std::vector<camtap::camera_control> controls = camtap::query_controls(run.camera.device.fd);
    std::lock_guard hold(state.lock);
    state.known = std::move(controls);
  }
  std::vector<camtap::camera_control> controls;
  {
    std::lock_guard hold(state.lock);
    controls = state.known;
  }
  std::vector<std::string> given;
  for (gchar** setting = settings.control_settings; setting != nullptr && *setting != nullptr; ++setting)
    given.push_back(*setting);
  if (settings.power_line != nullptr)
    given.push_back("power_line_frequency=" + std::to_string(*camtap::power_line_index(settings.power_line)));
  for (const std::string& text : given) {
    const camtap::control_setting setting = *camtap::parse_control_setting(text);
    const camtap::camera_control* control = camtap::control_named(controls, setting.name);
    std::string problem;
    std::optional<std::int64_t> value;
    if (control == nullptr) {
      problem = "the camera at " + std::string(settings.input_device) + " has no control '" + setting.name + "'";
    } else if (value = camtap::control_setting_value(*control, setting.value); !value) {
      problem = "'" + setting.value + "' is no value of " + setting.name;
    }
    if (!problem.empty()) {
      console(gate::always, "Failed to initialise: --control %s: %s; the camera's controls: %s\n", text.c_str(),
              problem.c_str(), camtap::control_names(controls).c_str());
      end_process(255);
    }
    state.at_start.push_back({control->id, *value, control->name});
  }
}

void apply_start_controls(capture_run& run, int fd, bool subscribe_here) {
  camera_controls_state& state = run.camera_controls;
  if (!wants_camera_controls(run.settings)) return;
  for (const camera_controls_state::wish& wish : state.at_start) set_checked(state, fd, wish.id, wish.value);
  relist(state, fd);
  if (subscribe_here) {
    // The feeder reads the list again after each change, and on each event.
    run.camera.watch_controls([&state](int camera) { relist(state, camera); });
    if (run.settings.controls != 0) subscribe_all(state, fd);
    return;
  }
  if (run.settings.controls == 0) return;
  // v4l2src's roads: a descriptor of camtap's own, so v4l2src, which takes every event
  // of its own descriptor in its wait for a frame, never sees these.
  state.event_fd = open(run.settings.input_device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (state.event_fd < 0) return;  // the list still follows every set
  subscribe_all(state, state.event_fd);
  state.event_watch = g_unix_fd_add(state.event_fd, static_cast<GIOCondition>(G_IO_PRI | G_IO_ERR | G_IO_HUP),
                                    on_control_event, &run);
}

void start_camera_controls(capture_run& run) {
  const bool camera_road = kind_of(run.path()) == road_kind::camera && !run.reads_pipewire();
  if (camera_road) {
    camera_controls_state& state = run.camera_controls;
    run.camera.set_control_setter([&state](int fd, guint32 id, gint32 value) { set_control_on(state, fd, id, value); });
  }
  if (!wants_camera_controls(run.settings)) return;
  if (run.reads_pipewire() && run.pipewire.reaches_controls()) {
    for (const camera_controls_state::wish& wish : run.camera_controls.at_start) set_on_node(run, wish.id, wish.value);
    run.pipewire.controls_listed(true);  // the settings hold before the stream starts
    return;
  }
  if (run.head() != run.elements.v4l2src) {
    if (camera_road) return;  // set at the probe
    tell_unsupported(run);
    return;
  }
  // v4l2src opens the camera on its way to READY; the settings hold from the first frame.
  gst_element_set_state(run.pipeline, GST_STATE_READY);
  if (const int fd = v4l2src_fd(run); fd >= 0) apply_start_controls(run, fd, false);
}

void stop_camera_controls(capture_run& run) {
  camera_controls_state& state = run.camera_controls;
  state.capture_over = true;
  if (state.node_listed) run.pipewire.list_controls({});  // the replay publishes none
  if (state.event_watch != 0) g_source_remove(state.event_watch);
  state.event_watch = 0;
  if (state.event_fd >= 0) close(state.event_fd);
  state.event_fd = -1;
}

void set_control_for_parent(capture_run& run, std::uint32_t id, std::int32_t value) {
  camera_controls_state& state = run.camera_controls;
  if (state.capture_over) return;  // the replay's: nothing to set
  if (run.reads_pipewire() && run.pipewire.reaches_controls()) {
    list_node_controls(run, false);  // a first command without the options lists them
    set_on_node(run, id, value);
    return;
  }
  if (run.reads_pipewire() || kind_of(run.path()) == road_kind::capture_element) {
    tell_unsupported(run);
    return;
  }
  if (kind_of(run.path()) == road_kind::camera) {
    run.camera.request_setting(id, value);  // the feeder owns the camera
    return;
  }
  const int fd = v4l2src_fd(run);
  if (fd >= 0) set_control_on(state, fd, id, value);  // none: between captures, nothing to set
}

void set_control_on(camera_controls_state& state, int fd, std::uint32_t id, std::int32_t value) {
  relist(state, fd);  // checked against the camera as it is now
  if (set_checked(state, fd, id, value)) relist(state, fd);
}
