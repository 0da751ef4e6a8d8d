// SPDX-License-Identifier: MIT
// The capture pipeline: path selection and encoder set-up, then assembly and start.
// Everything here runs on the main thread, except what the element callbacks say.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/frame_facts.h"
#include "base/settings.h"
#include "camera/camera.h"
#include "camera/pipewire_source.h"
#include "capture/camera_settings.h"
#include "capture/elements.h"
#include "base/holders.h"
#include "capture/plan.h"
#include "capture/reconnect.h"
#include "lib/encoder.h"
#include "camtap/encoders.h"
#include "lib/encoder_trial.h"
#include "camtap/source_choice.h"

class forwarder;

// One run's capture: what the selection decides, what it makes, and the pipeline. The
// session owns it; the main thread works on it.
struct capture_run {
  explicit capture_run(const run_settings& given)
      : settings(given), width(given.width), height(given.height), camera(given.num_buffers) {}
  ~capture_run() {
    if (pipeline != nullptr) gst_object_unref(pipeline);
    if (pipewire_head != nullptr) gst_object_unref(pipewire_head);
  }
  capture_run(const capture_run&) = delete;
  capture_run& operator=(const capture_run&) = delete;

  const run_settings& settings;
  // The size of the raw and JPEG caps: the given one, or the fallback where it is no
  // multiple of 16. The H.264 caps keep the given size.
  int width;
  int height;
  capture_plan plan;
  // A V4L2 camera read by v4l2src or camtap's feeder: everything it lists, and the road
  // and source taken from it. The capture element and PipeWire choose their own.
  camtap::camera_offers offers;
  std::optional<camtap::source_choice> choice;
  element_table elements;
  GstElement* pipeline = nullptr;  // "videocapture" (owned)
  // The capture's elements as linked, from its head to "mysink", for the replay to take
  // apart.
  std::vector<GstElement*> chain;
  caps_holder h264_caps;           // made by select_capture_path
  // What the encoder roads encode, and with which encoder ("camera" on the camera's own
  // road, the capture element's name on its road); decided by select_capture_path.
  camtap::codec codec = camtap::codec::h264;
  std::string encoder;
  // The bitrate (bits per second) and GOP (frames) camtap sets on that encoder; 0 where
  // it sets none (the camera, the capture element, Theora unless asked).
  std::uint64_t bitrate = 0;
  int gop = 0;
  // The hardware encoders' trial frames, each encoder tried once a run.
  encoder_trials trials;
  // On the encodebin roads: "conv" ahead of encodebin makes the encoder's format, and
  // encodebin adds no converters of its own (set with the profile).
  bool converts_ahead_of_encodebin = false;
  bool start_failed = false;       // the pipeline did not reach PLAYING: exit status 1
  // The camera's own road: the camera, handed to its feeder when streaming starts.
  camera_feeder camera;
  // The encoder roads' keyframe request: one asked of the encoder and not out of it yet
  // is what every request meanwhile gets, so a flood while the pipeline is held up
  // leaves one event in the encoder, not one per request. The main thread sets it;
  // "mysink"'s streaming thread clears it when a keyframe reaches the sink (its probe,
  // added at the first request).
  struct {
    std::atomic<bool> owed{false};
    gulong probe = 0;
  } keyframe_request;
  // A camera behind PipeWire, and the source made for it (a reference of its own, as
  // the table keeps for its elements).
  pipewire_source pipewire;
  GstElement* pipewire_head = nullptr;
  // What v4l2src hands out broken (a JPEG cut short, a buffer the driver flagged, an
  // empty one), dropped before the decoder and the encoder; v4l2src's streaming thread
  // counts them.
  struct {
    drop_tally drops;
    bool jpeg = false;  // the source's caps: JPEG frames, checked for their end
    // When the last frame came (monotonic µs), for the main loop's stall watch, which
    // owns the rest: its source, whether the parent holds the capture up, when the
    // pipeline last was not playing or held up, and whether the stall in progress was
    // told.
    std::atomic<gint64> last_frame_us{0};
    guint watch = 0;
    std::function<bool()> held_up;
    gint64 idle_since_us = 0;
    bool stall_told = false;
  } source_guard;
  camera_return camera_back;
  camera_controls_state camera_controls;
  // With --frame-info: the frames v4l2src (or PipeWire's source) hands out, counted on
  // its streaming thread with their losses, and whether the parent's flow control held
  // the capture up since a capture time (the forwarder's answer, from any thread).
  struct {
    loss_ledger ledger;
    std::uint64_t own_count = 0;  // a source whose buffers carry no sequence number
    // v4l2src's offsets are the driver's sequence numbers plus this (see assemble.cpp);
    // the first buffer after its caps tells it.
    bool first_after_caps = true;
    std::uint64_t offset_adjust = 0;
    std::function<bool(std::uint64_t since_us)> flow_stopped_since;
    std::uint64_t last_capture_us = 0;
  } frame_count;

  capture_path path() const { return choice ? choice->path : path_of(plan, elements.dec_jpeg != nullptr); }
  // Frames dropped as broken on the way from the camera: the tally of the road's source.
  drop_tally& drops() { return path() == capture_path::camera_h264 ? camera.drops() : source_guard.drops; }
  bool reads_pipewire() const { return camtap::is_pipewire_input(settings.input_device); }
  // What the road starts with: the PipeWire source, the camera's feeder or v4l2src.
  GstElement* head() const {
    if (pipewire_head != nullptr) return pipewire_head;
    return path() == capture_path::camera_h264 ? elements.appsrc_webcam : elements.v4l2src;
  }
};

// Decides the capture plan after element creation: preset directory, camera probe,
// H.264 decision, h264_caps, and the profile for the capture element or encodebin.
void select_capture_path(capture_run& run);

// v4l2src reports a camera that refuses VIDIOC_STREAMON as "Failed to allocate required
// memory." only, and one unplugged while streaming as "Failed to allocate a buffer."; its
// buffer pool's and allocator's error logs say what happened. Listened for from the start
// (any thread may log them): the errno of the refusal, or 0; whether the camera
// `v4l2src` read at `device` is gone: a dequeue found it so (told once: taken by the one
// who reports it), its descriptor or its node says so. With `count_drops` (--frame-info)
// the raw frames v4l2src's pool drops as broken are counted too.
void listen_for_v4l2_failures(bool count_drops);
int streamon_refusal();
bool v4l2_camera_gone(GstElement* v4l2src, const char* device);

// The end of the capture: the stall watch stops, so the replay is not taken for one.
void stop_watching_source(capture_run& run);

// The bus watch (`on_bus` with `bus_data`), the chosen path's elements, properties,
// caps, links and callbacks (the sink's to `output`), then PLAYING and the wait for it.
// `while_starting` runs just before PLAYING and at every step of the wait for it.
void assemble_capture(capture_run& run, forwarder& output, GstBusFunc on_bus, gpointer bus_data,
                      const std::function<void()>& while_starting);
