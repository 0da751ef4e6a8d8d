// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/frame_facts.h"
#include "camtap/protocol.h"

namespace {

using camtap::frame_info;

// Checks how frames lost on the way are counted by cause and sent along with each frame. A
// loss_ledger turns a run of sequence numbers into running totals, held in frame_facts that can
// ride on a GstBuffer. frame_info_of subtracts the totals of the buffer before and puts what is
// left of the gap down to the encoder. encode_frame_info then writes that as 48 bytes, which
// decode_frame_info reads back.
TEST(FrameInfo, PayloadIsVersionedLittleEndianAtFixedOffsets) {
  frame_info info;
  info.keyframe = true;
  // Every byte differs, so a swapped order or a shifted offset shows.
  info.sequence = 0x0102030405060708ull;
  info.capture_us = 0x1112131415161718ull;
  info.wallclock_us = -2;
  info.lost_camera = 0x21222324;
  info.lost_corrupt = 5;
  info.lost_flow = 6;
  info.lost_encoder = 7;
  const auto bytes = camtap::encode_frame_info(info);
  // Fatal on a mismatch, because the checks below index as far as byte 44.
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes[0], 1);          // version
  EXPECT_EQ(bytes[1], 1);          // keyframe flag
  EXPECT_EQ(bytes[8], 0x08);       // sequence, least significant byte first
  EXPECT_EQ(bytes[15], 0x01);
  EXPECT_EQ(bytes[16], 0x18);      // monotonic capture time
  EXPECT_EQ(bytes[24], 0xFE);      // wall clock, two's complement
  EXPECT_EQ(bytes[31], 0xFF);
  EXPECT_EQ(bytes[32], 0x24);      // lost: camera, corrupt, flow, encoder
  EXPECT_EQ(bytes[36], 5);
  EXPECT_EQ(bytes[40], 6);
  EXPECT_EQ(bytes[44], 7);

  const auto back = camtap::decode_frame_info(bytes.data(), bytes.size());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->keyframe);
  EXPECT_FALSE(back->header);
  EXPECT_EQ(back->sequence, info.sequence);
  EXPECT_EQ(back->capture_us, info.capture_us);
  EXPECT_EQ(back->wallclock_us, -2);
  EXPECT_EQ(back->lost_camera, info.lost_camera);
  EXPECT_EQ(back->lost_corrupt, 5u);
  EXPECT_EQ(back->lost_flow, 6u);
  EXPECT_EQ(back->lost_encoder, 7u);
}

TEST(FrameInfo, DecodeTakesLaterVersionsAndRefusesWhatIsNoPayload) {
  // Sixteen bytes longer than the payload encoded above: a later version may append fields, and
  // the known ones are still read from their old offsets.
  std::array<std::uint8_t, 64> longer{};
  longer[0] = 2;
  longer[1] = 2 | 0x80;  // the header flag, and one it does not know
  longer[8] = 9;
  const auto later = camtap::decode_frame_info(longer.data(), longer.size());
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->header);
  EXPECT_EQ(later->sequence, 9u);
  // One byte short of 48 is refused although the array goes on, so the length passed in decides.
  EXPECT_FALSE(camtap::decode_frame_info(longer.data(), 47));
  // Version 0 is refused even at full length.
  longer[0] = 0;
  EXPECT_FALSE(camtap::decode_frame_info(longer.data(), longer.size()));
}

// One frame given to the ledger and the totals it must report. The rows form a single run: each
// builds on the counts left by those above it.
struct step {
  const char* name;
  std::uint64_t sequence;
  bool flow_stopped;
  loss_ledger::fate fate;
  std::uint64_t corrupt_in_gap;
  std::uint64_t camera, corrupt, flow;  // the totals before this frame
};

