// SPDX-License-Identifier: MIT
// Streaming from the mapped driver buffers and the feeder of "appsrc_webcam".
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "camera/camera.h"
#include "camera/device.h"
#include "link/sender.h"
#include "base/diag.h"
#include "base/wire.h"

using camera_internal::fail;

namespace {

// A streaming call's failure ends the process with the call's text; a camera that is
// gone (unplugged) is said in words too.
[[noreturn]] void streaming_call_failed(const camera_device& camera, const char* call) {
  const int error_number = errno;
  if (error_number != ENODEV) errno_exit(call);
  std::string text = fatal_text(call, error_number);
  if (!text.empty() && text.back() == '\n') text.pop_back();  // the words follow
  fatal_exit(text + ": camera " + camera.dev_name + " is gone (unplugged?)");
}

v4l2_buffer capture_buffer_record() {
  v4l2_buffer buf;
  std::memset(&buf, 0, sizeof buf);
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  return buf;
}

// The driver's capture stamp as the pipeline's running time, as v4l2src gives its
// frames: the stamp's age on the monotonic clock, taken back from the pipeline clock.
GstClockTime running_time_of_capture(GstElement* source, const v4l2_buffer& record) {
  if ((record.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) != V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) return GST_CLOCK_TIME_NONE;
  GstClock* clock = gst_element_get_clock(source);
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime clock_now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const GstClockTime captured = GST_TIMEVAL_TO_TIME(record.timestamp);
  const GstClockTime age = static_cast<GstClockTime>(std::max<GstClockTimeDiff>(
      static_cast<GstClockTimeDiff>(GST_TIMESPEC_TO_TIME(now)) - static_cast<GstClockTimeDiff>(captured), 0));
  const GstClockTime base = gst_element_get_base_time(source);
  return clock_now >= base + age ? clock_now - age - base : 0;
}

// The wait for a frame timed out: the camera stalled, or only ever answered EAGAIN.
[[noreturn]] void no_frame_in_time() {
  const int err = 0;  // a timeout sets no errno: what errno holds is an older call's
  // The fatal text stays the one parents know; the console says what it means.
  console_err(gate::always, "select timeout\n");
  console_err(gate::always, "camtap: the camera sent no frame for 2 s\n");
  fail(err, "select timeout");
}

}  // namespace

const char* streamon_refusal_cause(int error_number) {
  switch (error_number) {
    case EPIPE:
      return "the camera's media pipeline is not set up (a Raspberry Pi camera's unicam node is set up by "
             "libcamera, which plain V4L2 cannot do)";
    case ENOSPC:
      return "the USB bus has no bandwidth left for this format (another camera on the same bus; a smaller "
             "size, a lower rate or MJPEG needs less)";
    case EBUSY:
      return "another program is streaming from the camera";
    case ENODEV:
      return "the camera is gone";
    case EIO:
      return "the camera did not answer (a loose cable, a hub short of power, a camera that needs replugging)";
    default:
      return "the driver does not take the format it was set to";
  }
}

void start_capturing(camera_device& camera) {
  for (unsigned int index = 0; index < camera.n_buffers; ++index) {
    v4l2_buffer buf = capture_buffer_record();
    buf.index = index;
    if (xioctl(camera.fd, VIDIOC_QBUF, &buf) == -1) streaming_call_failed(camera, "VIDIOC_QBUF");
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(camera.fd, VIDIOC_STREAMON, &type) == -1) {
    const int err = errno;
    // The fatal text stays the call's and its error, which parents may match.
    console_err(gate::always, "camtap: the camera refused VIDIOC_STREAMON (%s), usually because %s\n", g_strerror(err),
                streamon_refusal_cause(err));
    errno = err;
    errno_exit("VIDIOC_STREAMON");
  }
}

void stop_capturing(camera_device& camera) {
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(camera.fd, VIDIOC_STREAMOFF, &type) == -1) errno_exit("VIDIOC_STREAMOFF");
}

