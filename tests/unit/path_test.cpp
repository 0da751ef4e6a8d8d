// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "capture/controls.h"
#include "lib/encoder.h"
#include "capture/plan.h"
#include "camtap/encoders.h"

namespace {

// Checks the choices made from plain values before anything is encoded: which capture path a plan
// leads to, where the presets lie, and how a bitrate is put in an encoder's unit. path_of takes a
// plan plus whether a JPEG decoder is there, and the rows pin the order of precedence. The later
// tests hold the encoder tables together, so that each codec leads to candidates and each
// candidate to its settings row.
struct path_case {
  const char* shows;
  capture_plan plan;
  bool have_dec_jpeg;
  capture_path expected;
};

// Plan fields in order: useH264, capture_bin_mode, camera_h264, camera_mjpeg,
// raw_rate_ok, mjpeg_rate_ok.
const path_case path_cases[] = {
    {"capture bin wins over everything", {1, 1, 1, 1, 1, 1}, true, capture_path::capture_bin_h264},
    {"camera H.264 wins over encodebin", {1, 0, 1, 1, 1, 1}, true, capture_path::camera_h264},
    {"encodebin from raw when raw gives the rate", {1, 0, 0, 1, 1, 1}, true,
     capture_path::encodebin_raw_rate},
    {"encodebin from MJPEG when only MJPEG gives the rate", {1, 0, 0, 1, 0, 1}, true,
     capture_path::encodebin_mjpeg_rate},
    {"encodebin MJPEG row needs the JPEG decoder", {1, 0, 0, 1, 0, 1}, false,
     capture_path::encodebin_negotiated},
    {"encodebin MJPEG row needs MJPEG to give the rate", {1, 0, 0, 1, 0, 0}, true,
     capture_path::encodebin_negotiated},
    {"encodebin MJPEG row needs the camera to offer MJPEG", {1, 0, 0, 0, 0, 1}, true,
     capture_path::encodebin_negotiated},
    {"Theora from raw when raw gives the rate", {0, 0, 0, 0, 1, 0}, false,
     capture_path::theora_raw_rate},
    {"Theora from MJPEG when only MJPEG gives the rate", {0, 0, 0, 1, 0, 1}, true,
     capture_path::theora_mjpeg_rate},
    {"Theora MJPEG row needs the JPEG decoder", {0, 0, 0, 1, 0, 1}, false,
     capture_path::theora_negotiated},
    {"Theora negotiated when nothing gives the rate", {0, 0, 0, 0, 0, 0}, true,
     capture_path::theora_negotiated},
    {"camera H.264 without useH264 falls to the Theora rows", {0, 0, 1, 0, 1, 0}, true,
     capture_path::theora_raw_rate},
    {"camera H.264 without useH264, MJPEG with rate", {0, 0, 1, 1, 0, 1}, true,
     capture_path::theora_mjpeg_rate},
    {"capture bin without useH264 falls to the Theora rows", {0, 1, 0, 0, 0, 0}, true,
     capture_path::theora_negotiated},
};

// Holds no state; it only lets each table row run as a separate test.
class path_table : public ::testing::TestWithParam<path_case> {};

// Both H.264 sources count only with useH264 set. After them a raw format that gives the rate
// comes before MJPEG, and MJPEG needs three things at once: the camera offers it, it gives the
// rate, and the decoder is present. Lacking one of these, the plan falls to the negotiated path of
// its codec.
TEST_P(path_table, first_matching_row_is_taken) {
  const path_case& c = GetParam();
  EXPECT_EQ(path_of(c.plan, c.have_dec_jpeg), c.expected) << c.shows;
}

INSTANTIATE_TEST_SUITE_P(rows, path_table, ::testing::ValuesIn(path_cases));

// Two steps up from the executable, then down into config: /a/b/bin/prog loses prog and bin,
// leaving /a/b.
TEST(preset_dir, is_beside_the_executables_directory) {
  struct {
    const char* executable;
    const char* expected;
  } const cases[] = {
      {"/a/b/bin/prog", "/a/b/config/gstpresets"},
      {"/bin/prog", "/config/gstpresets"},
      {"/prog", "/config/gstpresets"},  // nothing to go up from: the root stands in
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preset_dir_of(c.executable), c.expected) << c.executable;
  }
}

// The same two steps up lead to share here, and again stop at the root.
TEST(preset_dir, packaged_one_is_under_share_beside_bin) {
  EXPECT_EQ(packaged_preset_dir_of("/usr/bin/camtap"), "/usr/share/camtap/gstpresets");
  EXPECT_EQ(packaged_preset_dir_of("/camtap"), "/share/camtap/gstpresets");
}

}  // namespace

// The encoders take whole kbit/s: rounded, at least 1, and never wrapped for the largest
// values a command can carry.
TEST(Kilobits, RoundedAtLeastOneNeverWrapped) {
  // Adding 500 before dividing by 1000 rounds to the nearest, but in 32 bits 4,294,966,795 is the
  // last value where that sum fits; one more would wrap to 0. The last rows stand on both sides of
  // that edge. 0 and 499 round to 0 and are raised to 1.
  const struct {
    std::uint32_t bits;
    guint kilobits;
  } cases[] = {{0, 1}, {499, 1}, {1499, 1}, {1500, 2}, {250'000, 250},
               {4'294'966'795u, 4'294'967}, {4'294'966'796u, 4'294'967}, {4'294'967'295u, 4'294'967}};
  for (const auto& k : cases) EXPECT_EQ(kilobits_of(k.bits), k.kilobits) << k.bits;
}

// Every codec has an encoder to try, and every candidate a row saying the preset on it.
TEST(EncoderTables, EveryCodecHasCandidatesAndEveryCandidateARow) {
  // The codecs are listed by hand, so a new one is covered only once it is added here.
  for (camtap::codec c : {camtap::codec::h264, camtap::codec::vp8, camtap::codec::vp9, camtap::codec::av1,
                          camtap::codec::theora}) {
    EXPECT_EQ(camtap::codec_named(camtap::codec_name(c)), c);
    bool any = false;
    for (const camtap::encoder_candidate& candidate : camtap::encoder_candidates()) {
      if (candidate.encodes != c) continue;
      any = true;
      EXPECT_NE(camtap::intent_of(candidate.factory), nullptr) << candidate.factory;
    }
    // Without this a codec with no candidates would pass, since the loop would check nothing.
    EXPECT_TRUE(any) << camtap::codec_name(c);
  }
  EXPECT_FALSE(camtap::codec_named("h265"));
}

TEST(EncoderTables, BitrateInTheEncodersUnit) {
  // 1000 is the number of bits in one unit, and the 0 after it means no upper limit; the next row
  // has a limit of 2000, counted in units.
  const camtap::encoder_intent kilobits{"k", nullptr, "bitrate", 1000, 0, nullptr};
  const camtap::encoder_intent capped{"c", nullptr, "bitrate", 1000, 2000, nullptr};
  const camtap::encoder_intent bits{"b", nullptr, "bitrate", 1, 0, nullptr};
  const struct {
    const camtap::encoder_intent& row;
    std::uint64_t bits_per_second;
    std::uint64_t value;
  } cases[] = {{kilobits, 0, 1},       {kilobits, 1499, 1},      {kilobits, 1500, 2},
               {capped, 5'000'000, 2000}, {bits, 500'000, 500'000}, {bits, 0, 1}};
  // 5,000,000 bits make 5000 units, cut to the limit of 2000. A bitrate of 0 becomes 1 in either
  // unit.
  for (const auto& c : cases) EXPECT_EQ(camtap::bitrate_in_unit(c.row, c.bits_per_second), c.value);
}
