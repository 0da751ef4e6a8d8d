// SPDX-License-Identifier: MIT
#include "base/frame_facts.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace {

struct facts_meta {
  GstMeta meta;
  frame_facts facts;
};

// Held while a meta's facts are written or read. A buffer goes from thread to thread
// through GStreamer's queues, whose locks ThreadSanitizer does not see; this one it
// sees. Never held across a GStreamer call.
std::mutex handoff;

gboolean facts_init(GstMeta* meta, gpointer, GstBuffer*) {
  std::lock_guard hold(handoff);
  reinterpret_cast<facts_meta*>(meta)->facts = frame_facts{};
  return TRUE;
}

// Every copy and every frame made from this one carries its facts: a decoder's
// picture, a converter's, an encoder's output (GstVideoEncoder and GstVideoDecoder
// copy metas that have no tags).
gboolean facts_transform(GstBuffer* to, GstMeta* meta, GstBuffer*, GQuark, gpointer) {
  frame_facts facts;
  {
    std::lock_guard hold(handoff);
    facts = reinterpret_cast<facts_meta*>(meta)->facts;
  }
  attach_frame_facts(to, facts);
  return TRUE;
}

GType facts_api() {
  static GType type = [] {
    static const gchar* tags[] = {nullptr};
    return gst_meta_api_type_register("CamtapFrameFactsAPI", tags);
  }();
  return type;
}

const GstMetaInfo* facts_info() {
  static const GstMetaInfo* info = gst_meta_register(facts_api(), "CamtapFrameFacts", sizeof(facts_meta),
                                                     facts_init, nullptr, facts_transform);
  return info;
}

std::uint32_t clamp32(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void attach_frame_facts(GstBuffer* buffer, const frame_facts& facts) {
  auto* meta = reinterpret_cast<facts_meta*>(gst_buffer_get_meta(buffer, facts_api()));
  if (meta == nullptr) meta = reinterpret_cast<facts_meta*>(gst_buffer_add_meta(buffer, facts_info(), nullptr));
  if (meta == nullptr) return;
  std::lock_guard hold(handoff);
  meta->facts = facts;
}

std::optional<frame_facts> frame_facts_of(GstBuffer* buffer) {
  const auto* meta = reinterpret_cast<const facts_meta*>(gst_buffer_get_meta(buffer, facts_api()));
  if (meta == nullptr) return std::nullopt;
  std::lock_guard hold(handoff);
  return meta->facts;
}

std::int64_t wallclock_of(std::uint64_t capture_us) {
  return g_get_real_time() - (g_get_monotonic_time() - static_cast<std::int64_t>(capture_us));
}

frame_facts loss_ledger::seen(std::uint64_t sequence, bool flow_was_stopped, fate what, std::uint64_t corrupt_in_gap) {
  if (known_ && sequence > totals_.sequence + 1) {
    const std::uint64_t gap = sequence - totals_.sequence - 1;
    const std::uint64_t corrupt = std::min(gap, corrupt_in_gap);
    if (gap > corrupt) count(flow_was_stopped ? cause::flow : cause::camera, gap - corrupt);
    if (corrupt > 0) count(cause::corrupt, corrupt);
  }
  known_ = true;
  totals_.sequence = sequence;
  const frame_facts before = totals_;
  switch (what) {
    case fate::passed:
      break;
    case fate::corrupt:
      count(cause::corrupt, 1);
      break;
    case fate::after_loss:
      count(last_cause_, 1);
      break;
  }
  return before;
}

void loss_ledger::count(cause why, std::uint64_t frames) {
  last_cause_ = why;
  switch (why) {
    case cause::camera:
      totals_.lost_camera += frames;
      break;
    case cause::corrupt:
      totals_.lost_corrupt += frames;
      break;
    case cause::flow:
      totals_.lost_flow += frames;
      break;
  }
}

camtap::frame_info frame_info_of(const frame_facts& facts, const std::optional<frame_facts>& previous, bool keyframe) {
  camtap::frame_info info;
  info.keyframe = keyframe;
  info.sequence = facts.sequence;
  info.capture_us = facts.capture_us;
  info.wallclock_us = facts.wallclock_us;
  const frame_facts from = previous.value_or(frame_facts{});
  const std::uint64_t camera = facts.lost_camera - from.lost_camera;
  const std::uint64_t corrupt = facts.lost_corrupt - from.lost_corrupt;
  const std::uint64_t flow = facts.lost_flow - from.lost_flow;
  info.lost_camera = clamp32(camera);
  info.lost_corrupt = clamp32(corrupt);
  info.lost_flow = clamp32(flow);
  // A sequence that does not rise is a stream begun again, or a frame repeated.
  if (previous && facts.sequence > from.sequence + 1) {
    const std::uint64_t gap = facts.sequence - from.sequence - 1;
    info.lost_encoder = clamp32(gap > camera + corrupt + flow ? gap - camera - corrupt - flow : 0);
  }
  return info;
}
