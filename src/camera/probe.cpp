// SPDX-License-Identifier: MIT
// The camera probe: device checks, format and frame-interval enumeration, and the
// native H.264 set-up with its memory-mapped buffers.
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "camera/camera.h"
#include "camera/device.h"
#include "base/diag.h"
#include "link/sender.h"

namespace camera_internal {

// Opens a V4L2 node, checks that it captures video, sets H.264 with a size and rate, and maps the
// driver's buffers, all on one camera_device. open_device comes first, as it stores the descriptor
// and name the later steps read; set_h264_format fixes the format and then maps through init_mmap.
// Failures that end the process go through fail, which puts the given errno back just before
// errno_exit, since formatting and console output may change it. map_buffers instead returns an
// error number and the failed step's name, so that reopen can try again where init_mmap ends the
// process.
void fail(int saved_errno, const char* format, ...) {
  // errno_exit receives the text already formatted, truncated to 99 characters; on the
  // failing thread's own stack, as any thread may fail.
  char failure_text[100];
  va_list args;
  va_start(args, format);
  std::vsnprintf(failure_text, sizeof failure_text, format, args);
  va_end(args);
  errno = saved_errno;
  errno_exit(failure_text);
}

}  // namespace camera_internal

using camera_internal::fail;

namespace {

// A request only: map_buffers goes by the count the driver writes back.
constexpr guint32 requested_buffers = 4;
constexpr guint32 fourcc_h264 = v4l2_fourcc('H', '2', '6', '4');

// A frame interval is the inverse of a rate.
void take_rate(camera_device& camera, const v4l2_fract& interval) {
  // A zero in either part gives no usable rate, so the one held before stays. Otherwise an
  // interval of 1/30 s is kept as the rate 30/1, which reopen turns back into an interval.
  if (interval.numerator == 0 || interval.denominator == 0) return;
  camera.rate_numerator = static_cast<int>(interval.denominator);
  camera.rate_denominator = static_cast<int>(interval.numerator);
}

}  // namespace

// Only the pointer to the path is kept, so the string must outlive the camera's use of it.
int open_device(camera_device& camera, const char* path, bool listing) {
  camera.dev_name = path;
  camera.verbose = listing;
  const char* dev_name = camera.dev_name;

  struct stat st;
  if (stat(dev_name, &st) == -1) {
    const int err = errno;
    console_err(gate::always, "Cannot identify '%s': %d, %s\n", dev_name, err, g_strerror(err));
    fail(err, "Cannot identify '%s'", dev_name);
  }
  if (!S_ISCHR(st.st_mode)) {
    const int err = 0;  // the call before succeeded: no errno of its own
    console_err(gate::always, "%s is not a character device\n", dev_name);
    fail(err, "%s is not a character device", dev_name);
  }
  // Non-blocking, so that VIDIOC_DQBUF answers EAGAIN when no frame is ready and GetCapturedFrame
  // does its waiting in poll, where a wake-up can end it.
  camera.fd = open(dev_name, O_RDWR | O_NONBLOCK, 0);
  if (camera.fd == -1) {
    const int err = errno;
    console_err(gate::always, "Cannot open '%s': %d, %s\n", dev_name, err, g_strerror(err));
    fail(err, "Cannot open '%s': ", dev_name);
  }
  return camera.fd;
}


// The flag is raised but not cleared here: the caller sets it to 0 beforehand, and several calls
// may share it.
void probe_frame_interval(camera_device& camera, guint32 pixel_format, int width, int height,
                          int frame_rate_numerator, int frame_rate_denominator, guint8* flag) {
  if (camtap::offers_rate(camera.fd, pixel_format, width, height, frame_rate_numerator,
                          frame_rate_denominator, camera.verbose))
    *flag = 1;
}

camera_flags probe_device(camera_device& camera, bool allow_nativeH264format, int width, int height,
                          int frame_rate_numerator, int frame_rate_denominator) {
  const int fd = camera.fd;
  const char* dev_name = camera.dev_name;
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
    const int err = errno;
    if (err == EINVAL) {
      console_err(gate::always, "%s is not a V4L2 device\n", dev_name);
      fail(err, "%s is not a V4L2 device", dev_name);
    }
    fail(err, "VIDIOC_QUERYCAP");
  }
  // The node's own capabilities: a camera's metadata node reports the device's video
  // capture in `capabilities`, but captures none itself.
  if (!camtap::is_capture_device(cap)) {
    const int err = 0;  // the call before succeeded: no errno of its own
    console_err(gate::always, "%s is no video capture device\n", dev_name);
    fail(err, "%s is not a video capture device ", dev_name);
  }
  return camtap::probe_camera(fd, allow_nativeH264format, width, height, frame_rate_numerator,
                              frame_rate_denominator, camera.verbose);
}

