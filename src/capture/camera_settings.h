// SPDX-License-Identifier: MIT
// The camera's controls for the parent: set at the start (--control, --power-line),
// listed on descriptor 4 (--controls) before the first buffer and after each change,
// and set by the parent's command. The camera is reached by whichever thread owns it:
// the main thread while it probes and on v4l2src's roads (through v4l2src's own
// descriptor, whose control calls the driver serialises with v4l2src's streaming), the
// feeder on the camera's own road. Changes the camera reports (control events) are
// watched on a descriptor of camtap's own on v4l2src's roads, so v4l2src never sees
// them, and on the feeder's own on the camera's road. A PipeWire camera's controls are
// its node's properties: the main thread asks the node watch (camera/pipewire_source),
// whose thread hands each new list here.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

#include "base/settings.h"

#include "camtap/camera.h"
#include "camtap/pipewire.h"

struct capture_run;

// One run's state of the camera's controls; capture_run holds it.
struct camera_controls_state {
  ~camera_controls_state();

  struct wish {
    std::uint32_t id;
    std::int64_t value;
    std::string name;
  };
  std::vector<wish> at_start;  // resolved at the probe, set before the first frame
  // Where the list goes (the forwarder), with --controls; empty otherwise.
  std::function<void(std::string text)> publish;
  // The list as last read (a value is checked against it, read anew just before), and
  // the controls already warned of (each once). Under `lock`: the camera's owner writes
  // them, the feeder on its road.
  std::mutex lock;
  std::vector<camtap::camera_control> known;
  std::set<std::uint32_t> warned;
  // A PipeWire camera's: its node's controls (a parent's id finds its property by
  // them), under `lock`, written by the watch's thread; whether they are listed.
  std::vector<camtap::pipewire_control> node_controls;
  bool node_listed = false;       // main thread
  bool unsupported_told = false;  // main thread
  bool capture_over = false;      // main thread: the replay takes no command of these
  // v4l2src's roads: camtap's own descriptor on the camera, for its events.
  int event_fd = -1;
  guint event_watch = 0;
};

// Whether the options ask anything of the camera's controls.
bool wants_camera_controls(const run_settings& settings);

// At the probe, on the main thread, with the V4L2 camera open or the PipeWire node
// found: the settings' names resolved against the camera's controls. A name the camera
// does not offer, or a value that is neither a number nor one of its menu items, ends
// camtap with status 255, the camera's controls named. A PipeWire node's controls are
// listed from here on.
void resolve_control_settings(capture_run& run);
// Before the first frame, by the camera's owner: the settings set (a value out of range
// is warned of and left), the list read and published, and the control events watched:
// with `subscribe_here` (the camera's own road) on `fd` itself, by the feeder, which also
// reads the list again after each set; otherwise on a descriptor of camtap's own.
void apply_start_controls(capture_run& run, int fd, bool subscribe_here);
// Before the pipeline starts: on v4l2src's roads the same on v4l2src's descriptor, once
// it has opened the camera, and the events watched on a descriptor of camtap's own; on
// the camera's own road the feeder readied for the parent's settings; the other
// sources of controls (PipeWire, a capture element) are told as not supported.
void start_camera_controls(capture_run& run);
void stop_camera_controls(capture_run& run);

// The parent's set-control command, on the main thread.
void set_control_for_parent(capture_run& run, std::uint32_t id, std::int32_t value);
// By the camera's owner, on `fd`: the value checked against the camera's list as it is
// now (each refusal warned of once per control), set, and the list published again.
void set_control_on(camera_controls_state& state, int fd, std::uint32_t id, std::int32_t value);
