// The camera probe: device checks, format and frame-interval enumeration, and the
// native H.264 set-up with its memory-mapped buffers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "camera/camera.h"
#include "camera/device.h"
#include "camera/probe.h"
#include "link/sender.h"

namespace camera_device {

void fail(int saved_errno, const char* format, ...) {
  // errno_exit receives the text already formatted, truncated to 99 characters.
  static char failure_text[100];
  va_list args;
  va_start(args, format);
  std::vsnprintf(failure_text, sizeof failure_text, format, args);
  va_end(args);
  errno = saved_errno;
  errno_exit(failure_text);
}

}  // namespace camera_device

using namespace camera_device;

namespace {

constexpr guint32 requested_buffers = 4;

// The formats that count as raw camera output.
constexpr guint32 raw_formats[] = {
    v4l2_fourcc('Y', 'V', '1', '2'), v4l2_fourcc('Y', 'U', 'Y', 'V'),
    v4l2_fourcc('Y', 'U', '1', '2'), v4l2_fourcc('Y', 'Y', 'U', 'V'),
    v4l2_fourcc('U', 'Y', 'V', 'Y'), v4l2_fourcc('B', 'G', 'R', '3'),
    v4l2_fourcc('R', 'G', 'B', '3'), v4l2_fourcc('B', 'G', 'R', '4'),
    v4l2_fourcc('R', 'G', 'B', '4'),
};
constexpr guint32 fourcc_h264 = v4l2_fourcc('H', '2', '6', '4');
constexpr guint32 fourcc_mjpeg = v4l2_fourcc('M', 'J', 'P', 'G');

bool is_raw(guint32 pixel_format) {
  for (guint32 raw : raw_formats) {
    if (raw == pixel_format) return true;
  }
  return false;
}

const char* support_word(guint8 flag) { return flag ? "supports" : "do not support"; }

}  // namespace

