// SPDX-License-Identifier: MIT
// Direct V4L2 access: the probe that fills the capture plan's camera flags and, for a
// camera with its own H.264 stream, the memory-mapped capture that feeds
// "appsrc_webcam". Every failed system call ends the process through errno_exit.
//
// Threads. The main thread opens and probes the device during start-up. From the start
// of streaming the camera belongs to its feeder, the streaming thread of
// "appsrc_webcam": only it touches the descriptor and the buffers. Any other thread
// asks through request_camera_control and interrupt_feeder, which queue and wake it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <linux/videodev2.h>

#include "base/drops.h"
#include "base/frame_facts.h"
#include "camtap/camera.h"

struct mapped_buffer {
  void* start;
  size_t length;
};

// The one open camera. Whoever owns it (the main thread while it probes, the feeder
// while it streams) releases it: streaming off, unmapped and closed, whatever the device
// still answers (it may be gone); at the latest when it goes.
struct camera_device {
  camera_device() = default;
  ~camera_device() { release(); }
  camera_device(const camera_device&) = delete;
  camera_device& operator=(const camera_device&) = delete;
  void release();

  const char* dev_name = "/dev/video0";
  int fd = -1;  // -1 while no device is open
  std::unique_ptr<mapped_buffer[]> buffers;
  unsigned int n_buffers = 0;  // entries of `buffers` mapped so far
  bool verbose = false;        // gates the probe's console listing
  // The H.264 format the camera took (its own road): the size and the frame rate it
  // chose for the asked ones; a rate of 0/1 where it says none.
  int width = 0;
  int height = 0;
  int rate_numerator = 0;
  int rate_denominator = 1;
};

using camtap::camera_flags;
using camtap::xioctl;

// The probe, on the main thread. Each never returns on a failure.
int open_device(camera_device& camera, const char* path, bool listing);  // returns the descriptor
// Checks that the device captures video and walks its formats for that size and rate;
// leaves its format alone.
camera_flags probe_device(camera_device& camera, bool allow_nativeH264format, int width, int height,
                          int frame_rate_numerator, int frame_rate_denominator);
// The camera's own road: its H.264 at that size and frame interval (the driver may
// take others, which `camera` then holds), and its buffers mapped.
void set_h264_format(camera_device& camera, int width, int height, const v4l2_fract& frame_interval);
void probe_frame_interval(camera_device& camera, guint32 pixel_format, int width, int height,
                          int frame_rate_numerator, int frame_rate_denominator, guint8* flag);
void init_mmap(camera_device& camera);

// What usually makes a camera refuse VIDIOC_STREAMON with that errno, in words that
// follow "usually because" (no colon in them: they go into an error's details).
const char* streamon_refusal_cause(int error_number);

// The camera node a name leads to (a by-id link followed), or empty when there is none
// there now.
std::string camera_node_of(const std::string& name);

// Maps the camera's buffers (VIDIOC_REQBUFS, VIDIOC_QUERYBUF, mmap); 0, or the errno of
// the failed step, which `failed` names ("VIDIOC_REQBUFS", "buffers" for fewer than
// two granted, "memory", "VIDIOC_QUERYBUF", "mmap").
int map_buffers(camera_device& camera, const char** failed);

// Streaming, on the thread that owns the camera.
void start_capturing(camera_device& camera);
void stop_capturing(camera_device& camera);
void uninit_device(camera_device& camera);
void close_device(camera_device& camera);

// Whether an H.264 access unit (Annex-B) holds an IDR picture, judged by its NAL units
// up to the first slice.
bool starts_idr_picture(const guint8* bytes, size_t size);

// A camera may send its sequence and picture parameter sets only once, at the start of
// its stream, and an IDR picture without them starts no decoder. An access unit that
// carries both (before its first slice) leaves them in `kept`; an IDR access unit that
// lacks either comes back with the kept ones put in front, after its access unit
// delimiter. Empty where the unit stays as it is.
std::vector<guint8> with_parameter_sets(const guint8* bytes, size_t size, bool idr, std::vector<guint8>* kept);

// Sets a control of the open camera (VIDIOC_S_CTRL), on the thread that owns the
// camera. Returns 0, or the errno of the refusal: EINVAL or ENOTTY when the camera has
// no such control, EBADF when the camera is closed.
int set_camera_control(camera_device& camera, guint32 id, gint32 value);

using camera_refusal = std::function<void(int error_number)>;

// Where a frame may go straight from the driver's buffer to the parent, without the
// pipeline: the bytes, the frame's running time, whether it starts an IDR picture. True
// when it went out; false when it must take the pipeline (something waits ahead of it,
// the flow is held, the pipeline is not playing).
using frame_outlet = std::function<bool(const guint8* bytes, size_t size, GstClockTime pts, bool idr)>;

// The camera's own road: the device, and the feeder of "appsrc_webcam" that owns it
// while the stream runs (the callbacks' user data).
class camera_feeder {
 public:
  explicit camera_feeder(int num_buffers);
  ~camera_feeder();
  camera_feeder(const camera_feeder&) = delete;
  camera_feeder& operator=(const camera_feeder&) = delete;

  camera_device device;

  // The callbacks for "appsrc_webcam"; their user data is this feeder.
  void install(GstAppSrc* source);
  // Before streaming: each frame is offered to `outlet` first, and takes the pipeline
  // only when it is refused.
  void set_outlet(frame_outlet outlet) { outlet_ = std::move(outlet); }

