// SPDX-License-Identifier: MIT
// A camera that PipeWire serves (`-i pipewire:TARGET`): the connection, the node camtap
// reads, and the source it puts at the head of the road in place of v4l2src or the
// camera's own feeder. The main thread owns it; GStreamer's threads see only the
// elements it makes.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camtap/pipewire.h"

class pipewire_node_watch;

class pipewire_source {
 public:
  pipewire_source();
  ~pipewire_source();
  pipewire_source(const pipewire_source&) = delete;
  pipewire_source& operator=(const pipewire_source&) = delete;

  // Connects (over `fd` when it is not -1), and finds the node the device names. A
  // missing, dead or silent daemon, or a missing node, is a camera failure: its text on
  // standard error and descriptor 3, status 1. The daemon has a few seconds to answer;
  // a hang-up meanwhile ends the process.
  void open(const char* device, int fd);
  bool active() const { return camera_ != nullptr; }
  const camtap::pipewire_camera& camera() const { return *camera_; }

  // The node's controls, reached over camtap's own connection: over a given descriptor
  // (the camera portal's) there is none. From list_controls on, each list of them goes
  // to `listed` on the watch's thread: when the node is bound, and after each change
  // the node tells (a set by camtap or another client). controls_listed waits for the
  // list that follows every set asked before it to go to `listed`: false when there is
  // no node (gone) or none came within a few seconds, which with `must` is a camera
  // failure. node_bound: whether there is a node to set them on now (none while it is
  // gone). set_control asks the node; false while the node is gone.
  bool reaches_controls() const;
  bool node_bound() const;
  void list_controls(std::function<void(std::vector<camtap::pipewire_control> controls)> listed);
  bool controls_listed(bool must) const;
  bool set_control(const camtap::pipewire_control& control, std::int32_t value);

  // The node's formats as the V4L2 probe reports a camera's.
  camtap::camera_flags probe(bool allow_native_h264, int width, int height, int frame_rate_numerator,
                             int frame_rate_denominator) const;

  // The head of the road: "pipewiresrc" asking the node for what `path` reads (and a
  // JPEG decoder where the node offers only MJPEG for a raw road), as one element with
  // the road's pictures on its "src" pad (transfer floating). The node, and the daemon,
  // are watched from then on: either one's going ends the capture with an error (the
  // node's, with --reconnect, one the capture may outlive).
  GstElement* make_source(camtap::capture_path path, int width, int height, int frame_rate_numerator,
                          int frame_rate_denominator, int num_buffers);

  // The capture pipeline, with the source in it, set to NULL: pipewiresrc's stop waits
  // on the daemon, so this gives up after a few seconds with a fatal report, and a
  // hang-up meanwhile ends the process.
  GstStateChangeReturn stop_pipeline(GstElement* pipeline) const;

  // --reconnect, on the main thread once the source is made. The node's going is then
  // one the capture may outlive: the daemon's going is still told after it.
  void outlive_node_loss();
  // What the node the source read went as, told as the error of pipewiresrc: taken
  // away, or with the daemon; and whether its format changed (which no reading again
  // mends). Set before the error is posted.
  bool node_gone() const { return node_gone_; }
  bool daemon_gone() const { return daemon_gone_; }
  bool format_changed() const { return change_said_; }
  // A node of the camera's name there now (its serial, the newest), or "" while there
  // is none (or none can be known: over a given descriptor the daemon is not asked).
  std::string node_again() const;
  // The source, stopped, reads that node (its serial) from its next start, and the
  // node's going is told from now on; target() is the node it reads.
  void read_node(const std::string& target);
  const std::string& target() const { return target_; }

 private:
  GstElement* new_pipewiresrc();
  void node_format_changed(const std::string& now);
  static GstPadProbeReturn on_source_data(GstPad* pad, GstPadProbeInfo* info, gpointer self);

  int fd_ = -1;
  std::unique_ptr<pipewire_node_watch> watch_;
  std::vector<camtap::pipewire_camera> cameras_;
  const camtap::pipewire_camera* camera_ = nullptr;  // one of cameras_
  GstElement* pipewiresrc_ = nullptr;                // inside the source (a reference of its own)
  std::mutex source_lock_;  // pipewiresrc_ for the watch thread, which reports on it
  std::string target_;      // the node pipewiresrc reads: its serial
  int num_buffers_ = -1;
  // The streaming thread's: the node's first format, and the bytes of one raw frame
  // in it (0 for a compressed format).
  camtap::owned_caps first_caps_;
  gsize frame_size_ = 0;
  std::atomic<bool> change_said_{false};
  std::atomic<bool> node_gone_{false}, daemon_gone_{false};  // the watch thread's
};
