// Direct V4L2 access: the probe that fills the capture plan's camera flags and, for a
// camera with its own H.264 stream, the memory-mapped capture that feeds
// "appsrc_webcam". Every failed system call ends the process through errno_exit.
#pragma once

#include <cstddef>

#include <gst/app/gstappsrc.h>
#include <linux/videodev2.h>

struct mapped_buffer {
  void* start;
  size_t length;
};

int open_device(const char* path, int listing);  // returns the descriptor; never returns on failure
int xioctl(int fd, unsigned long request, void* arg);
void init_device(int enableH264, int allow_nativeH264format, int width, int height,
                 int frame_rate_numerator, int frame_rate_denominator, guint8* camera_h264,
                 guint8* camera_mjpeg, guint8* raw_rate_ok, guint8* mjpeg_rate_ok);
void probe_frame_interval(guint32 pixel_format, int width, int height, int frame_rate_numerator,
                          int frame_rate_denominator, guint8* flag);
// A frame interval (seconds per frame) matches a rate (frames per second) when the
// cross products agree, both taken in 32-bit unsigned arithmetic.
bool interval_matches(guint32 interval_numerator, guint32 interval_denominator,
                      int frame_rate_numerator, int frame_rate_denominator);
void init_mmap();
void start_capturing();
void stop_capturing();
void uninit_device();
void close_device();

// Hands the bytes of one filled driver buffer, with the driver's record of it (sequence
// number, flags, capture stamp), to `copy_out`, then gives the buffer back to the
// driver: the driver may refill it as soon as it is queued again, so the copy must be
// finished when `copy_out` returns. Returns false, without calling `copy_out`, when the
// driver had no filled buffer after all.
using frame_copy = void (*)(const void* frame, size_t size, const v4l2_buffer& record, void* user);
bool GetCapturedFrame(frame_copy copy_out, void* user);

// Sets a control of the open camera (VIDIOC_S_CTRL). Returns 0, or the errno of the
// refusal: EINVAL or ENOTTY when the camera has no such control, EBADF when the
// camera is closed.
int set_camera_control(guint32 id, gint32 value);

// Whether an H.264 access unit (Annex-B) holds an IDR picture, judged by its NAL units
// up to the first slice.
bool starts_idr_picture(const guint8* bytes, size_t size);

extern GstAppSrcCallbacks webcamsrc_callbacks;  // need_data = cb_webcam_need_data
void cb_webcam_need_data(GstAppSrc* source, guint length, gpointer data);
