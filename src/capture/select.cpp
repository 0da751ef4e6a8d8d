// SPDX-License-Identifier: MIT
#include "camera/camera.h"
#include "capture/capture.h"
#include "link/sender.h"
#include "lib/encoder.h"
#include "base/holders.h"
#include "capture/plan.h"
#include "base/diag.h"
#include "capture/elements.h"
#include "base/wire.h"

#include <cstring>

namespace {

// The codec the options ask for: --codec, else H.264 with -e and Theora without.
camtap::codec asked_codec(const run_settings& settings) {
  if (settings.codec != nullptr)
    if (const auto named = camtap::codec_named(settings.codec)) return *named;
  return settings.enableH264 ? camtap::codec::h264 : camtap::codec::theora;
}

// Whether encodebin (or the camera, or the capture element, for H.264) encodes: every
// codec but Theora, which has its own road.
bool encodes_beyond_theora(const capture_run& run) { return run.codec != camtap::codec::theora; }

// The encoder --encoder names for the codec, or the best one present. One that is missing
// or encodes something else ends the start as a missing element does. Where no H.264
// encoder is present at all the road falls back to Theora as it always has.
// A hardware encoder is taken by --encoder auto once one frame goes through it as the
// capture will ask it: at the asked size and rate, in the I420 that encodebin hands it,
// with camtap's settings, and with the asked profile after it.
std::string hardware_trouble(capture_run& run, const char* factory) {
  const run_settings& settings = run.settings;
  const trial_picture picture{"I420",
                              settings.width,
                              settings.height,
                              settings.frame_rate_numerator,
                              settings.frame_rate_denominator,
                              camtap::media_type_of(run.codec),
                              settings.profile != nullptr ? settings.profile : ""};
  const std::string& trouble = run.trials.trouble(factory, picture, [&settings](GstElement* encoder) {
    apply_encoder_intent(encoder, settings.bitrate, settings.gop);
  });
  if (trouble.empty()) console(gate::verbose, "encoder %s encoded its trial frame\n", factory);
  return trouble;
}

// encodebin takes its encoders from those ranked marginal or above, and several
// hardware ones (vah264enc in 1.22) are ranked none: the chosen one is raised for this
// process, so encodebin takes it as the profile names it.
void let_encodebin_take(const std::string& encoder) {
  GstPluginFeature* feature = GST_PLUGIN_FEATURE(gst_element_factory_find(encoder.c_str()));  // transfer full
  if (feature == nullptr) return;
  if (gst_plugin_feature_get_rank(feature) < GST_RANK_MARGINAL) gst_plugin_feature_set_rank(feature, GST_RANK_MARGINAL);
  gst_object_unref(feature);
}

void choose_encoder(capture_run& run) {
  std::string problem;
  std::vector<camtap::skipped_encoder> skipped;
  run.encoder = camtap::encoder_for(
      run.codec, run.settings.encoder, &problem,
      [&run](const char* factory) { return hardware_trouble(run, factory); }, &skipped);
  for (const camtap::skipped_encoder& passed : skipped) {
    LOG_WARNING("encoder %s skipped: %s", passed.factory.c_str(), passed.reason.c_str());
    console_err(gate::always, "camtap: encoder %s skipped: %s\n", passed.factory.c_str(), passed.reason.c_str());
  }
  if (!run.encoder.empty()) let_encodebin_take(run.encoder);
  const bool automatic = run.settings.encoder == nullptr || std::strcmp(run.settings.encoder, "auto") == 0;
  if (!run.encoder.empty() || (automatic && run.codec == camtap::codec::h264)) return;
  console_err(gate::always, "camtap: %s\n", problem.c_str());
  flush_events();
  end_process(-1);
}

// The caps encodebin's profile asks of the encoder: the codec at the command line's size
// and rate, with --profile where it was given (every encoder camtap takes negotiates its
// profile from these caps).
caps_holder encoded_caps(const capture_run& run) {
  const run_settings& settings = run.settings;
  caps_holder caps{run.codec == camtap::codec::h264
                       ? gst_caps_copy(run.h264_caps.get())
                       : with_pixel_fields(gst_caps_new_simple(camtap::media_type_of(run.codec),             //
                                                               "width", G_TYPE_INT, settings.width,       //
                                                               "height", G_TYPE_INT, settings.height,     //
                                                               "framerate", GST_TYPE_FRACTION,
                                                               settings.frame_rate_numerator,
                                                               settings.frame_rate_denominator, nullptr))};
  if (caps && settings.profile != nullptr)
    gst_caps_set_simple(caps.get(), "profile", G_TYPE_STRING, settings.profile, nullptr);
  return caps;
}

// Decides between the camera's own H.264 and the other roads, and leaves the camera
// streaming on its road and closed on every other one.
void decide_h264(capture_run& run) {
  capture_plan& plan = run.plan;
  // A camera behind PipeWire has no V4L2 device here: PipeWire's source streams it.
  const auto release_camera = [&run] {
    if (!run.reads_pipewire()) close_device(run.camera.device);
  };
  if (!encodes_beyond_theora(run)) {
    release_camera();
    plan.useH264 = 0;
  } else if (plan.capture_bin_mode) {
    plan.useH264 = 1;  // the capture element encodes by itself, encodebin or not
  } else if (plan.camera_h264) {
    plan.useH264 = 1;
    if (!run.reads_pipewire()) {
      const camtap::source_caps& source = *run.choice->source;
      set_h264_format(run.camera.device, source.width, source.height,
                      {source.frame_interval.numerator, source.frame_interval.denominator});
      // The camera stays open from here on: its settings hold from the first frame.
      apply_start_controls(run, run.camera.device.fd, true);
      start_capturing(run.camera.device);
    }
    console(gate::verbose, "Webcam Support h264\n");
  } else {
    console(gate::verbose, "Webcam does not Support h264\n");
    release_camera();
  }
}

using E = element_handles;

camtap::source_ask ask_of(const run_settings& settings) {
  const camtap::codec codec = asked_codec(settings);
  camtap::source_ask ask;
  ask.width = settings.width;
  ask.height = settings.height;
  ask.rate_numerator = settings.frame_rate_numerator;
  ask.rate_denominator = settings.frame_rate_denominator;
  // Every codec but Theora takes encodebin's roads; the camera's own only gives H.264.
  ask.h264 = codec != camtap::codec::theora;
  ask.camera_h264 = settings.enableNativeH264 != 0 && codec == camtap::codec::h264;
  return ask;
}

// The road and the source for the options, from everything the camera lists;
// `encoder`: whether encodebin may still make the H.264.
camtap::source_choice choose_for(const capture_run& run, bool encoder) {
  camtap::available_elements available;
  available.jpeg_decoder = run.elements.factory(&E::dec_jpeg) != nullptr;
  available.h264_encoder = encoder;
  available.h264_decoder = camtap::h264_decoder_available();
  return camtap::choose_source(run.offers, ask_of(run.settings), available);
}

// Where encodebin turned out to make no H.264 after all, the Theora roads' rules
// choose again.
void choose_again_without_encoder(capture_run& run) {
  if (run.choice && kind_of(run.choice->path) == road_kind::encodebin && !run.plan.useH264)
    run.choice = choose_for(run, false);
}

// A source other than the asked size and rate is told, with the options that take the
// camera's pictures as they are: on the console, and to a parent that asked for the
// stream's description as a warning, as the stream's other fallbacks are.
void tell_source_change(const capture_run& run) {
  if (!run.choice) return;
  // The Theora roads' size fallback alone is the stream's own to tell.
  const camtap::source_choice& choice = *run.choice;
  if (choice.source && choice.size == camtap::size_change::none && choice.rate == camtap::rate_change::none) return;
  const std::string text = camtap::change_text(choice, ask_of(run.settings));
  if (text.empty()) return;
  console(gate::always, "source: %s\n", text.c_str());
  if (run.settings.stream_info) send_error(("source: " + text).c_str(), nullptr, false);
}

// Theora where another codec was asked is told in the words of the stream's other
// fallbacks, and always to the parent too: it asked for that codec and gets another.
void tell_codec_change(camtap::codec asked, const std::string& reason) {
  const std::string text = fallback_text("codec", "Theora", camtap::codec_shown(asked), reason);
  console(gate::always, "%s\n", text.c_str());
  send_error(text.c_str(), nullptr, false);
}

// Makes what assembly puts in the pipeline on the road the camera and the options
// call for, so no other road's plug-ins are loaded. The raw and JPEG roads share one
// set; a failed profile later only moves them from encodebin to Theora.
void make_capture_elements(capture_run& run) {
  element_table& elements = run.elements;
  // --debug prints the Theora encoder's quality on every road.
  if (console_on(gate::debug)) elements.make(&E::enc);
  const capture_path path = path_of(run.plan, elements.factory(&E::dec_jpeg) != nullptr);
  switch (kind_of(path)) {
    case road_kind::capture_element:  // the capture element is made already
      elements.make(&E::mysink);
      return;
    case road_kind::camera:
      if (!run.reads_pipewire()) elements.make(&E::appsrc_webcam);
      elements.make(&E::mysink);
      return;
    case road_kind::encodebin:
    case road_kind::theora:
      break;
  }
  if (!run.reads_pipewire()) elements.make(&E::v4l2src);
  for (element_row row : {&E::conv, &E::myscale, &E::myfilter, &E::enc, &E::identity,
                          &E::mysink, &E::filter_JPEG})
    elements.make(row);
  if (run.plan.camera_mjpeg) elements.make(&E::dec_jpeg);
  if (run.plan.useH264 && elements.make(&E::ebin) == nullptr) run.plan.useH264 = 0;
  choose_again_without_encoder(run);
}

void give_capture_bin_profile(capture_run& run) {
  object_holder<GstEncodingProfile> profile{make_h264_profile(run.h264_caps.get(), "(H264CaptureBin) ", false)};
  // Without a profile the capture element is still used.
  if (profile) g_object_set(run.elements.h264capture_bin, "profile", profile.get(), nullptr);
}

void give_encodebin_profile(capture_run& run) {
  capture_plan& plan = run.plan;
  if (!plan.useH264) {
    console(gate::verbose, "theroa is selected\n");
    return;
  }
  // Only where the camera itself gives the asked rate can encodebin leave out its
  // rate converter.
  const capture_path road = run.path();
  const bool camera_gives_rate =
      road == capture_path::encodebin_raw_rate || road == capture_path::encodebin_mjpeg_rate;
  caps_holder format = encoded_caps(run);
  object_holder<GstEncodingProfile> profile{make_h264_profile(format.get(), "", camera_gives_rate)};
  if (!profile) {
    plan.useH264 = 0;
    console(gate::verbose, "theroa is selected\n");
    return;
  }
  // A camera that gives the profile's size and rate leaves encodebin's converter, scaler
  // and second converter nothing to do but pass each frame on; one converter ahead of it
  // makes the encoder's format from whatever the camera's format or the decoder gives.
  const camtap::source_caps* source = run.choice && run.choice->source ? &*run.choice->source : nullptr;
  run.converts_ahead_of_encodebin = camera_gives_rate && !run.reads_pipewire() && source != nullptr &&
                                    source->width == run.settings.width && source->height == run.settings.height &&
                                    run.elements.conv != nullptr;
  if (run.converts_ahead_of_encodebin) gst_util_set_object_arg(G_OBJECT(run.elements.ebin), "flags", "no-video-conversion");
  // encodebin builds its chain inside the property set, on this thread, and the
  // element-added handler sets useH264 again when an encoder is among the new elements.
  // The chosen encoder, and no other of the codec: encodebin takes the factory the
  // profile names.
  if (!run.encoder.empty()) set_profile_encoder(profile.get(), run.encoder.c_str());
  plan.useH264 = 0;
  g_signal_connect(run.elements.ebin, "element-added", G_CALLBACK(on_encodebin_new_element_added), &plan);
  g_object_set(run.elements.ebin, "profile", profile.get(), nullptr);
  if (plan.useH264) {
    console(gate::either, "H264 encoder found by encodebin...useH264 is true\n");
  } else {
    console(gate::either, "H264 encoder not found by encodebin\n");
    return;
  }
  // An encoder that is installed but cannot open (libav's OpenMAX one, which encodebin
  // takes where x264 is missing) would end the capture at its first frame: one trial
  // frame decides, once, before the road is taken.
  const std::string trouble = h264_encoder_trouble(profile.get(), run.settings.width, run.settings.height,
                                                   run.settings.frame_rate_numerator,
                                                   run.settings.frame_rate_denominator);
  if (trouble.empty()) return;
  plan.useH264 = 0;
  tell_codec_change(run.codec, trouble);
}

// What the road encodes with, once it is taken, for the stream's description.
void name_encoder(capture_run& run) {
  switch (kind_of(run.path())) {
    case road_kind::capture_element:
      run.encoder = run.settings.capturebin;
      return;
    case road_kind::camera:
      run.encoder = "camera";
      return;
    case road_kind::encodebin:
      if (const camtap::encoder_intent* intent = camtap::intent_of(run.encoder)) {
        // Where the options leave them, the preset's (x264enc's preset file says the same).
        if (intent->bitrate_property != nullptr)
          run.bitrate = run.settings.bitrate != 0 ? run.settings.bitrate : camtap::preset_bitrate;
        if (intent->gop_property != nullptr) run.gop = run.settings.gop != 0 ? run.settings.gop : camtap::preset_gop;
      }
      return;
    case road_kind::theora:
      break;
  }
  // Theora's quality decides its bitrate unless one is asked.
  run.codec = camtap::codec::theora;
  const GstElementFactory* theora = run.elements.factory(&E::enc);
  run.encoder = theora != nullptr ? GST_OBJECT_NAME(theora) : "";
  run.bitrate = run.settings.bitrate;
  run.gop = run.settings.gop;
}

}  // namespace

