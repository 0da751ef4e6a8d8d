// SPDX-License-Identifier: MIT
#include "camtap/camera.h"

namespace camtap {

capture_path path_of(const capture_plan& p, bool have_dec_jpeg) {
  if (p.capture_bin_mode && p.useH264) return capture_path::capture_bin_h264;
  if (p.camera_h264 && p.useH264) return capture_path::camera_h264;

  // The MJPEG variants only when raw video cannot give the rate and a JPEG decoder exists.
  const bool raw_rate = p.raw_rate_ok != 0;
  const bool mjpeg_rate = !raw_rate && p.camera_mjpeg && have_dec_jpeg && p.mjpeg_rate_ok;
  if (p.useH264) {
    if (raw_rate) return capture_path::encodebin_raw_rate;
    if (mjpeg_rate) return capture_path::encodebin_mjpeg_rate;
    return capture_path::encodebin_negotiated;
  }
  if (raw_rate) return capture_path::theora_raw_rate;
  if (mjpeg_rate) return capture_path::theora_mjpeg_rate;
  return capture_path::theora_negotiated;
}

bool size_fits_raw_caps(int width, int height) { return (width & 0xf) == 0 && (height & 0xf) == 0; }

}  // namespace camtap