void uninit_device(camera_device& camera) {
  for (unsigned int index = 0; index < camera.n_buffers; ++index) {
    if (munmap(camera.buffers[index].start, camera.buffers[index].length) == -1) errno_exit("munmap");
  }
  camera.buffers.reset();
  camera.n_buffers = 0;
}

void close_device(camera_device& camera) {
  if (close(camera.fd) == -1) errno_exit("close");
  camera.fd = -1;
}

int set_camera_control(camera_device& camera, guint32 id, gint32 value) {
  if (camera.fd == -1) return EBADF;
  v4l2_control control{id, value};
  return xioctl(camera.fd, VIDIOC_S_CTRL, &control) == -1 ? errno : 0;
}

bool starts_idr_picture(const guint8* bytes, size_t size) {
  // NAL units follow start codes (00 00 01, or 00 00 00 01); the type is the low five
  // bits of the byte after. Parameter sets and SEI come before the first slice.
  for (size_t i = 0; i + 3 < size; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    const guint8 type = bytes[i + 3] & 0x1f;
    if (type == 5) return true;
    if (type == 1) return false;
    i += 2;
  }
  return false;
}

std::vector<guint8> with_parameter_sets(const guint8* bytes, size_t size, bool idr, std::vector<guint8>* kept) {
  // Each NAL unit from its start code (a four-byte one's leading zero included) to the
  // next one's.
  struct unit {
    size_t start;
    int type;
  };
  std::vector<unit> units;
  for (size_t i = 0; i + 3 < size; ++i) {
    if (bytes[i] != 0 || bytes[i + 1] != 0 || bytes[i + 2] != 1) continue;
    units.push_back({i > 0 && bytes[i - 1] == 0 ? i - 1 : i, bytes[i + 3] & 0x1f});
    i += 2;
  }
  std::vector<guint8> sets;
  bool sps = false, pps = false;
  size_t insert_at = size;
  for (size_t u = 0; u < units.size(); ++u) {
    const int type = units[u].type;
    if (type != 9 && insert_at == size) insert_at = units[u].start;
    if (type == 1 || type == 5) break;
    if (type != 7 && type != 8) continue;
    const size_t end = u + 1 < units.size() ? units[u + 1].start : size;
    sets.insert(sets.end(), bytes + units[u].start, bytes + end);
    (type == 7 ? sps : pps) = true;
  }
  if (sps && pps) {
    *kept = std::move(sets);
    return {};
  }
  if (!idr || kept->empty() || insert_at == size) return {};
  std::vector<guint8> completed(bytes, bytes + insert_at);
  completed.insert(completed.end(), kept->begin(), kept->end());
  completed.insert(completed.end(), bytes + insert_at, bytes + size);
  return completed;
}

// --- The feeder -------------------------------------------------------------------------

camera_feeder::camera_feeder(int num_buffers)
    : num_buffers_(num_buffers), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

camera_feeder::~camera_feeder() {
  if (wake_fd_ >= 0) close(wake_fd_);
}

void camera_feeder::install(GstAppSrc* source) {
  static GstAppSrcCallbacks callbacks = {cb_webcam_need_data, nullptr, nullptr, {}};
  gst_app_src_set_callbacks(source, &callbacks, this, nullptr);
}

