// Streaming from the mapped driver buffers and the feeder of "appsrc_webcam".
#include <cerrno>
#include <cstdio>
#include <cstring>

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

struct frame_copy_target {
  GstBuffer* buffer = nullptr;
};

// The one copy per frame: straight from the mapped driver buffer into a new buffer.
void copy_into_new_buffer(const void* frame, size_t size, void* user) {
  auto* target = static_cast<frame_copy_target*>(user);
  target->buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  GstMapInfo map;
  if (gst_buffer_map(target->buffer, &map, GST_MAP_WRITE)) {
    std::memcpy(map.data, frame, size);
    gst_buffer_unmap(target->buffer, &map);
  }
}

}  // namespace

void start_capturing() {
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
    const int err = errno;
    std::fprintf(stderr, "select timeout\n");
    fail(err, "select timeout");
  }

  v4l2_buffer buf = capture_buffer_record();
  if (xioctl(fd, VIDIOC_DQBUF, &buf) == -1) {
    if (errno == EAGAIN) return false;
    errno_exit("VIDIOC_DQBUF");
  }
  copy_out(buffers[buf.index].start, buf.bytesused, user);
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
  // rather than push one that was never taken. Such a wait is not a pushed frame, so
  // it does not count against the limit.
  frame_copy_target target;
  while (!GetCapturedFrame(copy_into_new_buffer, &target)) {
  }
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

GstAppSrcCallbacks webcamsrc_callbacks = {cb_webcam_need_data, nullptr, nullptr, {}};
