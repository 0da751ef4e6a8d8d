// SPDX-License-Identifier: MIT
#include "camtap/encoders.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstring>

namespace camtap {

namespace {

struct codec_row {
  codec id;
  const char* name;
  const char* shown;
  const char* media_type;
};
constexpr codec_row codec_rows[] = {
    {codec::h264, "h264", "H.264", "video/x-h264"}, {codec::vp8, "vp8", "VP8", "video/x-vp8"},
    {codec::vp9, "vp9", "VP9", "video/x-vp9"},      {codec::av1, "av1", "AV1", "video/x-av1"},
    {codec::theora, "theora", "Theora", "video/x-theora"},
};

const codec_row& row_of(codec c) {
  for (const codec_row& row : codec_rows)
    if (row.id == c) return row;
  return codec_rows[0];
}

// Best first within a codec. Hardware encoders go before the software ones of their
// codec.
constexpr encoder_candidate candidates[] = {
    // The camera's SoC first (a Raspberry Pi's bcm2835-codec), then VA-API in its
    // maintained element (vah264lpenc where the driver offers only the low-power
    // entry point, as Intel's free driver does on newer chips) and its older one, then
    // NVENC.
    {codec::h264, "v4l2h264enc", true}, {codec::h264, "vah264enc", true},
    {codec::h264, "vah264lpenc", true}, {codec::h264, "vaapih264enc", true},
    {codec::h264, "nvh264enc", true},
    {codec::h264, "x264enc"},  {codec::h264, "openh264enc"}, {codec::vp8, "vp8enc"},
    {codec::vp9, "vp9enc"},    {codec::av1, "av1enc"},       {codec::av1, "svtav1enc"},
    {codec::av1, "rav1enc"},   {codec::theora, "theoraenc"},
};

// Each row says the preset's intent in the encoder's own words (gst-inspect-1.0 FACTORY
// lists them). Real time everywhere: no frame is held back for a later one.
constexpr encoder_intent intents[] = {
    // The preset file (config/gstpresets) holds the rest, loaded as encodebin adds it.
    {"x264enc", nullptr, "bitrate", 1000, 0, "key-int-max"},
    // theoraenc multiplies its kbit/s by 1000 into an int: a larger value wraps and is
    // refused.
    {"theoraenc", nullptr, "bitrate", 1000, G_MAXINT / 1000, "keyframe-force"},
    {"x265enc", nullptr, "bitrate", 1000, 0, "key-int-max"},
    // openh264 makes no B-frames; a scene change would put an IDR between the GOP's.
    {"openh264enc",
     "rate-control=bitrate complexity=low usage-type=camera scene-change-detection=false enable-frame-skip=false",
     "bitrate", 1, 0, "gop-size"},
    {"vp8enc", "deadline=1 end-usage=cbr cpu-used=8 lag-in-frames=0 error-resilient=default threads=2",
     "target-bitrate", 1, 0, "keyframe-max-dist"},
    {"vp9enc", "deadline=1 end-usage=cbr cpu-used=8 lag-in-frames=0 error-resilient=default threads=2 row-mt=true",
     "target-bitrate", 1, 0, "keyframe-max-dist"},
    // av1enc's max-quantizer of 0 trips libaom's CBR rate control (an assertion); it
    // takes no keyframe request (GStreamer 1.22).
    {"av1enc", "usage-profile=realtime end-usage=cbr cpu-used=10 lag-in-frames=0 threads=2 max-quantizer=63 overshoot-pct=0 undershoot-pct=50 buf-sz=500 buf-initial-sz=300 buf-optimal-sz=400",
     "target-bitrate", 1000, 0, "keyframe-max-dist", false},
    // From the elements' documentation.
    {"svtav1enc", "preset=12", "target-bitrate", 1000, 0, "intra-period-length"},
    {"rav1enc", "low-latency=true speed-preset=10 error-resilient=true", "bitrate", 1, G_MAXINT,
     "max-key-frame-interval"},
    // The hardware: from the elements' documentation (GStreamer 1.22, gstreamer-vaapi
    // 1.22). The stream's headers come again with every IDR picture wherever the encoder
    // lets them be asked, so that a keyframe on request decodes by itself.
    // V4L2 controls: video_bitrate_mode 1 is CBR; the bitrate is in bit/s, an int.
    {"v4l2h264enc", "extra-controls=controls,video_bitrate_mode=1,repeat_sequence_header=1", "video_bitrate", 1,
     G_MAXINT, "h264_i_frame_period", true, "extra-controls"},
    {"vah264enc", "rate-control=cbr b-frames=0 ref-frames=1", "bitrate", 1000, 0, "key-int-max"},
    {"vah264lpenc", "rate-control=cbr b-frames=0 ref-frames=1", "bitrate", 1000, 0, "key-int-max"},
    {"vaapih264enc", "rate-control=cbr max-bframes=0 refs=1", "bitrate", 1000, 0, "keyframe-period"},
    // The low-latency preset and zerolatency: no reordering, no look-ahead.
    {"nvh264enc", "preset=low-latency-hq rc-mode=cbr bframes=0 rc-lookahead=0 zerolatency=true", "bitrate", 1000, 0,
     "gop-size"},
};

// Whether the factory's stream can be of the media type, by its source templates.
bool makes(GstElementFactory* factory, const char* media_type) {
  for (const GList* t = gst_element_factory_get_static_pad_templates(factory); t != nullptr; t = t->next) {
    const auto* templ = static_cast<const GstStaticPadTemplate*>(t->data);
    if (templ->direction != GST_PAD_SRC) continue;
    GstCaps* caps = gst_static_caps_get(const_cast<GstStaticCaps*>(&templ->static_caps));
    bool found = false;
    for (guint i = 0; i < gst_caps_get_size(caps) && !found; ++i)
      found = gst_structure_has_name(gst_caps_get_structure(caps, i), media_type);
    gst_caps_unref(caps);
    if (found) return true;
  }
  return false;
}

bool is_hardware(const std::string& factory) {
  for (const encoder_candidate& candidate : candidates)
    if (factory == candidate.factory) return candidate.hardware;
  return false;
}

}  // namespace

const char* codec_name(codec c) { return row_of(c).name; }

std::optional<codec> codec_named(std::string_view name) {
  for (const codec_row& row : codec_rows)
    if (name == row.name) return row.id;
  return std::nullopt;
}

const char* codec_shown(codec c) { return row_of(c).shown; }

const char* media_type_of(codec c) { return row_of(c).media_type; }

std::span<const encoder_candidate> encoder_candidates() { return candidates; }

std::span<const encoder_intent> encoder_intents() { return intents; }

const encoder_intent* intent_of(std::string_view factory) {
  for (const encoder_intent& row : intents)
    if (factory == row.factory) return &row;
  return nullptr;
}

std::uint64_t bitrate_in_unit(const encoder_intent& intent, std::uint64_t bits_per_second) {
  const std::uint64_t unit = std::max<std::uint32_t>(intent.bits_per_unit, 1);
  std::uint64_t value = std::max<std::uint64_t>(1, (bits_per_second + unit / 2) / unit);
  if (intent.bitrate_most != 0) value = std::min(value, intent.bitrate_most);
  return value;
}

std::vector<std::string> encoders_present(codec c) {
  std::vector<std::string> present;
  for (const encoder_candidate& candidate : candidates) {
    if (candidate.encodes != c) continue;
    GstElementFactory* factory = gst_element_factory_find(candidate.factory);
    if (factory == nullptr) continue;
    present.emplace_back(candidate.factory);
    gst_object_unref(factory);
  }
  return present;
}

std::string encoder_for(codec c, const char* asked, std::string* problem, const hardware_check& check,
                        std::vector<skipped_encoder>* skipped) {
  const std::vector<std::string> present = encoders_present(c);
  if (asked == nullptr || std::strcmp(asked, "auto") == 0) {
    bool passed_over = false;
    for (const std::string& name : present) {
      if (!is_hardware(name)) return name;
      std::string reason = check ? check(name.c_str()) : "it is not tried";
      if (reason.empty()) return name;
      passed_over = true;
      if (skipped != nullptr) skipped->push_back({name, std::move(reason)});
    }
    *problem = std::string("no encoder for ") + codec_name(c) + (passed_over ? " works here" : " is installed");
    return {};
  }
  GstElementFactory* factory = gst_element_factory_find(asked);
  const bool fits = factory != nullptr &&
                    gst_element_factory_list_is_type(factory, GST_ELEMENT_FACTORY_TYPE_ENCODER) &&
                    makes(factory, media_type_of(c));
  if (factory != nullptr) gst_object_unref(factory);
  if (fits) return asked;
  std::string there;
  for (const std::string& name : present) there += (there.empty() ? "" : ", ") + name;
  *problem = std::string("--encoder ") + asked + (factory == nullptr ? " is not installed" : " does not encode ") +
             (factory == nullptr ? "" : codec_name(c)) + "; the " + codec_name(c) +
             " encoders here: " + (there.empty() ? "none" : there);
  return {};
}

}  // namespace camtap
