// SPDX-License-Identifier: MIT
// The source decision on the lists real cameras give (tests/fakecam/cameras.tsv) and on
// small lists that each show one rule. Every expected source is worked out from the
// rules by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camtap/source_choice.h"
#include "camera_lists.h"

namespace {

using camtap::available_elements;
using camtap::camera_offers;
using camtap::capture_path;
using camtap::choose_source;
using camtap::rate_change;
using camtap::size_change;
using camtap::source_ask;
using camtap::source_choice;

using test::camera;
using test::offers_of;

// The base of e() and ea(), which each switch on one more flag. Only size and rate are set, so
// h264, camera_h264 and capture_element keep source_ask's own defaults. The rate defaults to 15
// here and to 30 in e(), so a Theora row at 30 must say so.
source_ask theora(int width, int height, int numerator = 15, int denominator = 1) {
  source_ask ask;
  ask.width = width;
  ask.height = height;
  ask.rate_numerator = numerator;
  ask.rate_denominator = denominator;
  return ask;
}
source_ask e(int width, int height, int numerator = 30, int denominator = 1) {
  source_ask ask = theora(width, height, numerator, denominator);
  ask.h264 = true;
  return ask;
}
// Sets camera_h264 on top of h264, not instead of it, so a camera without H.264 still ends on an
// encodebin path. There is no denominator parameter: e()'s default of 1 applies and only whole
// rates can be asked.
source_ask ea(int width, int height, int numerator = 30) {
  source_ask ask = e(width, height, numerator);
  ask.camera_h264 = true;
  return ask;
}
// Takes source_ask's member defaults as they are, so the rows that use it also pin those defaults:
// a change there shows up as failures in the table.
const source_ask defaults{};  // camtap's: 352x288 at 15, Theora

// Fields: jpeg_decoder, h264_encoder, h264_decoder.
constexpr available_elements all{true, true, true};
// The fields are filled by position and are all true or false, so a reordering in
// available_elements would still compile and give these sets another meaning.
constexpr available_elements no_jpeg_decoder{false, true, true};
constexpr available_elements no_h264_encoder{true, false, true};
constexpr available_elements no_h264_decoder{true, true, false};

// Lets check() compare text, so a failure prints path names and not enum values. With no default
// label the compiler can warn of an enumerator without a case. A new path must be added here, as
// two unlisted values would both read "?" and compare equal.
const char* name_of(capture_path path) {
  switch (path) {
    case capture_path::capture_bin_h264:
      return "capture_bin_h264";
    case capture_path::camera_h264:
      return "camera_h264";
    case capture_path::encodebin_raw_rate:
      return "encodebin_raw_rate";
    case capture_path::encodebin_mjpeg_rate:
      return "encodebin_mjpeg_rate";
    case capture_path::encodebin_negotiated:
      return "encodebin_negotiated";
    case capture_path::theora_raw_rate:
      return "theora_raw_rate";
    case capture_path::theora_mjpeg_rate:
      return "theora_mjpeg_rate";
    case capture_path::theora_negotiated:
      return "theora_negotiated";
  }
  return "?";
}

// "MJPG 1280x720 1/30": the source as the camera lists it; "" for none.
std::string source_text(const source_choice& c) {
  // An empty source is a valid result: the capture element opens the camera itself, or the camera
  // has nothing camtap can take. It must be ruled out before the fields are read below.
  if (!c.source) return "";
  std::string code;
  // A fourcc keeps its first character in the lowest byte, so the shifts 0, 8, 16 and 24 give the
  // letters in reading order: 'M', 'J', 'P', 'G'. Going down from the top byte would give "GPJM".
  for (int shift = 0; shift < 32; shift += 8) code += static_cast<char>((c.source->fourcc >> shift) & 0xff);
  // The fraction is the frame interval in seconds, the inverse of the asked rate: 30 fps reads
  // 1/30, and the NTSC rate 30000/1001 reads 1001/30000.
  return code + " " + std::to_string(c.source->width) + "x" + std::to_string(c.source->height) + " " +
         std::to_string(c.source->frame_interval.numerator) + "/" +
         std::to_string(c.source->frame_interval.denominator);
}

constexpr auto same = size_change::none;
constexpr auto down = size_change::scaled_down;
constexpr auto up = size_change::scaled_up;
constexpr auto kept = rate_change::none;
constexpr auto dropped = rate_change::frames_dropped;
constexpr auto repeated = rate_change::frames_repeated;

// A table row, filled by position, so the field order is the column order. camera is either a name
// from the camera lists or a list written out, such as "YUYV:640x480=1/30"; check() hands both to
// the same helper. source must be in the form source_text() builds.
struct choice_case {
  const char* shows;
  std::string camera;
  source_ask ask;
  available_elements available;
  capture_path path;
  std::string source;
  size_change size;
  rate_change rate;
};

// EXPECT, unlike ASSERT, lets the other comparisons and rows run after a mismatch, so one broken
// rule shows its whole effect. All rows fail at the same lines here, and only `shows` in the
// message tells them apart.
void check(const choice_case& c) {
  const source_choice got = choose_source(camera(c.camera), c.ask, c.available);
  EXPECT_STREQ(name_of(got.path), name_of(c.path)) << c.shows;
  EXPECT_EQ(source_text(got), c.source) << c.shows;
  EXPECT_EQ(got.size, c.size) << c.shows;
  EXPECT_EQ(got.rate, c.rate) << c.shows;
}

using P = capture_path;

// The real cameras at camtap's defaults, at -e 640x480, 1280x720 and 1920x1080 at 30,
// at -e -a where they have H.264, and at sizes they lack.
const choice_case real_camera_cases[] = {
    // YUYV only at 5-10 fps from 1280x720 up; H.264 and MJPEG at 30 everywhere.
    {"c920 defaults: raw 352x288 at 15", "logitech-c920", defaults, all, P::theora_raw_rate, "YUYV 352x288 1/15", same, kept},
    {"c920 -e 640x480: raw", "logitech-c920", e(640, 480), all, P::encodebin_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"c920 -e 1280x720: MJPEG, as raw gives 10 fps only", "logitech-c920", e(1280, 720), all, P::encodebin_mjpeg_rate,
     "MJPG 1280x720 1/30", same, kept},
    {"c920 -e 1920x1080: MJPEG", "logitech-c920", e(1920, 1080), all, P::encodebin_mjpeg_rate, "MJPG 1920x1080 1/30", same,
     kept},
    {"c920 -e -a 1920x1080: the camera's H.264", "logitech-c920", ea(1920, 1080), all, P::camera_h264,
     "H264 1920x1080 1/30", same, kept},
    {"c920 -e -a 1024x576: the camera's H.264 at the smallest size that covers it", "logitech-c920", ea(1024, 576), all,
     P::camera_h264, "H264 1280x720 1/30", down, kept},
    {"c920 -e 800x600, a size it lacks: MJPEG 1280x720 scaled down", "logitech-c920", e(800, 600), all,
     P::encodebin_mjpeg_rate, "MJPG 1280x720 1/30", down, kept},
    {"c920 -e 1280x720 without a JPEG decoder: raw 640x480 at 30 scaled up, not raw 1280x720 at 10",
     "logitech-c920", e(1280, 720), no_jpeg_decoder, P::encodebin_raw_rate, "YUYV 640x480 1/30", up, kept},
    {"c920 -e 1920x1080 at 60: its size at the highest rate, 30", "logitech-c920", e(1920, 1080, 60), all,
     P::encodebin_negotiated, "MJPG 1920x1080 1/30", same, repeated},
    {"c920 -e 1920x1080 without an H.264 encoder: Theora at 352x288, as 1080 is no multiple of 16",
     "logitech-c920", e(1920, 1080), no_h264_encoder, P::theora_raw_rate, "YUYV 352x288 1/30", same, kept},

    // MJPEG at up to 60 fps; YUYV slow at large sizes; no rate of 15 anywhere.
    {"ms2109 defaults: no 352x288 and no 15 fps: 640x480 at 20, raw first", "ms2109-hdmi-dongle", defaults, all,
     P::theora_negotiated, "YUYV 640x480 1/20", down, dropped},
    {"ms2109 -e 640x480: raw", "ms2109-hdmi-dongle", e(640, 480), all, P::encodebin_raw_rate, "YUYV 640x480 1/30", same,
     kept},
    {"ms2109 -e 1280x720: MJPEG", "ms2109-hdmi-dongle", e(1280, 720), all, P::encodebin_mjpeg_rate, "MJPG 1280x720 1/30",
     same, kept},
    {"ms2109 -e 1920x1080: MJPEG", "ms2109-hdmi-dongle", e(1920, 1080), all, P::encodebin_mjpeg_rate,
     "MJPG 1920x1080 1/30", same, kept},
    {"ms2109 -e 1920x1080 at 60: the largest size at 60, scaled up", "ms2109-hdmi-dongle", e(1920, 1080, 60), all,
     P::encodebin_mjpeg_rate, "MJPG 1280x720 1/60", up, kept},

    // YUYV up to 640x480, MJPEG up to 1280x720, all at 30 only.
    {"dell defaults: 640x360 at 30, raw before MJPEG", "dell-integrated-webcam-hd", defaults, all, P::theora_negotiated,
     "YUYV 640x360 1/30", down, dropped},
    {"dell -e 640x480: raw", "dell-integrated-webcam-hd", e(640, 480), all, P::encodebin_raw_rate, "YUYV 640x480 1/30",
     same, kept},
    {"dell -e 1280x720: MJPEG", "dell-integrated-webcam-hd", e(1280, 720), all, P::encodebin_mjpeg_rate,
     "MJPG 1280x720 1/30", same, kept},
    {"dell -e 1920x1080: MJPEG 1280x720 scaled up", "dell-integrated-webcam-hd", e(1920, 1080), all,
     P::encodebin_mjpeg_rate, "MJPG 1280x720 1/30", up, kept},
    {"dell -e -a: no H.264 on the camera, so camtap encodes", "dell-integrated-webcam-hd", ea(640, 480), all,
     P::encodebin_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"dell Theora 1920x1080: the fallback 352x288, which it lacks, from 640x360", "dell-integrated-webcam-hd",
     theora(1920, 1080, 30), all, P::theora_raw_rate, "YUYV 640x360 1/30", down, kept},

    {"MJPEG-only defaults", "usb2-camera-mjpeg-only", defaults, all, P::theora_mjpeg_rate, "MJPG 352x288 1/15", same, kept},
    {"MJPEG-only -e 640x480", "usb2-camera-mjpeg-only", e(640, 480), all, P::encodebin_mjpeg_rate, "MJPG 640x480 1/30",
     same, kept},
    {"MJPEG-only -e 1280x720", "usb2-camera-mjpeg-only", e(1280, 720), all, P::encodebin_mjpeg_rate,
     "MJPG 1280x720 1/30", same, kept},
    {"MJPEG-only -e 1920x1080: scaled up", "usb2-camera-mjpeg-only", e(1920, 1080), all, P::encodebin_mjpeg_rate,
     "MJPG 1280x720 1/30", up, kept},
    {"MJPEG-only without a JPEG decoder: nothing camtap can take", "usb2-camera-mjpeg-only", e(640, 480),
     no_jpeg_decoder, P::encodebin_negotiated, "", same, kept},

    // MJPEG on its first node, H.264 alone on its second.
    {"elp MJPEG node defaults: 1280x720 scaled down", "elp-h264-usb-camera#0", defaults, all, P::theora_mjpeg_rate,
     "MJPG 1280x720 1/15", down, kept},
    {"elp MJPEG node -e 640x480: 1280x720 scaled down", "elp-h264-usb-camera#0", e(640, 480), all,
     P::encodebin_mjpeg_rate, "MJPG 1280x720 1/30", down, kept},
    {"elp MJPEG node -e 1920x1080", "elp-h264-usb-camera#0", e(1920, 1080), all, P::encodebin_mjpeg_rate,
     "MJPG 1920x1080 1/30", same, kept},
    {"elp H.264 node -e -a 1920x1080: the camera's H.264", "elp-h264-usb-camera#1", ea(1920, 1080), all,
     P::camera_h264, "H264 1920x1080 1/30", same, kept},
    {"elp H.264 node -e -a 640x480: the camera's smallest, 1280x720", "elp-h264-usb-camera#1", ea(640, 480), all,
     P::camera_h264, "H264 1280x720 1/30", down, kept},
    {"elp H.264 node -e without -a: decoded and encoded again", "elp-h264-usb-camera#1", e(1280, 720), all,
     P::encodebin_raw_rate, "H264 1280x720 1/30", same, kept},
    {"elp H.264 node defaults: decoded for Theora", "elp-h264-usb-camera#1", defaults, all, P::theora_raw_rate,
     "H264 1280x720 1/15", down, kept},
    {"elp H.264 node -e without -a or an H.264 decoder: nothing camtap can take", "elp-h264-usb-camera#1",
     e(1280, 720), no_h264_decoder, P::encodebin_negotiated, "", same, kept},

    // Stepwise sizes 32x32 to 2592x1944 and intervals 1/90-1/1 on every format.
    {"pi defaults: 15 lies inside 1/90-1/1", "raspberry-pi-camera-bcm2835", defaults, all, P::theora_raw_rate,
     "YU12 352x288 1/15", same, kept},
    {"pi -e 640x480", "raspberry-pi-camera-bcm2835", e(640, 480), all, P::encodebin_raw_rate, "YU12 640x480 1/30", same,
     kept},
    {"pi -e 1280x720", "raspberry-pi-camera-bcm2835", e(1280, 720), all, P::encodebin_raw_rate, "YU12 1280x720 1/30",
     same, kept},
    {"pi -e 1920x1080", "raspberry-pi-camera-bcm2835", e(1920, 1080), all, P::encodebin_raw_rate,
     "YU12 1920x1080 1/30", same, kept},
    {"pi -e -a 1920x1080: the camera's H.264", "raspberry-pi-camera-bcm2835", ea(1920, 1080), all, P::camera_h264,
     "H264 1920x1080 1/30", same, kept},
    {"pi -e 1001x601, off the grid: the grid point that covers it", "raspberry-pi-camera-bcm2835", e(1001, 601), all,
     P::encodebin_raw_rate, "YU12 1002x602 1/30", down, kept},
    {"pi -e 3840x2160, beyond the range: its largest, scaled up", "raspberry-pi-camera-bcm2835", e(3840, 2160), all,
     P::encodebin_raw_rate, "YU12 2592x1944 1/30", up, kept},
    {"pi -e 640x480 at 120, above the range: its highest rate, 90", "raspberry-pi-camera-bcm2835", e(640, 480, 120),
     all, P::encodebin_negotiated, "YU12 640x480 1/90", same, repeated},

    // An IR node: GREY 640x360 at 15 and 30.
    {"IR defaults: GREY 640x360 scaled down", "hp-ir-camera", defaults, all, P::theora_raw_rate, "GREY 640x360 1/15",
     down, kept},
    {"IR -e 640x480: GREY 640x360 scaled up", "hp-ir-camera", e(640, 480), all, P::encodebin_raw_rate,
     "GREY 640x360 1/30", up, kept},
    {"IR -e 1920x1080: GREY 640x360 scaled up", "hp-ir-camera", e(1920, 1080), all, P::encodebin_raw_rate,
     "GREY 640x360 1/30", up, kept},

    // NV12 listed twice, then YU12; 3840x2160 at 30 only.
    {"cam link defaults: 4K at 30, the first format", "elgato-cam-link-4k", defaults, all, P::theora_negotiated,
     "NV12 3840x2160 1/30", down, dropped},
    {"cam link -e 1920x1080: 4K scaled down", "elgato-cam-link-4k", e(1920, 1080), all, P::encodebin_raw_rate,
     "NV12 3840x2160 1/30", down, kept},
    {"cam link -e 3840x2160", "elgato-cam-link-4k", e(3840, 2160), all, P::encodebin_raw_rate, "NV12 3840x2160 1/30",
     same, kept},
};

// The rows tie the path to the rate: one ending in _raw_rate or _mjpeg_rate expects the asked rate
// met exactly, a _negotiated one expects another rate or no source. Meeting the rate comes before
// matching the size: without a JPEG decoder, an ask for 1280x720 at 30 takes raw 640x480 at 30,
// scaled up, over raw 1280x720 at 10. Only when no size has the rate does the size come first:
// 1920x1080 at 60 on a camera that stops at 30 keeps 1920x1080 and repeats frames.
TEST(SourceChoice, RealCameras) {
  for (const choice_case& c : real_camera_cases) check(c);
}

// One rule each, on lists written for it.
const choice_case rule_cases[] = {
    {"raw before MJPEG at the asked size, whatever the driver's order", "MJPG:640x480=1/30;YUYV:640x480=1/30",
     e(640, 480), all, P::encodebin_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"JPEG is MJPEG under another code", "JPEG:640x480=1/30", e(640, 480), all, P::encodebin_mjpeg_rate,
     "JPEG 640x480 1/30", same, kept},
    {"slow raw at the size, MJPEG at the rate: MJPEG scaled down", "YUYV:1280x720=1/10;MJPG:1280x720=1/30",
     e(1024, 576), all, P::encodebin_mjpeg_rate, "MJPG 1280x720 1/30", down, kept},
    {"the smallest size that covers, by area", "YUYV:1920x1080=1/30;YUYV:800x600=1/30;YUYV:1280x720=1/30",
     e(800, 500), all, P::encodebin_raw_rate, "YUYV 800x600 1/30", down, kept},
    {"a size short on one side does not cover", "YUYV:1280x480=1/30;YUYV:1280x720=1/30", e(1024, 576), all,
     P::encodebin_raw_rate, "YUYV 1280x720 1/30", down, kept},
    {"a continuous range holds every rate inside it", "YUYV:640x480=1/90-1/1", e(640, 480, 15), all,
     P::encodebin_raw_rate, "YUYV 640x480 1/15", same, kept},
    {"a stepwise range holds the rates on its grid", "YUYV:640x480=1/30-1/1:1/30", e(640, 480, 15), all,
     P::encodebin_raw_rate, "YUYV 640x480 1/15", same, kept},
    {"off a stepwise grid: the grid's next rate above", "YUYV:640x480=1/30-1/1:1/30", e(640, 480, 12), all,
     P::encodebin_negotiated, "YUYV 640x480 1/15", same, dropped},
    {"no size at the rate: the lowest rate above before the highest below", "YUYV:640x480=1/10,1/60", e(640, 480),
     all, P::encodebin_negotiated, "YUYV 640x480 1/60", same, dropped},
    {"no rate above: the highest below", "YUYV:640x480=1/5,1/10", e(640, 480), all, P::encodebin_negotiated,
     "YUYV 640x480 1/10", same, repeated},
    {"no size at the rate: the size first, then its rate", "YUYV:640x480=1/10;MJPG:1280x720=1/25", e(640, 480), all,
     P::encodebin_negotiated, "YUYV 640x480 1/10", same, repeated},
    {"at the chosen size and rate, raw before MJPEG", "MJPG:640x480=1/60;YUYV:640x480=1/60", e(640, 480, 50), all,
     P::encodebin_negotiated, "YUYV 640x480 1/60", same, dropped},
    {"NTSC rate matches its own interval", "YUYV:640x480=1001/30000,1/15", e(640, 480, 30000, 1001), all,
     P::encodebin_raw_rate, "YUYV 640x480 1001/30000", same, kept},
    {"NTSC rate against 1/30 only: 30 with frames dropped", "YUYV:640x480=1/30,1/15", e(640, 480, 30000, 1001), all,
     P::encodebin_negotiated, "YUYV 640x480 1/30", same, dropped},
    {"30 against the NTSC interval only: 29.97 with frames repeated", "YUYV:640x480=1001/30000", e(640, 480), all,
     P::encodebin_negotiated, "YUYV 640x480 1001/30000", same, repeated},
    {"H.264 decoded only on a node with neither raw nor MJPEG", "H264:640x480=1/30;YUYV:320x240=1/30", e(640, 480),
     all, P::encodebin_raw_rate, "YUYV 320x240 1/30", up, kept},
    {"-e -a: the camera's H.264 over raw at the very size", "YUYV:640x480=1/30;H264:1280x720=1/30", ea(640, 480), all,
     P::camera_h264, "H264 1280x720 1/30", down, kept},
    {"-e -a: the camera's H.264 even without an encoder", "YUYV:640x480=1/30;H264:640x480=1/30", ea(640, 480),
     no_h264_encoder, P::camera_h264, "H264 640x480 1/30", same, kept},
    {"-e without -a never takes the camera's H.264", "YUYV:640x480=1/30;H264:640x480=1/30", e(640, 480), all,
     P::encodebin_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"-e -p: the capture element opens the camera itself", "YUYV:640x480=1/30", [] {
       // A lambda called on the spot sets the flag that e() has no parameter for, so the ask can
       // stay inside its row. With h264 and capture_element both on, no source is chosen, and the
       // expected size and rate stay at their "no change" values.
       source_ask ask = e(640, 480);
       ask.capture_element = true;
       return ask;
     }(),
     all, P::capture_bin_h264, "", same, kept},
    {"-p without -e: Theora from the camera", "YUYV:640x480=1/30", [] {
       // The same flag with h264 off: the expected path and source are those of a plain Theora
       // ask, so capture_element alone must not alter the choice.
       source_ask ask = theora(640, 480, 30);
       ask.capture_element = true;
       return ask;
     }(),
     all, P::theora_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"Theora keeps a size in multiples of 16", "YUYV:640x480=1/30;YUYV:352x288=1/30", theora(640, 480, 30), all,
     P::theora_raw_rate, "YUYV 640x480 1/30", same, kept},
    {"encodebin keeps a size that is no multiple of 16", "YUYV:640x480=1/30;YUYV:352x288=1/30", e(630, 470), all,
     P::encodebin_raw_rate, "YUYV 640x480 1/30", down, kept},
};

// Worked numbers for the less plain rows. The grid 1/30-1/1:1/30 holds the intervals 1/30, 2/30,
// 3/30 and so on; 12 fps is 2.5 steps, so the next rate above is 2/30, or 15 fps, with frames
// dropped. By area, 800x600 is 480,000 pixels against 921,600 and 2,073,600, so it wins for an ask
// of 800x500. 30000/1001 lies just below 30, so a camera at 1/30 drops frames for it, and the
// reverse pairing repeats them.
TEST(SourceChoice, Rules) {
  for (const choice_case& c : rule_cases) check(c);
}

// The Theora roads' fallback size is chosen like any other, and the picture is that
// size; the camera's road gives the camera's size.
TEST(SourceChoice, PictureSize) {
  // Neither 1000 nor 600 divides by 16 (62.5 and 37.5), so the picture falls back to 352x288,
  // which is 22 by 18 blocks of 16. The ask is at 30, a rate this camera has, which keeps the rate
  // out of the test.
  const source_choice fallback = choose_source(camera("dell-integrated-webcam-hd"), theora(1000, 600, 30), all);
  EXPECT_TRUE(fallback.size_fallback);
  EXPECT_EQ(fallback.width, 352);
  EXPECT_EQ(fallback.height, 288);

  // The same camera and size with h264 on. The encodebin paths have no multiple-of-16 rule, so the
  // asked size stands and the flag stays off.
  const source_choice odd = choose_source(camera("dell-integrated-webcam-hd"), e(1000, 600), all);
  EXPECT_FALSE(odd.size_fallback);
  EXPECT_EQ(odd.width, 1000);
  EXPECT_EQ(odd.height, 600);

  // With camera_h264 the picture is what the camera encodes, 1280x720, and not the asked 1024x576.
  // The table row for this same ask expects `down`: on this path the word records that the sizes
  // differ, not that the picture gets scaled.
  const source_choice own = choose_source(camera("logitech-c920"), ea(1024, 576), all);
  EXPECT_EQ(own.width, 1280);
  EXPECT_EQ(own.height, 720);
}

// A range of sizes whose driver gives fewer rates at larger sizes: a grid point it was
// not asked at takes the list of the smallest asked size that covers it.
TEST(SourceChoice, RangeIntervalsAsAskedAtEachSize) {
  // These are intervals, not rates, and a range runs from the shortest to the longest: one_90 to
  // one_1 allows 1 to 90 fps, one_15 to one_1 at most 15.
  const camtap::fraction one_15{1, 15}, one_90{1, 90}, one_1{1, 1};
  // A grid from 32x32 to 2592x1944 in steps of 2. Each size asked for below lies on it, 1920 being
  // 32 + 944 * 2 and 1080 being 32 + 524 * 2, so the size is met exactly and only the rate can
  // differ.
  camtap::size_offer range;
  range.type = camtap::offer_type::stepwise;
  range.width = range.height = 32;
  range.max_width = 2592;
  range.max_height = 1944;
  range.step_width = range.step_height = 2;
  // Each entry is a size and the intervals given at that size. The grid has far more points than
  // are listed here, so choose_source() has to work out which list holds for the others.
  range.range_intervals = {
      {32, 32, {{camtap::offer_type::continuous, one_90, one_1, {}}}},
      {640, 480, {{camtap::offer_type::continuous, one_90, one_1, {}}}},
      {2592, 1944, {{camtap::offer_type::continuous, one_15, one_1, {}}}},
  };
  const camera_offers offers{{{v4l2_fourcc('Y', 'U', '1', '2'), {range}}}};

  struct row {
    const char* shows;
    source_ask ask;
    std::string source;
    rate_change rate;
  } rows[] = {
      {"at a size it was asked at", e(640, 480), "YU12 640x480 1/30", kept},
      {"between: the larger size's list", e(1920, 1080), "YU12 1920x1080 1/15", repeated},
      {"below every asked size but the smallest: the next that covers", e(320, 240), "YU12 320x240 1/30", kept},
  };
  // 1920x1080 fits inside 2592x1944 only, whose list stops at 15 fps, so an ask for 30 gives 1/15
  // with frames repeated. For 320x240 the 32x32 entry is too small, and the smallest that covers
  // it is 640x480, whose range contains 30. Going by the next smaller entry instead would promise
  // 30 fps at 1920x1080.
  for (const row& r : rows) {
    const source_choice got = choose_source(offers, r.ask, all);
    EXPECT_EQ(source_text(got), r.source) << r.shows;
    EXPECT_EQ(got.rate, r.rate) << r.shows;
  }
}

// The kind settles how a format ranks and what it needs: raw first, then MJPEG through a JPEG
// decoder, then H.264. `raw` covers the uncompressed formats camtap takes, 8-bit GREY among them;
// Y16 is uncompressed too but counts as `other`.
TEST(SourceChoice, FormatKinds) {
  struct row {
    std::uint32_t fourcc;
    camtap::format_kind kind;
  } rows[] = {
      {v4l2_fourcc('Y', 'U', 'Y', 'V'), camtap::format_kind::raw},
      {v4l2_fourcc('G', 'R', 'E', 'Y'), camtap::format_kind::raw},
      {v4l2_fourcc('R', 'G', 'B', 'P'), camtap::format_kind::raw},
      {v4l2_fourcc('N', 'V', '2', '1'), camtap::format_kind::raw},
      {v4l2_fourcc('M', 'J', 'P', 'G'), camtap::format_kind::mjpeg},
      {v4l2_fourcc('J', 'P', 'E', 'G'), camtap::format_kind::mjpeg},
      {v4l2_fourcc('H', '2', '6', '4'), camtap::format_kind::h264},
      {v4l2_fourcc('Y', '1', '6', ' '), camtap::format_kind::other},
  };
  for (const row& r : rows) EXPECT_EQ(camtap::kind_of_format(r.fourcc), r.kind) << r.fourcc;
  // A format camtap cannot take is never chosen.
  const camera_offers y16{{{v4l2_fourcc('Y', '1', '6', ' '), camera("YUYV:640x480=1/30").formats[0].sizes}}};
  // The sizes are borrowed from a YUYV list that meets this ask exactly, so an empty source can
  // only be due to the format's kind.
  EXPECT_FALSE(choose_source(y16, e(640, 480), all).source);
}

// What a caller prints: the change in words, and the options that avoid it.
TEST(SourceChoice, ChangeText) {
  // options and text are compared apart, as either can be empty without the other: a source that
  // meets the ask has options but no text, and a camera with nothing to take has text but no
  // options.
  struct row {
    const char* shows;
    std::string camera;
    source_ask ask;
    available_elements available;
    std::string options, text;
  } rows[] = {
      {"nothing to say", "YUYV:640x480=1/30", e(640, 480), all, "-w 640 -h 480 -N 30", ""},
      {"scaled up", "dell-integrated-webcam-hd", e(1920, 1080), all, "-w 1280 -h 720 -N 30",
       "the camera gives MJPG 1280x720 at 30 fps, scaled up to 1920x1080; -w 1280 -h 720 -N 30 takes the camera's "
       "pictures as they are"},
      {"a rate with a denominator, repeated", "YUYV:640x480=2/15", e(640, 480), all, "-w 640 -h 480 -N 15 -D 2",
       "the camera runs at 15/2 fps: frames are repeated to make 30; -w 640 -h 480 -N 15 -D 2 takes the camera's "
       "pictures as they are"},
      {"Theora runs at the camera's rate", "YUYV:352x288=1/10", defaults, all, "-w 352 -h 288 -N 10",
       "the camera runs at 10 fps: the video runs at that rate, not 15; -w 352 -h 288 -N 10 takes the camera's "
       "pictures as they are"},
      {"the Theora fallback", "YUYV:352x288=1/15", theora(1000, 600), all, "-w 352 -h 288 -N 15",
       "camtap's Theora roads take sizes in multiples of 16 only: the video is 352x288, not 1000x600"},
      {"the camera's H.264 at its own size", "H264:1280x720=1/30", ea(1920, 1080), all, "-w 1280 -h 720 -N 30",
       "the camera's H.264 is 1280x720, not 1920x1080; -w 1280 -h 720 -N 30 takes the camera's pictures as they "
       "are"},
      {"nothing to take", "H264:1280x720=1/30", e(1280, 720), no_h264_decoder, "",
       "the camera offers no format camtap can take: the format is left to negotiation"},
  };
  for (const row& r : rows) {
    const source_choice got = choose_source(camera(r.camera), r.ask, r.available);
    // The options describe the chosen source, not the ask, with the interval turned round into a
    // rate: 2/15 becomes -N 15 -D 2, and -D is left out where the rate is whole. Without a source
    // the string is empty.
    EXPECT_EQ(camtap::options_for_source(got), r.options) << r.shows;
    // The ask is needed because the sentence also names what was wanted. The wording follows the
    // path: encodebin repeats frames to make 30, while a Theora video takes on the camera's 10
    // fps. The text for the Theora fallback names no options.
    EXPECT_EQ(camtap::change_text(got, r.ask), r.text) << r.shows;
  }
}

}  // namespace