int xioctl(int descriptor, unsigned long request, void* arg) {
  int result;
  do {
    result = ioctl(descriptor, request, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

bool interval_matches(guint32 interval_numerator, guint32 interval_denominator,
                      int frame_rate_numerator, int frame_rate_denominator) {
  return interval_numerator * static_cast<guint32>(frame_rate_numerator) ==
         interval_denominator * static_cast<guint32>(frame_rate_denominator);
}

int open_device(const char* path, int listing) {
  dev_name = path;
  camera_verbose = static_cast<guint8>(listing);

  struct stat st;
  if (stat(dev_name, &st) == -1) {
    const int err = errno;
    std::fprintf(stderr, "Cannot identify '%s': %d, %s\n", dev_name, err, std::strerror(err));
    fail(err, "Cannot identify '%s'", dev_name);
  }
  if (!S_ISCHR(st.st_mode)) {
    const int err = 0;  // the call before succeeded: no errno of its own
    std::fprintf(stderr, "%s is not a character device\n", dev_name);
    fail(err, "%s is not a character device", dev_name);
  }
  fd = open(dev_name, O_RDWR | O_NONBLOCK, 0);
  if (fd == -1) {
    const int err = errno;
    std::fprintf(stderr, "Cannot open '%s': %d, %s\n", dev_name, err, std::strerror(err));
    fail(err, "Cannot open '%s': ", dev_name);
  }
  return fd;
}

namespace {

// The interval walk of one format and size: true when the rate is offered. `show`
// prints every entry as the probe's listing does.
bool offers_rate(int descriptor, guint32 pixel_format, int width, int height,
                 int frame_rate_numerator, int frame_rate_denominator, bool show) {
  for (guint32 index = 0;; ++index) {
    v4l2_frmivalenum entry;
    std::memset(&entry, 0, sizeof entry);
    entry.index = index;
    entry.pixel_format = pixel_format;
    entry.width = static_cast<guint32>(width);
    entry.height = static_cast<guint32>(height);
    // The end of the list, or a format and size the camera does not offer.
    if (xioctl(descriptor, VIDIOC_ENUM_FRAMEINTERVALS, &entry) == -1) return false;

    // Continuous and stepwise entries keep their shortest interval where a discrete
    // entry keeps its only one, so only the highest rate of a range is compared.
    const v4l2_fract& first = entry.discrete;
    if (show) {
      switch (entry.type) {
        case V4L2_FRMIVAL_TYPE_DISCRETE:
          std::printf(" %d/%d\n", static_cast<int>(first.numerator),
                      static_cast<int>(first.denominator));
          break;
        case V4L2_FRMIVAL_TYPE_CONTINUOUS:
          std::printf(" %d/%d-%d/%d\n", static_cast<int>(entry.stepwise.min.numerator),
                      static_cast<int>(entry.stepwise.min.denominator),
                      static_cast<int>(entry.stepwise.max.numerator),
                      static_cast<int>(entry.stepwise.max.denominator));
          break;
        case V4L2_FRMIVAL_TYPE_STEPWISE:
          std::printf(" %d/%d-%d/%dstep%d/%d\n", static_cast<int>(entry.stepwise.min.numerator),
                      static_cast<int>(entry.stepwise.min.denominator),
                      static_cast<int>(entry.stepwise.max.numerator),
                      static_cast<int>(entry.stepwise.max.denominator),
                      static_cast<int>(entry.stepwise.step.numerator),
                      static_cast<int>(entry.stepwise.step.denominator));
          break;
        default:
          break;
      }
    }
    if (interval_matches(first.numerator, first.denominator, frame_rate_numerator,
                         frame_rate_denominator)) {
      return true;
    }
  }
}

// The format walk that sets the plan's camera flags. The whole list is walked whatever
// was found; any failure ends it. `show` prints the probe's listing.
void walk_formats(int descriptor, int allow_nativeH264format, int width, int height,
                  int frame_rate_numerator, int frame_rate_denominator, bool show,
                  guint8* camera_h264, guint8* camera_mjpeg, guint8* raw_rate_ok,
                  guint8* mjpeg_rate_ok) {
  for (guint32 index = 0;; ++index) {
    v4l2_fmtdesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.index = index;
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(descriptor, VIDIOC_ENUM_FMT, &desc) == -1) break;

    const guint32 code = desc.pixelformat;
    if (show) {
      std::printf("Image format #%i : %c%c%c%c (%s)\n", static_cast<int>(index),
                  static_cast<char>(code & 0xff), static_cast<char>((code >> 8) & 0xff),
                  static_cast<char>((code >> 16) & 0xff), static_cast<char>((code >> 24) & 0xff),
                  reinterpret_cast<const char*>(desc.description));
    }
    if (is_raw(code)) {
      if (offers_rate(descriptor, code, width, height, frame_rate_numerator,
                      frame_rate_denominator, show))
        *raw_rate_ok = 1;
      if (show) {
        std::printf("Raw format %s frame_rate_numerator=%d  frame_rate_denominator=%d \n",
                    support_word(*raw_rate_ok), frame_rate_numerator, frame_rate_denominator);
      }
    } else if (code == fourcc_h264) {
      if (show) {
        std::printf("Webcam Supports H264, allow_nativeH264format = %d\n", allow_nativeH264format);
      }
      *camera_h264 = static_cast<guint8>(allow_nativeH264format);
    } else if (code == fourcc_mjpeg) {
      if (offers_rate(descriptor, code, width, height, frame_rate_numerator,
                      frame_rate_denominator, show))
        *mjpeg_rate_ok = 1;
      if (show) {
        std::printf("MJPEG %s frame_rate_numerator=%d  frame_rate_denominator=%d \n",
                    support_word(*mjpeg_rate_ok), frame_rate_numerator, frame_rate_denominator);
        std::printf("Webcam Supports MJPEG\n");
      }
      *camera_mjpeg = 1;
    }
  }
}

}  // namespace

void probe_frame_interval(guint32 pixel_format, int width, int height, int frame_rate_numerator,
                          int frame_rate_denominator, guint8* flag) {
  if (offers_rate(fd, pixel_format, width, height, frame_rate_numerator, frame_rate_denominator,
                  camera_verbose != 0))
    *flag = 1;
}

void probe_camera_flags(int descriptor, int allow_nativeH264format, int width, int height,
                        int frame_rate_numerator, int frame_rate_denominator, camera_flags* out) {
  walk_formats(descriptor, allow_nativeH264format, width, height, frame_rate_numerator,
               frame_rate_denominator, false, &out->camera_h264, &out->camera_mjpeg,
               &out->raw_rate_ok, &out->mjpeg_rate_ok);
}

void init_device(int enableH264, int allow_nativeH264format, int width, int height,
                 int frame_rate_numerator, int frame_rate_denominator, guint8* camera_h264,
                 guint8* camera_mjpeg, guint8* raw_rate_ok, guint8* mjpeg_rate_ok) {
  v4l2_capability cap;
  std::memset(&cap, 0, sizeof cap);
  if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1) {
    const int err = errno;
    if (err == EINVAL) {
      std::fprintf(stderr, "%s is not a V4L2 device\n", dev_name);
      fail(err, "%s is not a V4L2 device", dev_name);
    }
    fail(err, "VIDIOC_QUERYCAP");
  }
  if (!(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE)) {
    const int err = 0;  // the call before succeeded: no errno of its own
    std::fprintf(stderr, "%s is no video capture device\n", dev_name);
    fail(err, "%s is not a video capture device ", dev_name);
  }

  walk_formats(fd, allow_nativeH264format, width, height, frame_rate_numerator,
               frame_rate_denominator, camera_verbose != 0, camera_h264, camera_mjpeg, raw_rate_ok,
               mjpeg_rate_ok);

  if (!*camera_h264 || !enableH264) {
    if (camera_verbose) std::printf("Default format - Webcam\n");
    return;
  }

  v4l2_format format;
  std::memset(&format, 0, sizeof format);
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<guint32>(width);
  format.fmt.pix.height = static_cast<guint32>(height);
  format.fmt.pix.pixelformat = fourcc_h264;
  if (xioctl(fd, VIDIOC_S_FMT, &format) == -1) {
    const int err = errno;
    if (camera_verbose) std::printf("H264 format failed to set on Webcam\n");
    fail(err, "VIDIOC_S_FMT");
  }
  if (camera_verbose) std::printf("H264 format set on Webcam\n");

  // The rate is a wish: a camera that refuses it keeps its own.
  v4l2_streamparm parm;
  std::memset(&parm, 0, sizeof parm);
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_G_PARM, &parm) == -1) {
    const int err = errno;
    if (camera_verbose) std::printf("VIDIOC_G_PARM failed error %d, %s\n", err, std::strerror(err));
  } else if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME)) {
    if (camera_verbose) std::printf("V4L2_CAP_TIMEPERFRAME is not supported\n");
  } else {
    v4l2_fract& interval = parm.parm.capture.timeperframe;
    if (camera_verbose) {
      std::printf("Get Frame Interval frame_interval_num = %d frame_interval_den = %d\n",
                  static_cast<int>(interval.numerator), static_cast<int>(interval.denominator));
    }
    // A frame interval is the inverse of a rate.
    interval.numerator = static_cast<guint32>(frame_rate_denominator);
    interval.denominator = static_cast<guint32>(frame_rate_numerator);
    if (xioctl(fd, VIDIOC_S_PARM, &parm) == -1) {
      const int err = errno;
      if (camera_verbose) {
        std::printf("Failed to set frame rate on H264 Webcam  error %d, %s\n", err,
                    std::strerror(err));
      }
    } else if (camera_verbose) {
      std::printf("V4L2_CAP_TIMEPERFRAME is supported\n");
      std::printf("Set Frame Interval frame_interval_num = %d frame_interval_den = %d\n",
                  static_cast<int>(interval.numerator), static_cast<int>(interval.denominator));
    }
  }

  init_mmap();
}