  // From any thread: the control is handed to the feeder and set between frames;
  // `refused` is called there, with the errno, when the camera refuses it. A request
  // takes the place of one for the same control still waiting, so however many come
  // while the feeder is held up, it sets each control once, to the latest value. A
  // keyframe asked for while the camera still owes one is that keyframe.
  void request_control(guint32 id, gint32 value, camera_refusal refused);
  // The parent's own setting of a control: handed to the feeder as request_control
  // does, and carried out there by `setter` (set before streaming), which checks it.
  using control_setter = std::function<void(int fd, guint32 id, gint32 value)>;
  void set_control_setter(control_setter setter) { setter_ = std::move(setter); }
  void request_setting(guint32 id, gint32 value);
  // Before streaming: `changed` runs on the feeder's thread, with the camera's
  // descriptor, after the feeder has set a control and when the camera reports a change
  // (an event of a control subscribed on that descriptor).
  void watch_controls(std::function<void(int fd)> changed) { controls_changed_ = std::move(changed); }
  // Before the pipeline stops (true) or plays again (false): a stopping feeder leaves
  // its wait for a frame at once and takes no frame more.
  void interrupt(bool stopping);
  // --reconnect on this road, set before streaming: a camera that sends nothing for 2 s
  // is streamed off and on once; one that is gone, or still silent, is closed and waited
  // for up to `seconds`, by `identity` (its by-id name, or its path), then opened again
  // at the format it had. `back` runs on the feeder's thread once it streams again.
  struct comeback {
    int seconds = 0;
    std::string identity;
    std::function<void()> back;
  };
  void reconnect_with(comeback plan) { comeback_ = std::move(plan); }
  // --frame-info, set before streaming: each frame pushed carries its facts (sequence,
  // capture time, the losses before it); `flow_stopped_since` says whether the parent
  // held the capture up since a capture time.
  void count_frames(std::function<bool(std::uint64_t since_us)> flow_stopped_since) {
    flow_stopped_since_ = std::move(flow_stopped_since);
  }
  // Frames the camera sent broken and the feeder dropped: the tally; any thread may ask.
  drop_tally& drops() { return drops_; }
  const drop_tally& drops() const { return drops_; }

  // Hands the bytes of one filled driver buffer, with the driver's record of it
  // (sequence number, flags, capture stamp), to `copy_out`, then gives the buffer back
  // to the driver: the driver may refill it as soon as it is queued again, so the copy
  // must be finished when `copy_out` returns. Returns false, without calling
  // `copy_out`, when no frame was taken: the driver had no filled buffer after all (the
  // next wait leaves the device alone for a moment), or the wait was woken (a control,
  // a stop). The wait ends the run 2 s after the last frame taken, as a stalled camera.
  using frame_copy = void (*)(const void* frame, size_t size, const v4l2_buffer& record, void* user);
  bool GetCapturedFrame(frame_copy copy_out, void* user);

  // "need-data" of "appsrc_webcam": one frame of the camera pushed, or the end.
  static void cb_webcam_need_data(GstAppSrc* source, guint length, gpointer data);

 private:
  struct control_request {
    guint32 id;
    gint32 value;
    camera_refusal refused;
    bool parents = false;  // the parent's own setting, for setter_
  };
  void queue_request(control_request request);
  void wake();
  void apply_requested_controls();
  void take_control_events();
  void outlive_silence();
  void wait_for_return(const std::string& reason);
  bool reopen(const std::string& path);
  bool usable(guint32 sequence, bool idr, bool broken);
  struct frame_target;
  void need_data(GstAppSrc* source);
  static void take_frame(const void* frame, size_t size, const v4l2_buffer& record, void* user);

  const int num_buffers_;
  // The feeder's own, on its thread: the countdown of the --buffers limit (armed on
  // the first need-data call), and the driver's sequence number of the last frame taken,
  // to see frames the camera lost while the pipeline was held up.
  bool started_ = false;
  int frames_left_ = 0;
  bool sequence_known_ = false;
  guint32 last_sequence_ = 0;
  // Nothing goes out before the first IDR picture: what comes ahead of it cannot decode.
  bool waiting_for_idr_ = true;
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;  // start times never go back
  bool keyframe_owed_ = false;  // a keyframe was asked of the camera, and no IDR came since
  std::vector<guint8> parameter_sets_;  // the last SPS and PPS the camera sent
  drop_tally drops_;
  frame_outlet outlet_;  // set before streaming
  std::function<void(int fd)> controls_changed_;  // set before streaming
  control_setter setter_;                         // set before streaming
  // --frame-info (set before streaming; the feeder's own then).
  std::function<bool(std::uint64_t)> flow_stopped_since_;
  loss_ledger ledger_;
  std::uint64_t last_capture_us_ = 0;
  // The wait for a frame: it times out this long after the last frame the driver gave
  // (the first wait counts from its start), and after an EAGAIN the device rests this
  // long before it is tried again.
  static constexpr gint64 frame_timeout_us = 2 * G_USEC_PER_SEC;
  static constexpr gint64 eagain_rest_us = 10 * 1000;
  gint64 last_frame_at_ = 0;  // monotonic µs; 0 before the first wait
  gint64 rest_until_ = 0;
  comeback comeback_;       // set before streaming
  bool restarted_ = false;  // the silence's one restart in place is spent
  std::string path_;        // where the camera was opened again

  // What other threads hand it.
  std::mutex lock_;
  std::vector<control_request> controls_;  // guarded by lock_; one per control at most
  std::atomic<bool> interrupted_{false};
  int wake_fd_ = -1;
};
