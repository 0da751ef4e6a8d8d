#include "camera/camera.h"
#include "capture/capture.h"
#include "capture/encoder.h"
#include "capture/holders.h"
#include "capture/plan.h"
#include "shell/diag.h"
#include "shell/elements.h"
#include "shell/settings.h"

GstCaps* h264_caps = nullptr;

namespace {

// Decides between the camera's own H.264 and the other roads, and leaves the camera
// streaming on its road and closed on every other one.
void decide_h264() {
  if (!settings.enableH264) {
    close_device();
    plan.useH264 = 0;
  } else if (plan.capture_bin_mode) {
    plan.useH264 = 1;  // the capture element encodes by itself, encodebin or not
  } else if (plan.camera_h264) {
    plan.useH264 = 1;
    start_capturing();
    console(gate::verbose, "Webcam Support h264\n");
  } else {
    console(gate::verbose, "Webcam does not Support h264\n");
    close_device();
  }
}

using E = element_handles;

// Makes what assembly puts in the pipeline on the road the camera and the options
// call for, so no other road's plug-ins are loaded. The raw and JPEG roads share one
// set; a failed profile later only moves them from encodebin to Theora.
void make_capture_elements() {
  // --debug prints the Theora encoder's quality on every road.
  if (console_on(gate::debug)) make_element(&E::enc);
  switch (path_of(plan, element_factory(&E::dec_jpeg) != nullptr)) {
    case capture_path::capture_bin_h264:  // the capture element is made already
      make_element(&E::mysink);
      return;
    case capture_path::camera_h264:
      make_element(&E::appsrc_webcam);
      make_element(&E::mysink);
      return;
    case capture_path::encodebin_raw_rate:
    case capture_path::encodebin_mjpeg_rate:
    case capture_path::encodebin_negotiated:
    case capture_path::theora_raw_rate:
    case capture_path::theora_mjpeg_rate:
    case capture_path::theora_negotiated:
      break;
  }
  for (element_row row : {&E::v4l2src, &E::conv, &E::myscale, &E::myfilter, &E::enc, &E::identity,
                          &E::mysink, &E::filter_JPEG})
    make_element(row);
  if (plan.camera_mjpeg) make_element(&E::dec_jpeg);
  if (plan.useH264 && make_element(&E::ebin) == nullptr) plan.useH264 = 0;
}

void give_capture_bin_profile() {
  object_holder<GstEncodingProfile> profile{make_h264_profile(h264_caps, "(H264CaptureBin) ", false)};
  // Without a profile the capture element is still used.
  if (profile) g_object_set(elements.h264capture_bin, "profile", profile.get(), nullptr);
}

void give_encodebin_profile() {
  if (!plan.useH264) {
    console(gate::verbose, "theroa is selected\n");
    return;
  }
  // Only where the camera itself gives the asked rate can encodebin leave out its
  // rate converter.
  const capture_path road = path_of(plan, elements.dec_jpeg != nullptr);
  const bool camera_gives_rate =
      road == capture_path::encodebin_raw_rate || road == capture_path::encodebin_mjpeg_rate;
  object_holder<GstEncodingProfile> profile{make_h264_profile(h264_caps, "", camera_gives_rate)};
  if (!profile) {
    plan.useH264 = 0;
    console(gate::verbose, "theroa is selected\n");
    return;
  }
  // encodebin builds its chain inside the property set, on this thread, and the
  // element-added handler sets useH264 again when an encoder is among the new elements.
  plan.useH264 = 0;
  g_signal_connect(elements.ebin, "element-added", G_CALLBACK(on_encodebin_new_element_added),
                   nullptr);
  g_object_set(elements.ebin, "profile", profile.get(), nullptr);
  if (plan.useH264) {
    console(gate::either, "H264 encoder found by encodebin...useH264 is true\n");
  } else {
    console(gate::either, "H264 encoder not found by encodebin\n");
  }
}

}  // namespace

void select_capture_path() {
  set_preset_dir();

  if (element_factory(&E::ebin) == nullptr) {
    plan.useH264 = 0;
    console(gate::either, "Encodebin is not present\n");
  }
  if (plan.capture_bin_mode) make_element(&E::h264capture_bin);
  if (element_factory(&E::h264capture_bin) == nullptr) {
    plan.capture_bin_mode = 0;
    console(gate::either, "VKRH264CaptureBin is not created\n");
  }

  // In capture-bin mode the capture element's own source opens the camera.
  if (!plan.capture_bin_mode) {
    open_device(settings.input_device, settings.debug ? 1 : 0);
    init_device(settings.enableH264 ? 1 : 0, settings.enableNativeH264 ? 1 : 0, settings.width,
                settings.height, settings.frame_rate_numerator, settings.frame_rate_denominator,
                &plan.camera_h264, &plan.camera_mjpeg, &plan.raw_rate_ok, &plan.mjpeg_rate_ok);
  }
  decide_h264();
  make_capture_elements();

  // Built on every road, from the command-line size: later size corrections apply to
  // the raw and JPEG caps only.
  h264_caps = make_h264_caps(settings.width, settings.height, settings.frame_rate_numerator,
                             settings.frame_rate_denominator);
  console(gate::verbose, "H264 caps creation %s\n", h264_caps ? "succeeded" : "failed");

  if (plan.capture_bin_mode) {
    if (h264_caps != nullptr) give_capture_bin_profile();
  } else if (!plan.camera_h264) {
    give_encodebin_profile();
  }
}