// A gap is the count of numbers skipped: 5 to 8 skips two, put down to the camera, while 10 to 14
// with the flow stopped skips three, put down to the flow. From 16 to 19 two are missing; the
// source owns up to one as corrupt, so the camera gets only the other.
TEST(LossLedger, GapsAndDropsCountByCause) {
  using fate = loss_ledger::fate;
  const step steps[] = {
      {"the first frame, whatever its number", 5, false, fate::passed, 0, 0, 0, 0},
      {"two skipped by the camera", 8, false, fate::passed, 0, 2, 0, 0},
      {"a corrupt frame counts after it", 9, false, fate::corrupt, 0, 2, 0, 0},
      {"the corrupt frame is in the next one's totals", 10, false, fate::passed, 0, 2, 1, 0},
      {"a gap while the flow was stopped", 14, true, fate::passed, 0, 2, 1, 3},
      {"frames skipped after a loss count as that loss", 15, false, fate::after_loss, 0, 2, 1, 3},
      {"so the next frame shows it", 16, false, fate::passed, 0, 2, 1, 4},
      {"frames of a gap the source dropped as corrupt", 19, false, fate::passed, 1, 3, 2, 4},
      {"a stream begun again is no gap", 0, false, fate::passed, 0, 3, 2, 4},
  };
  loss_ledger ledger;
  for (const step& s : steps) {
    // The totals returned leave out this frame's own fate: frame 9 is corrupt but still reports 0,
    // and frame 10 reports 1.
    const frame_facts facts = ledger.seen(s.sequence, s.flow_stopped, s.fate, s.corrupt_in_gap);
    EXPECT_EQ(facts.sequence, s.sequence) << s.name;
    EXPECT_EQ(facts.lost_camera, s.camera) << s.name;
    EXPECT_EQ(facts.lost_corrupt, s.corrupt) << s.name;
    EXPECT_EQ(facts.lost_flow, s.flow) << s.name;
  }
}

frame_facts facts(std::uint64_t sequence, std::uint64_t camera, std::uint64_t corrupt, std::uint64_t flow) {
  frame_facts f;
  f.sequence = sequence;
  f.capture_us = 1000 + sequence;
  f.lost_camera = camera;
  f.lost_corrupt = corrupt;
  f.lost_flow = flow;
  return f;
}

// The encoder's share is the gap less what the totals explain: 11 to 15 skips three, the camera's
// total rises by one, so two are the encoder's. Without a previous buffer the totals count whole
// and the encoder gets none. A number that repeats or goes back is no gap.
TEST(FrameInfoOf, LossesSinceTheBufferBeforeAndWhatTheEncoderDropped) {
  struct row {
    const char* name;
    std::optional<frame_facts> previous;
    frame_facts now;
    std::uint32_t camera, corrupt, flow, encoder;
  } rows[] = {
      {"the first buffer: what the capture lost before it", std::nullopt, facts(3, 2, 1, 0), 2, 1, 0, 0},
      {"the next frame: nothing lost", facts(3, 2, 1, 0), facts(4, 2, 1, 0), 0, 0, 0, 0},
      {"a gap the capture explains", facts(4, 2, 1, 0), facts(8, 3, 2, 1), 1, 1, 1, 0},
      {"a gap it does not: the encoder's", facts(8, 3, 2, 1), facts(11, 3, 2, 1), 0, 0, 0, 2},
      {"both", facts(11, 3, 2, 1), facts(15, 4, 2, 1), 1, 0, 0, 2},
      {"a frame repeated by a rate element", facts(15, 4, 2, 1), facts(15, 4, 2, 1), 0, 0, 0, 0},
      {"a stream begun again", facts(15, 4, 2, 1), facts(0, 4, 2, 1), 0, 0, 0, 0},
  };
  for (const row& r : rows) {
    const frame_info info = frame_info_of(r.now, r.previous, true);
    EXPECT_EQ(info.sequence, r.now.sequence) << r.name;
    EXPECT_EQ(info.capture_us, r.now.capture_us) << r.name;
    EXPECT_TRUE(info.keyframe) << r.name;
    EXPECT_EQ(info.lost_camera, r.camera) << r.name;
    EXPECT_EQ(info.lost_corrupt, r.corrupt) << r.name;
    EXPECT_EQ(info.lost_flow, r.flow) << r.name;
    EXPECT_EQ(info.lost_encoder, r.encoder) << r.name;
  }
}

TEST(FrameFacts, TravelOnTheBufferAndItsCopies) {
  gst_init(nullptr, nullptr);
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 16, nullptr);
  EXPECT_FALSE(frame_facts_of(buffer));
  attach_frame_facts(buffer, facts(7, 1, 0, 0));
  GstBuffer* copy = gst_buffer_copy(buffer);
  // The original goes first, so the copy has to carry the facts by itself.
  gst_buffer_unref(buffer);
  const auto carried = frame_facts_of(copy);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->sequence, 7u);
  EXPECT_EQ(carried->lost_camera, 1u);
  gst_buffer_unref(copy);
}

}  // namespace
