// Streaming from the mapped driver buffers and the feeder of "appsrc_webcam".
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <ctime>

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include "camera/camera.h"
#include "camera/device.h"
#include "link/sender.h"
#include "shell/diag.h"
#include "shell/settings.h"

using namespace camera_device;

namespace {

v4l2_buffer capture_buffer_record() {
  v4l2_buffer buf;
  std::memset(&buf, 0, sizeof buf);
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  return buf;
}

// Feeder state: the countdown of the --buffers limit, armed on the first need-data call.
bool feeder_started = false;
int frames_left = 0;

// The driver's sequence number of the last frame taken, to see frames the camera lost
// (no buffer was queued for them while the pipeline was held up).
bool sequence_known = false;
guint32 last_sequence = 0;
bool waiting_for_idr = false;

struct frame_copy_target {
  GstBuffer* buffer = nullptr;
  guint32 sequence = 0;
  bool keyframe_flag = false;
  bool has_stamp = false;
  timeval stamp{};
};

// The one copy per frame: straight from the mapped driver buffer into a new buffer.
void copy_into_new_buffer(const void* frame, size_t size, const v4l2_buffer& record, void* user) {
  auto* target = static_cast<frame_copy_target*>(user);
  target->buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  if (gst_buffer_map(target->buffer, &map, GST_MAP_WRITE)) {
    std::memcpy(map.data, frame, size);
    gst_buffer_unmap(target->buffer, &map);
  }
  target->sequence = record.sequence;
  target->keyframe_flag = (record.flags & V4L2_BUF_FLAG_KEYFRAME) != 0;
  target->has_stamp = (record.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
  target->stamp = record.timestamp;
}

bool is_idr(const frame_copy_target& frame) {
  if (frame.keyframe_flag) return true;
  GstMapInfo map;
  if (!gst_buffer_map(frame.buffer, &map, GST_MAP_READ)) return false;
  const bool idr = starts_idr_picture(map.data, map.size);
  gst_buffer_unmap(frame.buffer, &map);
  return idr;
}


// After lost frames the next ones refer to pictures the parent never got, and would
// not decode: they are skipped up to the next IDR picture.
bool usable(const frame_copy_target& frame, bool idr) {
  const bool lost = sequence_known && frame.sequence != last_sequence + 1;
  sequence_known = true;
  last_sequence = frame.sequence;
  if (lost && !waiting_for_idr) {
    waiting_for_idr = true;
    // A camera without the control sends its next IDR picture in its own time.
    (void)set_camera_control(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1);
  }
  if (waiting_for_idr && idr) waiting_for_idr = false;
  return !waiting_for_idr;
}

// The driver's capture stamp as the pipeline's running time, as v4l2src gives its
// frames: the stamp's age on the monotonic clock, taken back from the pipeline clock.
GstClockTime running_time_of_capture(GstElement* source, const frame_copy_target& frame) {
  if (!frame.has_stamp) return GST_CLOCK_TIME_NONE;
  GstClock* clock = gst_element_get_clock(source);
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime clock_now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const GstClockTime captured = GST_TIMEVAL_TO_TIME(frame.stamp);
  const GstClockTime age = static_cast<GstClockTime>(std::max<GstClockTimeDiff>(
      static_cast<GstClockTimeDiff>(GST_TIMESPEC_TO_TIME(now)) - static_cast<GstClockTimeDiff>(captured), 0));
  const GstClockTime base = gst_element_get_base_time(source);
  return clock_now >= base + age ? clock_now - age - base : 0;
}

}  // namespace

void start_capturing() {
  sequence_known = false;
  waiting_for_idr = false;
  for (unsigned int index = 0; index < n_buffers; ++index) {
    v4l2_buffer buf = capture_buffer_record();
    buf.index = index;
    if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) errno_exit("VIDIOC_QBUF");
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) == -1) errno_exit("VIDIOC_STREAMON");
}

bool GetCapturedFrame(frame_copy copy_out, void* user) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval timeout{2, 0};
  const int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
  if (ready == -1) {
    const int err = errno;
    if (err == EINTR) std::fprintf(stderr, "select\n");
    fail(err, "select");
  }
  if (ready == 0) {
    const int err = 0;  // a timeout sets no errno: what errno holds is an older call's
    std::fprintf(stderr, "select timeout\n");
    fail(err, "select timeout");
  }

  v4l2_buffer buf = capture_buffer_record();
  if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
    if (errno == EAGAIN) return false;
    errno_exit("VIDIOC_DQBUF");
  }
  copy_out(buffers[buf.index].start, buf.bytesused, buf, user);
  // Only now: once queued again, the driver may refill the buffer.
  if (xioctl(fd, VIDIOC_QBUF, &buf) == -1) errno_exit("VIDIOC_QBUF");
  return true;
}

void stop_capturing() {
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMOFF, &type) == -1) errno_exit("VIDIOC_STREAMOFF");
}

void uninit_device() {
  for (unsigned int index = 0; index < n_buffers; ++index) {
    if (munmap(buffers[index].start, buffers[index].length) == -1) errno_exit("munmap");
  }
  buffers.reset();
  n_buffers = 0;
}

void close_device() {
  if (close(fd) == -1) errno_exit("close");
  fd = -1;
}

void cb_webcam_need_data(GstAppSrc* source, guint /*length*/, gpointer /*data*/) {
  if (!feeder_started) {
    feeder_started = true;
    frames_left = settings.num_buffers;
  }
  // A refused push shut the device down; a later call (the pipeline set playing
  // again) has nothing to read from and must not touch the closed descriptor.
  // appsrc also asks again once its queue runs dry after the end of stream was
  // signalled: a frame taken then could only be refused and dropped.
  const bool limit_reached = settings.num_buffers > 0 && frames_left <= 0;
  if (fd == -1 || limit_reached) {
    gst_app_src_end_of_stream(source);
    return;
  }

  // select can say readable and DQBUF still find nothing: wait for the next frame
  // rather than push one that was never taken. Such a wait, like a frame skipped, is
  // not a pushed frame, so it does not count against the limit.
  frame_copy_target target;
  bool idr = false;
  for (;;) {
    if (!GetCapturedFrame(copy_into_new_buffer, &target)) continue;
    idr = is_idr(target);
    if (usable(target, idr)) break;
    gst_buffer_unref(target.buffer);
  }
  GST_BUFFER_PTS(target.buffer) = running_time_of_capture(GST_ELEMENT(source), target);
  // As an encoder marks its output: a parent can see where it may start decoding.
  if (!idr) GST_BUFFER_FLAG_SET(target.buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const gsize size = gst_buffer_get_size(target.buffer);

  // The push itself, without the "push-buffer" action signal around it (a name lookup
  // and marshalling on every frame). It takes over our reference.
  const GstFlowReturn result = gst_app_src_push_buffer(source, target.buffer);
  if (result != GST_FLOW_OK) {
    console(gate::debug, "push buffer returned %d for %d bytes \n", static_cast<int>(result),
            static_cast<int>(size));
    stop_capturing();
    uninit_device();
    close_device();
  }

  if (settings.num_buffers > 0) {
    if (frames_left > 0) {
      --frames_left;
      if (frames_left > 0) return;
    }
    gst_app_src_end_of_stream(source);
  }
}

int set_camera_control(guint32 id, gint32 value) {
  if (fd == -1) return EBADF;
  v4l2_control control{id, value};
  return xioctl(fd, VIDIOC_S_CTRL, &control) == -1 ? errno : 0;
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

GstAppSrcCallbacks webcamsrc_callbacks = {cb_webcam_need_data, nullptr, nullptr, {}};
