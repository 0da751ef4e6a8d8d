// SPDX-License-Identifier: MIT
// The one-frame test encode that tells whether an encoder can be used here: a hardware
// encoder is installed wherever its plug-in is, with or without the device, the driver
// or the driver's support for the size and format the capture asks.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <gst/gst.h>

// What the encoder will get in the capture: raw video of that format, size and rate;
// and what the capture asks of its stream: the media type and, where set, the profile.
struct trial_picture {
  std::string format = "I420";
  int width = 0;
  int height = 0;
  int rate_numerator = 0;
  int rate_denominator = 1;
  std::string encoded = "video/x-h264";
  std::string profile;
};

// Gives the trial's encoder the capture's settings before it starts, so that the trial
// asks of it what the capture will.
using trial_setup = std::function<void(GstElement* encoder)>;

// Why the encoder of `factory` cannot be used: one picture goes through
// videotestsrc ! capsfilter ! videoconvert ! FACTORY ! capsfilter ! fakesink, made element by element
// (the name never becomes pipeline text). Empty when a frame comes out of the encoder. An
// encoder that gives no frame by `deadline` counts as failed: hardware that hangs on its
// first frame would hang the capture.
std::string encoder_trial_trouble(const char* factory, const trial_picture& picture, const trial_setup& setup,
                                  GstClockTime deadline);

// The trials of one run, each encoder and picture tried once.
class encoder_trials {
 public:
  static constexpr GstClockTime deadline = 10 * GST_SECOND;

  const std::string& trouble(const char* factory, const trial_picture& picture, const trial_setup& setup = {});

 private:
  std::map<std::string, std::string> verdicts_;
};
