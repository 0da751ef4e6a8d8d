// SPDX-License-Identifier: MIT
// Encoder set-up, shared by camtap's capture and the library's encoder check: the preset directory beside the installation, the H.264 caps and
// the encoding profile handed to the capture element or to encodebin.
#pragma once

#include <string>
#include <string_view>

#include <gst/gst.h>
#include <gst/pbutils/encoding-profile.h>

// Ends caps with the "bpp", "depth" and "endianness" fields every caps of the program
// has carried, in that order, and returns them.
inline GstCaps* with_pixel_fields(GstCaps* caps) {
  gst_caps_set_simple(caps, "bpp", G_TYPE_INT, 16, "depth", G_TYPE_INT, 16, "endianness", G_TYPE_INT,
                      G_LITTLE_ENDIAN, nullptr);
  return caps;
}

// The encoder preset the installation keeps in its preset directory.
inline constexpr const char* camtap_preset_name = "Profile Tamrel VKRH264WebCam";

// The preset directory for a resolved executable path: the parent of the executable's
// directory followed by "config/gstpresets". An executable in the root directory
// (no parent to go up to) gets "/config/gstpresets".
std::string preset_dir_of(std::string_view executable);

// Where a distribution package keeps the preset, since /usr/config would be outside
// the file-system hierarchy: the same parent followed by "share/camtap/gstpresets".
std::string packaged_preset_dir_of(std::string_view executable);

// Points GStreamer's preset lookup at preset_dir_of(/proc/self/exe), or at
// packaged_preset_dir_of(/proc/self/exe) when only that one is a directory, through
// gst_preset_set_app_dir looked up at run time in the core library.
void set_preset_dir();

// "video/x-h264" byte-stream caps of that size and rate (transfer full).
GstCaps* make_h264_caps(int width, int height, int rate_numerator, int rate_denominator);

// The H.264 encoding profile for `format`, made through the constructor looked up at
// run time in the base-utilities library; null when the library, the constructor or
// the profile is missing. `prefix` starts each console line ("" or "(H264CaptureBin) ").
// `variable_rate` lets encodebin pass frames on at the camera's own pace (no rate
// converter, no frame of delay); only right where the camera gives the asked rate.
GstEncodingProfile* make_h264_profile(GstCaps* format, const char* prefix, bool variable_rate);

// Makes encodebin take the encoder `factory` for `profile` and no other, through the
// setter looked up at run time as the constructor is.
void set_profile_encoder(GstEncodingProfile* profile, const char* factory);

// Why encodebin's H.264 encoder for `profile` cannot be used: one picture of that size
// and rate goes through an encodebin of its own with the profile, which takes the same
// encoder. Empty when a frame comes out, and where the trial cannot be made or does not
// end in time (the capture's own start then says what is wrong).
std::string h264_encoder_trouble(GstEncodingProfile* profile, int width, int height, int rate_numerator,
                                 int rate_denominator);

// encodebin's "element-added", its user data the capture plan (camtap::capture_plan):
// confirms H.264 when an encoder is added, loads the installation's encoder preset
// into every added element that knows it, and sets the preset's intent on the encoder
// (apply_encoder_intent, with the plan's bitrate and GOP).
void on_encodebin_new_element_added(GstBin* bin, GstElement* element, gpointer data);

namespace camtap {
struct encoder_intent;
}
// The element's row of camtap's intent table; null for one camtap does not know.
const camtap::encoder_intent* intent_of_element(GstElement* element);

// Sets a numeric property of `element` from `value`, converted to the property's type and
// clamped to its range; false when the element has no such property.
bool set_number_property(GstElement* element, const char* property, guint64 value);

// The bitrate (bits per second) set on an encoder through its row of the intent table;
// false where the row has no bitrate or the encoder has no row.
bool set_encoder_bitrate(GstElement* encoder, guint64 bits_per_second);

// camtap's preset on an encoder made for the capture: its row's fixed properties, then the
// bitrate and the GOP. `bitrate` and `gop` 0 keep the preset's: the preset file's where
// the encoder has one, else the preset's numbers. An encoder without a row is left as it
// is made.
void apply_encoder_intent(GstElement* encoder, guint64 bitrate, int gop);
