// SPDX-License-Identifier: MIT
// Cameras that PipeWire serves: what camtap reads as `-i pipewire:TARGET`, and what
// camtap-record lists beside the V4L2 devices. The nodes are found through GStreamer's
// PipeWire device provider, over the session's socket or over a descriptor that is
// already connected (the camera portal's). camtap chooses its road from a node's formats
// with the same rules as from a V4L2 camera's. Everything here runs after gst_init.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camtap/camera.h"

struct spa_pod;
struct spa_pod_builder;

namespace camtap {

// "pipewire:TARGET": a node's name or serial; "pipewire:" alone: the default camera.
inline constexpr std::string_view pipewire_scheme = "pipewire:";
bool is_pipewire_input(std::string_view device);
std::string_view pipewire_target_of(std::string_view device);

struct caps_unref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using owned_caps = std::unique_ptr<GstCaps, caps_unref>;

// One camera node, as the device provider describes it.
struct pipewire_camera {
  std::string name;         // node.name
  std::string serial;       // object.serial
  std::string description;  // node.description, else the name
  int priority = 0;         // priority.session
  bool session_default = false;  // the session manager's default camera (mark_session_default)
  owned_caps formats;       // every format, size and rate the node offers
};

// Where a connection goes: `fd` when one is given, else the socket PipeWire's own
// clients connect to (PIPEWIRE_REMOTE in PIPEWIRE_RUNTIME_DIR or XDG_RUNTIME_DIR).
std::string pipewire_socket_path();

// Why the cameras could not be listed; empty when they were. Names the socket tried,
// or the descriptor (one whose peer has hung up is a dead connection).
std::string pipewire_reachable(int fd);

// What a connection goes through, for texts: "descriptor N", or the socket's path.
std::string pipewire_connection_name(int fd);

// The Video/Source nodes of a device provider (started, or probed when not), by name.
std::vector<pipewire_camera> pipewire_cameras_of(GstDeviceProvider* provider);

// PipeWire's device provider, connected over `fd` when it is not -1; null when
// gstreamer1.0-pipewire is not installed.
GstDeviceProvider* make_pipewire_provider(int fd);

// Marks the camera the session manager keeps as the default ("default.video.source" in
// the "default" metadata), where it keeps one. Not over a given descriptor (`fd` not
// -1): that one connection is the stream's.
void mark_session_default(std::vector<pipewire_camera>& cameras, int fd);

// The node a target names: by node.name or object.serial; with an empty target the
// default camera: the one marked as the session's, else the one a session manager links
// an untargeted stream to (the highest priority.session, then the newest). Null when
// there is none.
const pipewire_camera* choose_pipewire_camera(const std::vector<pipewire_camera>& cameras,
                                              std::string_view target);

// "NAME (serial S, DESCRIPTION)" for each camera, comma-separated; "none" for none.
std::string pipewire_camera_list(const std::vector<pipewire_camera>& cameras);

// The probe of a node, as probe_camera is of a V4L2 camera: raw and MJPEG rates at the
// size with the same interval rule; the node's own H.264 only where it offers the size.
camera_flags probe_pipewire_camera(const pipewire_camera& camera, bool allow_native_h264, int width, int height,
                                   int frame_rate_numerator, int frame_rate_denominator);

// What the source asks of the node on a road: the encoded H.264 on the camera road; the
// MJPEG at the size and rate on the MJPEG roads; else raw, naming a format the node has
// and the size and rate where it offers them. `decode_jpeg` comes back true where only
// MJPEG is offered and the road needs raw pictures.
owned_caps pipewire_source_caps(const pipewire_camera& camera, capture_path path, int width, int height,
                                int frame_rate_numerator, int frame_rate_denominator, bool* decode_jpeg);

// --- A node's controls -----------------------------------------------------------------
// PipeWire's V4L2 and libcamera sources offer a camera's controls as the node's
// properties: each described by a PropInfo param, set through the Props param.

// One control, and the node's property that sets it.
struct pipewire_control {
  camera_control control;  // the id: the V4L2 id, where the property stands for one
  std::uint32_t property = 0;
};
// The control a PropInfo param describes: its name from the description, as v4l2-ctl
// writes it, its range or menu, its default as the value and `unread` set. Nothing for
// a property that is no camera control (the device's path, say) or holds no whole
// number (a libcamera control of fractions).
std::optional<pipewire_control> pipewire_control_of(const spa_pod* prop_info);
// The values a Props param gives (PipeWire 0.3.65's V4L2 source gives none), taken in
// as read.
void take_pipewire_values(const spa_pod* props, std::vector<pipewire_control>& controls);
// One listing of a node's controls, gathered from its PropInfo and Props params as they
// come (a node's param events), in the node's order.
class pipewire_control_listing {
 public:
  void take(std::uint32_t param_id, const spa_pod* param);
  // The controls: the values camtap set (`set`, by property) where the node reports
  // none, the node's own where it does.
  std::vector<pipewire_control> controls(const std::map<std::uint32_t, std::int32_t>& set = {}) const;

 private:
  std::vector<pipewire_control> controls_;
  std::vector<std::uint8_t> props_;  // the Props param's bytes
};
// The Props param that sets one control, built in `builder`.
spa_pod* pipewire_control_setting(spa_pod_builder* builder, const pipewire_control& control, std::int32_t value);

// The controls of a camera's node, as camtap-record lists them: over camtap's own
// connection, within a few seconds; none over a given descriptor (`fd` not -1).
std::vector<camera_control> pipewire_node_controls(const pipewire_camera& camera, int fd);

}  // namespace camtap