void set_h264_format(camera_device& camera, int width, int height, const v4l2_fract& frame_interval) {
  const int fd = camera.fd;
  const bool camera_verbose = camera.verbose;
  v4l2_format format;
  std::memset(&format, 0, sizeof format);
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<guint32>(width);
  format.fmt.pix.height = static_cast<guint32>(height);
  format.fmt.pix.pixelformat = fourcc_h264;
  if (xioctl(fd, VIDIOC_S_FMT, &format) == -1) {
    const int err = errno;
    if (camera_verbose) console(gate::always, "H264 format failed to set on Webcam\n");
    fail(err, "VIDIOC_S_FMT");
  }
  if (camera_verbose) console(gate::always, "H264 format set on Webcam\n");
  // The driver answers with the size it took, which may not be the asked one.
  camera.width = static_cast<int>(format.fmt.pix.width);
  // Kept for reopen, which asks for this size again when a lost camera comes back.
  camera.height = static_cast<int>(format.fmt.pix.height);

  // The rate is a wish: a camera that refuses it keeps its own.
  v4l2_streamparm parm;
  std::memset(&parm, 0, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Read first, so that VIDIOC_S_PARM sends the driver's other parameters back as they were, with
  // just the interval changed.
  if (xioctl(fd, VIDIOC_G_PARM, &parm) == -1) {
    const int err = errno;
    if (camera_verbose) console(gate::always, "VIDIOC_G_PARM failed error %d, %s\n", err, g_strerror(err));
  } else if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    if (camera_verbose) console(gate::always, "V4L2_CAP_TIMEPERFRAME is not supported\n");
  } else {
    v4l2_fract& interval = parm.parm.capture.timeperframe;
    // Recorded before the wish is sent: if the driver refuses it, the camera still holds the rate
    // in force.
    take_rate(camera, interval);
    if (camera_verbose) {
      console(gate::always, "Get Frame Interval frame_interval_num = %d frame_interval_den = %d\n",
                  static_cast<int>(interval.numerator), static_cast<int>(interval.denominator));
    }
    // A reference into parm: the wish goes out with VIDIOC_S_PARM, and the driver's answer is read
    // through the same name.
    interval = frame_interval;
    if (xioctl(fd, VIDIOC_S_PARM, &parm) == -1) {
      const int err = errno;
      if (camera_verbose) {
        console(gate::always, "Failed to set frame rate on H264 Webcam  error %d, %s\n", err,
                    g_strerror(err));
      }
    } else {
      take_rate(camera, interval);  // what the driver took, which may not be the asked rate
      if (camera_verbose) {
        console(gate::always, "V4L2_CAP_TIMEPERFRAME is supported\n");
        console(gate::always, "Set Frame Interval frame_interval_num = %d frame_interval_den = %d\n",
                    static_cast<int>(interval.numerator), static_cast<int>(interval.denominator));
      }
    }
  }

  // Last, because the driver sizes its buffers by the format in force and may refuse a format
  // change once they are allocated.
  init_mmap(camera);
}

// Returns 0 or an error number, with the step's name in failed. Nothing is undone on failure: if
// the third of four mappings fails, n_buffers is 2, and release unmaps those two.
int map_buffers(camera_device& camera, const char** failed) {
  const int fd = camera.fd;
  v4l2_requestbuffers request;
  std::memset(&request, 0, sizeof request);
  request.count = requested_buffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  *failed = "VIDIOC_REQBUFS";
  if (xioctl(fd, VIDIOC_REQBUFS, &request) == -1) return errno;
  *failed = "buffers";
  // The driver may grant fewer than asked: 3 of 4 will do, but with 1 it would have none to fill
  // while a frame is being copied out.
  if (request.count < 2) return ENOMEM;

  auto& buffers = camera.buffers;
  auto& n_buffers = camera.n_buffers;
  *failed = "memory";
  // Any earlier mappings must be unmapped by now, as this drops the array holding their addresses.
  buffers.reset(new (std::nothrow) mapped_buffer[request.count]());
  if (!buffers) return ENOMEM;
  n_buffers = 0;

  for (guint32 index = 0; index < request.count; ++index) {
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    *failed = "VIDIOC_QUERYBUF";
    if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) return errno;

    buffers[index].length = buf.length;
    // Shared, so that the driver's frames show up here. The offset is the driver's token for this
    // buffer, handed back as it came.
    void* start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
    *failed = "mmap";
    if (start == MAP_FAILED) return errno;
    buffers[index].start = start;
    // Counted only once mapped, so the clean-up never unmaps an address that mmap did not give.
    n_buffers = index + 1;
  }
  *failed = nullptr;
  return 0;
}

// Picks the message by comparing the step names map_buffers sets, so a name changed there must
// change here too.
void init_mmap(camera_device& camera) {
  const char* dev_name = camera.dev_name;
  const char* failed = nullptr;
  const int err = map_buffers(camera, &failed);
  if (err == 0) return;
  if (std::strcmp(failed, "VIDIOC_REQBUFS") == 0 && err == EINVAL) {
    console_err(gate::always, "%s does not support memory mapping\n", dev_name);
    fail(err, "%s does not support memory mapping", dev_name);
  }
  if (std::strcmp(failed, "buffers") == 0) {
    // The call before succeeded: no errno of its own.
    console_err(gate::always, "Insufficient buffer memory on %s\n", dev_name);
    fail(0, "Insufficient buffer memory on %s", dev_name);
  }
  if (std::strcmp(failed, "memory") == 0) {
    console_err(gate::always, "Out of memory\n");
    fail(err, "Out of memory");
  }
  fail(err, "%s", failed);
}

// Follows links on every call, so a lasting name finds a camera whose node number changed. A name
// that does not resolve is tried as it stands; an empty result means no character device is there,
// which wait_for_return takes as not back yet.
std::string camera_node_of(const std::string& name) {
  char resolved[PATH_MAX];
  const std::string node = realpath(name.c_str(), resolved) != nullptr ? std::string(resolved) : name;
  struct stat st;
  return stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) ? node : std::string();
}