void camera_feeder::wake() {
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void camera_feeder::request_control(guint32 id, gint32 value, camera_refusal refused) {
  queue_request({id, value, std::move(refused)});
}

void camera_feeder::request_setting(guint32 id, gint32 value) { queue_request({id, value, {}, true}); }

void camera_feeder::queue_request(control_request request) {
  {
    std::lock_guard hold(lock_);
    // The newer request takes the older one's place, and its turn: a parent that asks
    // faster than the camera answers costs one entry per control, and the controls are
    // set in the order they were first asked for.
    const guint32 id = request.id;
    const auto waiting = std::find_if(controls_.begin(), controls_.end(),
                                      [id](const control_request& queued) { return queued.id == id; });
    if (waiting != controls_.end()) {
      *waiting = std::move(request);
    } else {
      controls_.push_back(std::move(request));
    }
  }
  wake();
}

void camera_feeder::interrupt(bool stopping) {
  interrupted_ = stopping;
  if (stopping) wake();
}

void camera_feeder::apply_requested_controls() {
  std::vector<control_request> pending;
  {
    std::lock_guard hold(lock_);
    pending.swap(controls_);
  }
  bool changed = false;
  for (const control_request& request : pending) {
    if (request.parents) {
      if (setter_ && device.fd >= 0) setter_(device.fd, request.id, request.value);
      continue;
    }
    const bool keyframe = request.id == V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME;
    // Each control write is a transfer to the camera: a keyframe it owes already is
    // not asked for again.
    if (keyframe && keyframe_owed_) continue;
    const int refusal = set_camera_control(device, request.id, request.value);
    if (keyframe && refusal == 0) keyframe_owed_ = true;
    if (refusal != 0 && request.refused) request.refused(refusal);
    changed = changed || (refusal == 0 && !keyframe);
  }
  if (changed && controls_changed_ && device.fd >= 0) controls_changed_(device.fd);
}

// The camera's control events, all taken; the list is read again once for them.
void camera_feeder::take_control_events() {
  bool any = false;
  v4l2_event event{};
  while (xioctl(device.fd, VIDIOC_DQEVENT, &event) == 0) any = true;
  if (any && controls_changed_) controls_changed_(device.fd);
}

// After lost frames the next ones refer to pictures the parent never got, and would
// not decode: they are skipped up to the next IDR picture. A broken frame (empty, or
// flagged as an error by the driver) is a lost one; so is whatever comes before the
// stream's first IDR picture.
bool camera_feeder::usable(guint32 sequence, bool idr, bool broken) {
  const bool first = !sequence_known_;
  const bool lost = broken || (!first && sequence != last_sequence_ + 1) || (first && !idr);
  sequence_known_ = true;
  last_sequence_ = sequence;
  if (lost && (!waiting_for_idr_ || first)) {
    waiting_for_idr_ = true;
    // A camera without the control sends its next IDR picture in its own time.
    (void)set_camera_control(device, V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1);
  }
  if (broken) return false;
  if (waiting_for_idr_ && idr) waiting_for_idr_ = false;
  return !waiting_for_idr_;
}

bool camera_feeder::GetCapturedFrame(frame_copy copy_out, void* user) {
  // poll, not select: a descriptor past 1023 fits no select set. The wake-up descriptor
  // ends the wait early (a control to apply, a stop); the texts stay select's, which the
  // parent knows.
  // Control events come as POLLPRI, to a feeder that watches the controls.
  const short device_events = controls_changed_ ? POLLIN | POLLPRI : POLLIN;
  pollfd waits[2] = {{wake_fd_, POLLIN, 0}, {device.fd, device_events, 0}};
  // The timeout counts from the last frame the driver gave, not from this call: a
  // driver that keeps answering EAGAIN would otherwise start it anew each time, and it
  // would never fire.
  if (last_frame_at_ == 0) last_frame_at_ = g_get_monotonic_time();
  const gint64 deadline = last_frame_at_ + frame_timeout_us;
  for (;;) {
    const gint64 at = g_get_monotonic_time();
    // After an EAGAIN on a ready descriptor, poll says ready again at once: the device
    // is left out of the wait for a pause, so a driver that keeps doing that is not
    // spun on.
    const bool resting = at < rest_until_ && at < deadline;
    const gint64 until = resting ? std::min(rest_until_, deadline) : deadline;
    // A wait already past its deadline still takes a frame the driver holds.
    const int left_ms = static_cast<int>(std::max<gint64>((until - at + 999) / 1000, 0));
    const int ready = poll(waits, resting ? 1 : 2, left_ms);
    if (ready == -1 && errno == EINTR) continue;
    if (ready == -1) fail(errno, "select");
    if (ready == 0 && resting) continue;
    if (ready == 0) {
      outlive_silence();
      return false;  // the next wait, if the capture goes on
    }
    if (waits[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
      apply_requested_controls();
      if (interrupted_) return false;
    }
    if (!resting && (waits[1].revents & POLLPRI) != 0) {
      take_control_events();
      if ((waits[1].revents & ~POLLPRI) == 0) continue;
    }
    if (!resting && waits[1].revents != 0) break;
  }

  v4l2_buffer buf = capture_buffer_record();
  if (xioctl(device.fd, VIDIOC_DQBUF, &buf) == -1) {
    if (errno == ENODEV && comeback_.seconds > 0) {
      wait_for_return("gone");
      return false;
    }
    if (errno != EAGAIN) streaming_call_failed(device, "VIDIOC_DQBUF");
    if (g_get_monotonic_time() >= deadline) {
      outlive_silence();
      return false;
    }
    rest_until_ = g_get_monotonic_time() + eagain_rest_us;
    return false;
  }
  last_frame_at_ = g_get_monotonic_time();
  restarted_ = false;
  copy_out(device.buffers[buf.index].start, buf.bytesused, buf, user);
  // Only now: once queued again, the driver may refill the buffer.
  if (xioctl(device.fd, VIDIOC_QBUF, &buf) == -1) {
    if (errno != ENODEV || comeback_.seconds == 0) streaming_call_failed(device, "VIDIOC_QBUF");
    wait_for_return("gone");
  }
  return true;
}


// No frame for 2 s: without --reconnect the end it always was; with it, the stream off
// and on once, and then the camera counts as lost.
void camera_feeder::outlive_silence() {
  if (comeback_.seconds == 0) no_frame_in_time();
  if (restarted_) return wait_for_return("no frame for 2 s after a restart");
  tell_warning("the camera sent no frame for 2 s");
  restarted_ = true;
  last_frame_at_ = g_get_monotonic_time();
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  bool queued = xioctl(device.fd, VIDIOC_STREAMOFF, &type) == 0;
  for (unsigned int index = 0; queued && index < device.n_buffers; ++index) {
    v4l2_buffer buf = capture_buffer_record();
    buf.index = index;
    queued = xioctl(device.fd, VIDIOC_QBUF, &buf) == 0;
  }
  if (!queued || xioctl(device.fd, VIDIOC_STREAMON, &type) == -1)
    wait_for_return(std::string("the restart failed: ") + g_strerror(errno));
}

void camera_device::release() {
  if (fd == -1) return;
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (n_buffers > 0) (void)xioctl(fd, VIDIOC_STREAMOFF, &type);
  for (unsigned int index = 0; index < n_buffers; ++index) (void)munmap(buffers[index].start, buffers[index].length);
  buffers.reset();
  n_buffers = 0;
  (void)close(fd);
  fd = -1;
}

// The camera at `path` opened again at the H.264 format it had, mapped and streaming;
// false, with it released, where any step fails (it may not be ready yet).
bool camera_feeder::reopen(const std::string& path) {
  device.fd = open(path.c_str(), O_RDWR | O_NONBLOCK, 0);
  if (device.fd == -1) return false;
  v4l2_format format;
  std::memset(&format, 0, sizeof format);
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<guint32>(device.width);
  format.fmt.pix.height = static_cast<guint32>(device.height);
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_H264;
  bool ready = xioctl(device.fd, VIDIOC_S_FMT, &format) == 0 && format.fmt.pix.pixelformat == V4L2_PIX_FMT_H264;
  if (ready && device.rate_numerator > 0) {
    v4l2_streamparm parm;
    std::memset(&parm, 0, sizeof parm);
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A rate, as at the start, is a wish.
    parm.parm.capture.timeperframe = {static_cast<guint32>(device.rate_denominator),
                                      static_cast<guint32>(device.rate_numerator)};
    (void)xioctl(device.fd, VIDIOC_S_PARM, &parm);
  }
  const char* failed = nullptr;
  ready = ready && map_buffers(device, &failed) == 0;
  for (unsigned int index = 0; ready && index < device.n_buffers; ++index) {
    v4l2_buffer buf = capture_buffer_record();
    buf.index = index;
    ready = xioctl(device.fd, VIDIOC_QBUF, &buf) == 0;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ready && xioctl(device.fd, VIDIOC_STREAMON, &type) == 0) return true;
  device.release();
  return false;
}

// The camera is closed and looked for, every half second, by its name; commands wait
// meanwhile, a stop ends the wait. It returns once the camera streams again or the
// capture stops; past the time given, the end a lost camera has without --reconnect,
// in words.
void camera_feeder::wait_for_return(const std::string& reason) {
  const std::string lost_at = device.dev_name;
  device.release();
  tell_warning("camera lost: " + lost_at + " (" + reason + "); waiting up to " + std::to_string(comeback_.seconds) +
               " s for it to come back");
  const gint64 since = g_get_monotonic_time();
  const gint64 until = since + comeback_.seconds * G_USEC_PER_SEC;
  for (;;) {
    pollfd wait{wake_fd_, POLLIN, 0};
    const gint64 left_ms = (until - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) {
      fatal_exit("camera " + lost_at + " was lost for " + std::to_string(comeback_.seconds) +
                 " s and did not come back");
    }
    if (poll(&wait, 1, static_cast<int>(std::min<gint64>(left_ms, 500))) == 1) {
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);  // controls wait for the camera
      if (interrupted_) return;
    }
    const std::string node = camera_node_of(comeback_.identity);
    if (node.empty() || !reopen(node)) continue;
    path_ = node;
    device.dev_name = path_.c_str();
    char waited[32];
    g_snprintf(waited, sizeof waited, "%.1f", static_cast<double>(g_get_monotonic_time() - since) / G_USEC_PER_SEC);
    tell_warning("camera back: " + path_ + " after " + waited + " s");
    // A fresh stream: nothing goes out before its first IDR picture, which is asked for.
    sequence_known_ = false;
    waiting_for_idr_ = true;
    keyframe_owed_ = false;
    restarted_ = false;
    last_frame_at_ = g_get_monotonic_time();
    (void)set_camera_control(device, V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1);
    apply_requested_controls();
    if (comeback_.back) comeback_.back();
    return;
  }
}

// What need_data hands GetCapturedFrame for one frame, and what it gets back.
struct camera_feeder::frame_target {
  camera_feeder* feeder;
  GstAppSrc* source;
  GstBuffer* buffer = nullptr;  // the frame's copy, for the pipeline
  bool sent = false;            // or: it went out through the outlet
  bool idr = false;
};

// While the driver's buffer is at hand: whether the frame starts an IDR picture (the
// driver's flag, or else the bytes), its time, and then either the outlet takes it
// straight from there or the one copy per frame is made, into a new buffer. A frame
// skipped after lost ones gets neither.
void camera_feeder::take_frame(const void* frame, size_t size, const v4l2_buffer& record, void* user) {
  auto* target = static_cast<frame_target*>(user);
  camera_feeder& feeder = *target->feeder;
  const auto* bytes = static_cast<const guint8*>(frame);
  // V4L2 lets a driver hand out a buffer with nothing in it, or flag one whose data
  // the transfer spoilt.
  const bool broken = size == 0 || (record.flags & V4L2_BUF_FLAG_ERROR) != 0;
  const auto now = drop_tally::clock::now();
  tell_drops(broken ? feeder.drops_.dropped(now) : feeder.drops_.due(now));
  target->idr = !broken && ((record.flags & V4L2_BUF_FLAG_KEYFRAME) != 0 || starts_idr_picture(bytes, size));
  if (target->idr) feeder.keyframe_owed_ = false;
  // Every IDR the parent gets can start a decoder; a frame skipped still leaves its sets.
  const std::vector<guint8> completed =
      broken ? std::vector<guint8>{} : with_parameter_sets(bytes, size, target->idr, &feeder.parameter_sets_);
  const bool usable = feeder.usable(record.sequence, target->idr, broken);
  frame_facts facts;
  if (feeder.flow_stopped_since_) {
    // The driver's stamp when it is on the monotonic clock, else the time it came.
    const bool monotonic = (record.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    const std::uint64_t captured =
        monotonic ? static_cast<std::uint64_t>(record.timestamp.tv_sec) * G_USEC_PER_SEC +
                        static_cast<std::uint64_t>(record.timestamp.tv_usec)
                  : static_cast<std::uint64_t>(g_get_monotonic_time());
    const bool stopped = feeder.flow_stopped_since_(feeder.last_capture_us_);
    using fate = loss_ledger::fate;
    facts = feeder.ledger_.seen(record.sequence, stopped, broken ? fate::corrupt : usable ? fate::passed : fate::after_loss);
    feeder.last_capture_us_ = captured;
    facts.capture_us = captured;
    facts.wallclock_us = wallclock_of(captured);
  }
  if (!usable) return;
  if (!completed.empty()) {
    bytes = completed.data();
    size = completed.size();
  }
  GstClockTime pts = running_time_of_capture(GST_ELEMENT(target->source), record);
  // A driver's stamp can go back (a camera's clock reset, a resynchronised stream): the
  // frame keeps the last one's time rather than go back in the parent's stream.
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(feeder.last_pts_) && pts < feeder.last_pts_)
    pts = feeder.last_pts_;
  if (GST_CLOCK_TIME_IS_VALID(pts)) feeder.last_pts_ = pts;
  if (feeder.outlet_ && feeder.outlet_(bytes, size, pts, target->idr)) {
    target->sent = true;
    return;
  }
  target->buffer = gst_buffer_new_memdup(bytes, size);
  GST_BUFFER_PTS(target->buffer) = pts;
  if (feeder.flow_stopped_since_) attach_frame_facts(target->buffer, facts);
}

void camera_feeder::cb_webcam_need_data(GstAppSrc* source, guint, gpointer data) {
  static_cast<camera_feeder*>(data)->need_data(source);
}

void camera_feeder::need_data(GstAppSrc* source) {
  if (!started_) {
    started_ = true;
    frames_left_ = num_buffers_;
  }
  // A refused push shut the device down; a later call (the pipeline set playing
  // again) has nothing to read from and must not touch the closed descriptor.
  // appsrc also asks again once its queue runs dry after the end of stream was
  // signalled: a frame taken then could only be refused and dropped.
  const bool limit_reached = num_buffers_ > 0 && frames_left_ <= 0;
  if (device.fd == -1 || limit_reached) {
    gst_app_src_end_of_stream(source);
    return;
  }

  // Controls asked for while no frame was awaited go first, between frames.
  apply_requested_controls();
  // select can say readable and DQBUF still find nothing: wait for the next frame
  // rather than push one that was never taken. Such a wait, like a frame skipped, is
  // not a pushed frame, so it does not count against the limit. Frames the outlet took
  // are done with too; the first it refuses is pushed.
  frame_target target{this, source};
  for (;;) {
    // A stop on its way: the source flushes, and a frame taken now could only be dropped.
    if (interrupted_) return;
    target.sent = false;
    if (!GetCapturedFrame(take_frame, &target) || target.sent) continue;
    if (target.buffer != nullptr) break;
  }
  // As an encoder marks its output: a parent can see where it may start decoding.
  if (!target.idr) GST_BUFFER_FLAG_SET(target.buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const gsize size = gst_buffer_get_size(target.buffer);

  // The push itself, without the "push-buffer" action signal around it (a name lookup
  // and marshalling on every frame). It takes over our reference.
  const GstFlowReturn result = gst_app_src_push_buffer(source, target.buffer);
  if (result != GST_FLOW_OK) {
    console(gate::debug, "push buffer returned %d for %d bytes \n", static_cast<int>(result),
            static_cast<int>(size));
    device.release();
  }

  if (num_buffers_ > 0) {
    if (frames_left_ > 0) {
      --frames_left_;
      if (frames_left_ > 0) return;
    }
    gst_app_src_end_of_stream(source);
  }
}