void select_capture_path(capture_run& run) {
  capture_plan& plan = run.plan;
  const run_settings& settings = run.settings;
  set_preset_dir();
  run.codec = asked_codec(settings);
  choose_encoder(run);
  plan.bitrate = settings.bitrate;
  plan.gop = settings.gop;

  if (run.elements.factory(&E::ebin) == nullptr) {
    plan.useH264 = 0;
    console(gate::either, "Encodebin is not present\n");
  }
  if (plan.capture_bin_mode) run.elements.make(&E::h264capture_bin);
  if (run.elements.factory(&E::h264capture_bin) == nullptr) {
    plan.capture_bin_mode = 0;
    console(gate::either, "VKRH264CaptureBin is not created\n");
  }

  // In capture-bin mode the capture element's own source opens the camera.
  if (run.reads_pipewire()) {
    run.pipewire.open(settings.input_device, settings.pipewire_fd);
    camtap::take_camera_flags(run.pipewire.probe(ask_of(settings).camera_h264, settings.width, settings.height,
                                                 settings.frame_rate_numerator, settings.frame_rate_denominator),
                              &plan);
    resolve_control_settings(run);
  } else if (!plan.capture_bin_mode) {
    camera_device& camera = run.camera.device;
    open_device(camera, settings.input_device, settings.debug != 0);
    camtap::take_camera_flags(probe_device(camera, settings.enableNativeH264 != 0, settings.width, settings.height,
                                           settings.frame_rate_numerator, settings.frame_rate_denominator),
                              &plan);
    const camtap::frame_size targets[] = {{settings.width, settings.height}, {fallback_width, fallback_height}};
    run.offers = camtap::read_camera_offers(camera.fd, targets);
    resolve_control_settings(run);
    run.choice = choose_for(run, plan.useH264 != 0 && encodes_beyond_theora(run));
    plan.camera_h264 = run.path() == capture_path::camera_h264;
    if (!plan.camera_h264 && camera.verbose) console(gate::always, "Default format - Webcam\n");
  }
  decide_h264(run);
  make_capture_elements(run);

  // Built on every road, from the command-line size: later size corrections apply to
  // the raw and JPEG caps only.
  run.h264_caps.reset(make_h264_caps(settings.width, settings.height, settings.frame_rate_numerator,
                                     settings.frame_rate_denominator));
  console(gate::verbose, "H264 caps creation %s\n", run.h264_caps ? "succeeded" : "failed");

  if (plan.capture_bin_mode) {
    if (run.h264_caps) give_capture_bin_profile(run);
  } else if (!plan.camera_h264) {
    give_encodebin_profile(run);
    choose_again_without_encoder(run);
  }
  tell_source_change(run);
  name_encoder(run);
}