void init_mmap() {
  v4l2_requestbuffers request;
  std::memset(&request, 0, sizeof request);
  request.count = requested_buffers;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd, VIDIOC_REQBUFS, &request) == -1) {
    const int err = errno;
    if (err == EINVAL) {
      std::fprintf(stderr, "%s does not support memory mapping\n", dev_name);
      fail(err, "%s does not support memory mapping", dev_name);
    }
    fail(err, "VIDIOC_REQBUFS");
  }
  if (request.count < 2) {
    const int err = 0;  // the call before succeeded: no errno of its own
    std::fprintf(stderr, "Insufficient buffer memory on %s\n", dev_name);
    fail(err, "Insufficient buffer memory on %s", dev_name);
  }

  buffers.reset(new (std::nothrow) mapped_buffer[request.count]());
  if (!buffers) {
    const int err = errno;
    std::fprintf(stderr, "Out of memory\n");
    fail(err, "Out of memory");
  }
  n_buffers = 0;

  for (guint32 index = 0; index < request.count; ++index) {
    v4l2_buffer buf;
    std::memset(&buf, 0, sizeof buf);
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = index;
    if (xioctl(fd, VIDIOC_QUERYBUF, &buf) == -1) fail(errno, "VIDIOC_QUERYBUF");

    buffers[index].length = buf.length;
    void* start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, buf.m.offset);
    if (start == MAP_FAILED) fail(errno, "mmap");
    buffers[index].start = start;
    n_buffers = index + 1;
  }
}
