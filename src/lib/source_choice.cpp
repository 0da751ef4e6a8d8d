// SPDX-License-Identifier: MIT
#include "camtap/source_choice.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace camtap {

namespace {

// The raw formats v4l2src reads from a camera and videoconvert converts, GREY (an IR
// node's) among them. v4l2src takes neither YYUV nor VYUY.
constexpr std::uint32_t raw_formats[] = {
    v4l2_fourcc('Y', 'V', '1', '2'), v4l2_fourcc('Y', 'U', 'Y', 'V'), v4l2_fourcc('Y', 'U', '1', '2'),
    v4l2_fourcc('U', 'Y', 'V', 'Y'), v4l2_fourcc('B', 'G', 'R', '3'), v4l2_fourcc('R', 'G', 'B', '3'),
    v4l2_fourcc('B', 'G', 'R', '4'), v4l2_fourcc('R', 'G', 'B', '4'), v4l2_fourcc('G', 'R', 'E', 'Y'),
    v4l2_fourcc('N', 'V', '1', '2'), v4l2_fourcc('N', 'V', '2', '1'), v4l2_fourcc('Y', 'V', 'Y', 'U'),
    v4l2_fourcc('R', 'G', 'B', 'P'),
};

using wide = unsigned __int128;

// -1, 0 or 1 as a is shorter than, equal to or longer than b; exact, as the rules
// order intervals that 32-bit products would confuse.
int compare(fraction a, fraction b) {
  const std::uint64_t left = std::uint64_t{a.numerator} * b.denominator;
  const std::uint64_t right = std::uint64_t{b.numerator} * a.denominator;
  return left < right ? -1 : left > right ? 1 : 0;
}

bool usable(fraction f) { return f.numerator != 0 && f.denominator != 0; }

// A grid interval min + k * step as a V4L2 fraction, when it fits one.
std::optional<fraction> grid_interval(const interval_offer& e, wide k) {
  const wide denominator = wide{e.min.denominator} * e.step.denominator;
  const wide numerator = wide{e.min.numerator} * e.step.denominator + k * e.step.numerator * e.min.denominator;
  wide a = numerator, b = denominator;
  while (b != 0) {
    const wide r = a % b;
    a = b;
    b = r;
  }
  if (a == 0) return std::nullopt;
  const wide n = numerator / a, d = denominator / a;
  if (n > UINT32_MAX || d > UINT32_MAX) return std::nullopt;
  return fraction{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(d)};
}

bool stepwise_with_step(const interval_offer& e) {
  return e.type == offer_type::stepwise && e.step.numerator != 0 && e.step.denominator != 0;
}

// How many whole steps `target` lies above a stepwise entry's min (target >= min),
// and whether it lies on the grid.
wide steps_to(const interval_offer& e, fraction target, bool* on_grid) {
  // (target - min) / step = (T.n*m.d - m.n*T.d) * s.d / (T.d * m.d * s.n)
  const wide top = (wide{target.numerator} * e.min.denominator - wide{e.min.numerator} * target.denominator) *
                   e.step.denominator;
  const wide bottom = wide{target.denominator} * e.min.denominator * e.step.numerator;
  *on_grid = top % bottom == 0;
  return top / bottom;
}

}  // namespace

bool interval_gives_rate(const interval_offer& e, int rate_numerator, int rate_denominator) {
  const fraction target{static_cast<std::uint32_t>(rate_denominator), static_cast<std::uint32_t>(rate_numerator)};
  if (e.type == offer_type::discrete)
    return interval_matches(e.min.numerator, e.min.denominator, rate_numerator, rate_denominator);
  if (!usable(e.min) || !usable(e.max)) return false;
  if (compare(target, e.min) < 0 || compare(target, e.max) > 0) return false;
  if (!stepwise_with_step(e)) return true;
  bool on_grid = false;
  steps_to(e, target, &on_grid);
  return on_grid;
}

interval_offer interval_offer_of(const v4l2_frmivalenum& entry) {
  interval_offer e;
  if (entry.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
    e.min = e.max = {entry.discrete.numerator, entry.discrete.denominator};
    return e;
  }
  e.type = entry.type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? offer_type::continuous : offer_type::stepwise;
  e.min = {entry.stepwise.min.numerator, entry.stepwise.min.denominator};
  e.max = {entry.stepwise.max.numerator, entry.stepwise.max.denominator};
  e.step = {entry.stepwise.step.numerator, entry.stepwise.step.denominator};
  return e;
}

namespace {

// The nearest intervals an entry offers on either side of the target: the longest one
// shorter than it (the lowest rate above) and the shortest one longer (the highest
// rate below).
void nearest(const interval_offer& e, fraction target, std::optional<fraction>* shorter,
             std::optional<fraction>* longer) {
  const auto keep_shorter = [&](fraction f) {
    if (usable(f) && compare(f, target) < 0 && (!*shorter || compare(f, **shorter) > 0)) *shorter = f;
  };
  const auto keep_longer = [&](fraction f) {
    if (usable(f) && compare(f, target) > 0 && (!*longer || compare(f, **longer) < 0)) *longer = f;
  };
  if (e.type == offer_type::discrete) {
    keep_shorter(e.min);
    keep_longer(e.min);
    return;
  }
  if (!usable(e.min) || !usable(e.max)) return;
  if (compare(e.max, target) < 0) return keep_shorter(e.max);
  if (compare(e.min, target) > 0) return keep_longer(e.min);
  // The target lies inside a stepwise range, off its grid: the grid points round it.
  if (!stepwise_with_step(e)) return;
  bool on_grid = false;
  const wide k = steps_to(e, target, &on_grid);
  if (const auto below = grid_interval(e, k)) keep_shorter(*below);
  if (const auto above = grid_interval(e, k + 1); above && compare(*above, e.max) <= 0) keep_longer(*above);
}

// A range's grid point on one side: the smallest that reaches `target`, else its
// largest.
int grid_point(int target, int low, int high, int step) {
  if (step <= 0) step = 1;
  const int top = low + (high - low) / step * step;
  if (target <= low) return low;
  if (target >= top) return top;
  return low + (target - low + step - 1) / step * step;
}

// The intervals a range of sizes gives at one of its grid points: as asked there, else
// as asked at the smallest size that covers it (a larger frame gives no higher rate),
// else at the largest size asked.
const std::vector<interval_offer>* range_intervals_at(const size_offer& s, int width, int height) {
  const intervals_at_size* best = nullptr;
  const auto area = [](const intervals_at_size& a) { return static_cast<long long>(a.width) * a.height; };
  for (const intervals_at_size& at : s.range_intervals) {
    if (at.width == width && at.height == height) return &at.intervals;
    const bool covers = at.width >= width && at.height >= height;
    const bool best_covers = best != nullptr && best->width >= width && best->height >= height;
    if (best == nullptr || (covers && !best_covers) || (covers == best_covers && covers && area(at) < area(*best)) ||
        (!covers && !best_covers && area(at) > area(*best)))
      best = &at;
  }
  return best != nullptr ? &best->intervals : nullptr;
}

// One size of one format, as the rules weigh it.
struct candidate {
  std::size_t order = 0;  // the driver's order: formats, then their sizes
  int tier = 0;           // raw 0, MJPEG 1, H.264 to decode 2
  std::uint32_t fourcc = 0;
  int width = 0, height = 0;
  const std::vector<interval_offer>* intervals = nullptr;
};

int tier_of(format_kind kind) {
  switch (kind) {
    case format_kind::raw:
      return 0;
    case format_kind::mjpeg:
      return 1;
    case format_kind::h264:
    case format_kind::other:
      return 2;
  }
  return 2;
}

// Every size of the formats `take` accepts, each range reduced to its grid point for
// the target.
template <typename Take>
std::vector<candidate> candidates_of(const camera_offers& offers, frame_size target, Take take) {
  std::vector<candidate> out;
  std::size_t order = 0;
  for (const format_offer& f : offers.formats) {
    const format_kind kind = kind_of_format(f.fourcc);
    if (!take(kind)) continue;
    for (const size_offer& s : f.sizes) {
      candidate c;
      c.order = order++;
      c.tier = tier_of(kind);
      c.fourcc = f.fourcc;
      if (s.type == offer_type::discrete) {
        c.width = s.width;
        c.height = s.height;
        c.intervals = &s.intervals;
      } else {
        const int step_w = s.type == offer_type::continuous ? 1 : s.step_width;
        const int step_h = s.type == offer_type::continuous ? 1 : s.step_height;
        c.width = grid_point(target.width, s.width, s.max_width, step_w);
        c.height = grid_point(target.height, s.height, s.max_height, step_h);
        c.intervals = range_intervals_at(s, c.width, c.height);
      }
      // A size the driver lists no interval for cannot be set exactly.
      if (c.width > 0 && c.height > 0 && c.intervals != nullptr && !c.intervals->empty()) out.push_back(c);
    }
  }
  return out;
}

long long area(const candidate& c) { return static_cast<long long>(c.width) * c.height; }
bool covers(const candidate& c, frame_size target) { return c.width >= target.width && c.height >= target.height; }

// Rule 2's size: the smallest that covers the target, else the largest; raw before
// MJPEG at the same size, then the driver's order.
const candidate* size_choice(const std::vector<const candidate*>& pool, frame_size target) {
  const candidate* best = nullptr;
  for (const candidate* c : pool) {
    if (best == nullptr) {
      best = c;
      continue;
    }
    const bool c_covers = covers(*c, target), best_covers = covers(*best, target);
    if (c_covers != best_covers) {
      if (c_covers) best = c;
      continue;
    }
    if (area(*c) != area(*best)) {
      if (c_covers ? area(*c) < area(*best) : area(*c) > area(*best)) best = c;
      continue;
    }
    if (c->tier < best->tier || (c->tier == best->tier && c->order < best->order)) best = c;
  }
  return best;
}

struct picked {
  const candidate* from = nullptr;
  fraction frame_interval;
};

// Rules 1 to 3 over one set of candidates.
std::optional<picked> pick(const std::vector<candidate>& all, frame_size target, const source_ask& ask) {
  if (all.empty()) return std::nullopt;
  const bool rate_given = ask.rate_numerator > 0 && ask.rate_denominator > 0;
  const fraction wanted{static_cast<std::uint32_t>(rate_given ? ask.rate_denominator : 0),
                        static_cast<std::uint32_t>(rate_given ? ask.rate_numerator : 1)};

  // Rules 1 and 2: the size offered at the rate. The asked size itself is the smallest
  // that covers it, so rule 1 is rule 2's first answer.
  std::vector<const candidate*> at_rate;
  if (rate_given) {
    for (const candidate& c : all) {
      if (std::any_of(c.intervals->begin(), c.intervals->end(), [&](const interval_offer& e) {
            return interval_gives_rate(e, ask.rate_numerator, ask.rate_denominator);
          }))
        at_rate.push_back(&c);
    }
  }
  if (const candidate* c = size_choice(at_rate, target)) return picked{c, wanted};

  // Rule 3: the size among all sizes, at its nearest rate above, else below.
  std::vector<const candidate*> pool;
  for (const candidate& c : all) pool.push_back(&c);
  const candidate* sized = size_choice(pool, target);
  std::optional<picked> above, below;
  for (const candidate& c : all) {
    if (c.width != sized->width || c.height != sized->height) continue;
    for (const interval_offer& e : *c.intervals) {
      std::optional<fraction> shorter, longer;
      if (rate_given) {
        nearest(e, wanted, &shorter, &longer);
      } else {  // no rate asked: the highest there is
        longer = e.min;
      }
      // At the same interval, raw before MJPEG, then the driver's order.
      const auto better = [&](const std::optional<picked>& held, fraction f, int sign) {
        if (!held) return true;
        const int order = compare(f, held->frame_interval) * sign;
        if (order != 0) return order > 0;
        return c.tier < held->from->tier || (c.tier == held->from->tier && c.order < held->from->order);
      };
      if (shorter && better(above, *shorter, 1)) above = picked{&c, *shorter};
      if (longer && usable(*longer) && better(below, *longer, -1)) below = picked{&c, *longer};
    }
  }
  return above ? above : below;
}

size_change size_against(const source_caps& s, frame_size target) {
  if (s.width == target.width && s.height == target.height) return size_change::none;
  return s.width >= target.width && s.height >= target.height ? size_change::scaled_down : size_change::scaled_up;
}

rate_change rate_against(const source_caps& s, const source_ask& ask) {
  if (ask.rate_numerator <= 0 || ask.rate_denominator <= 0) return rate_change::none;
  if (interval_matches(s.frame_interval.numerator, s.frame_interval.denominator, ask.rate_numerator,
                       ask.rate_denominator))
    return rate_change::none;
  const fraction wanted{static_cast<std::uint32_t>(ask.rate_denominator),
                        static_cast<std::uint32_t>(ask.rate_numerator)};
  return compare(s.frame_interval, wanted) < 0 ? rate_change::frames_dropped : rate_change::frames_repeated;
}

source_caps caps_of(const picked& p) { return {p.from->fourcc, p.from->width, p.from->height, p.frame_interval}; }

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// A rate in frames per second from an interval, reduced: "30", "15/2".
std::string rate_of(fraction f) {
  const std::uint32_t divisor = std::gcd(f.numerator, f.denominator);
  if (divisor == 0) return "0";
  const std::uint32_t n = f.denominator / divisor, d = f.numerator / divisor;
  return d == 1 ? std::to_string(n) : std::to_string(n) + "/" + std::to_string(d);
}

std::string fourcc_text(std::uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((code >> shift) & 0xff);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

format_kind kind_of_format(std::uint32_t fourcc) {
  if (std::find(std::begin(raw_formats), std::end(raw_formats), fourcc) != std::end(raw_formats))
    return format_kind::raw;
  if (fourcc == v4l2_fourcc('M', 'J', 'P', 'G') || fourcc == v4l2_fourcc('J', 'P', 'E', 'G'))
    return format_kind::mjpeg;
  if (fourcc == v4l2_fourcc('H', '2', '6', '4')) return format_kind::h264;
  return format_kind::other;
}

source_choice choose_source(const camera_offers& offers, const source_ask& ask, const available_elements& available) {
  source_choice choice;
  const frame_size asked{ask.width, ask.height};

  // The capture element and the camera's own H.264 come first, as in the path table.
  if (ask.h264 && ask.capture_element) {
    choice.path = capture_path::capture_bin_h264;
    choice.width = ask.width;
    choice.height = ask.height;
    return choice;
  }
  if (ask.h264 && ask.camera_h264) {
    const auto h264 = candidates_of(offers, asked, [](format_kind k) { return k == format_kind::h264; });
    if (const auto p = pick(h264, asked, ask)) {
      choice.path = capture_path::camera_h264;
      choice.source = caps_of(*p);
      // The stream is the camera's own: its size is the picture's.
      choice.width = choice.source->width;
      choice.height = choice.source->height;
      choice.size = size_against(*choice.source, asked);
      choice.rate = rate_against(*choice.source, ask);
      return choice;
    }
  }

  // The roads camtap encodes on. Only the Theora roads keep the multiple-of-16 rule:
  // encodebin takes its caps at the asked size.
  const bool encodebin = ask.h264 && available.h264_encoder;
  frame_size target = asked;
  if (!encodebin && !size_fits_raw_caps(ask.width, ask.height)) {
    target = {fallback_width, fallback_height};
    choice.size_fallback = true;
  }
  choice.width = target.width;
  choice.height = target.height;

  // Raw and MJPEG first; a node's H.264 is decoded only where it has neither, as
  // decoding and encoding again costs the most and loses the most.
  auto pictures = candidates_of(offers, target, [&](format_kind k) {
    return k == format_kind::raw || (k == format_kind::mjpeg && available.jpeg_decoder);
  });
  if (pictures.empty() && available.h264_decoder)
    pictures = candidates_of(offers, target, [](format_kind k) { return k == format_kind::h264; });
  const auto p = pick(pictures, target, ask);
  if (p) {
    choice.source = caps_of(*p);
    choice.size = size_against(*choice.source, target);
    choice.rate = rate_against(*choice.source, ask);
  }

  // A node's H.264, decoded, gives pictures as a raw format does.
  const format_kind kind = p ? kind_of_format(p->from->fourcc) : format_kind::other;
  const bool rate_kept = p && choice.rate == rate_change::none;
  if (rate_kept && (kind == format_kind::raw || kind == format_kind::h264)) {
    choice.path = encodebin ? capture_path::encodebin_raw_rate : capture_path::theora_raw_rate;
  } else if (rate_kept && kind == format_kind::mjpeg) {
    choice.path = encodebin ? capture_path::encodebin_mjpeg_rate : capture_path::theora_mjpeg_rate;
  } else {
    choice.path = encodebin ? capture_path::encodebin_negotiated : capture_path::theora_negotiated;
  }
  return choice;
}

std::string options_for_source(const source_choice& choice) {
  if (!choice.source) return {};
  const source_caps& s = *choice.source;
  const std::uint32_t divisor = std::gcd(s.frame_interval.numerator, s.frame_interval.denominator);
  if (divisor == 0) return {};
  const std::uint32_t n = s.frame_interval.denominator / divisor, d = s.frame_interval.numerator / divisor;
  std::string text = "-w " + std::to_string(s.width) + " -h " + std::to_string(s.height) + " -N " + std::to_string(n);
  if (d != 1) text += " -D " + std::to_string(d);
  return text;
}

std::string change_text(const source_choice& choice, const source_ask& ask) {
  const std::string asked_size = size_text(ask.width, ask.height);
  const std::string asked_rate = rate_of({static_cast<std::uint32_t>(std::max(ask.rate_denominator, 0)),
                                          static_cast<std::uint32_t>(std::max(ask.rate_numerator, 0))});
  std::string text;
  const auto add = [&](const std::string& sentence) { text += (text.empty() ? "" : "; ") + sentence; };
  if (choice.size_fallback)
    add("camtap's Theora roads take sizes in multiples of 16 only: the video is " +
        size_text(choice.width, choice.height) + ", not " + asked_size);
  if (!choice.source) {
    if (choice.path != capture_path::capture_bin_h264)
      add("the camera offers no format camtap can take: the format is left to negotiation");
    return text;
  }
  const source_caps& s = *choice.source;
  const std::string source = fourcc_text(s.fourcc) + " " + size_text(s.width, s.height) + " at " +
                             rate_of(s.frame_interval) + " fps";
  const std::string picture = size_text(choice.width, choice.height);
  if (kind_of(choice.path) == road_kind::camera) {
    if (choice.size != size_change::none) add("the camera's H.264 is " + size_text(s.width, s.height) + ", not " + asked_size);
    if (choice.rate != rate_change::none)
      add("the camera's H.264 runs at " + rate_of(s.frame_interval) + " fps, not " + asked_rate);
  } else {
    const bool theora = kind_of(choice.path) == road_kind::theora;
    if (choice.size != size_change::none)
      add("the camera gives " + source + ", scaled " + (choice.size == size_change::scaled_down ? "down" : "up") +
          " to " + picture);
    const std::string runs_at = "the camera runs at " + rate_of(s.frame_interval) + " fps: ";
    if (choice.rate != rate_change::none && theora) {
      // Theora's roads have no rate converter: the video keeps the camera's rate.
      add(runs_at + "the video runs at that rate, not " + asked_rate);
    } else if (choice.rate == rate_change::frames_dropped) {
      add(runs_at + "frames are dropped to make " + asked_rate);
    } else if (choice.rate == rate_change::frames_repeated) {
      add(runs_at + "frames are repeated to make " + asked_rate);
    }
  }
  // The options help only where the road would take the camera's size as it is.
  const bool options_kept = kind_of(choice.path) != road_kind::theora || size_fits_raw_caps(s.width, s.height);
  if ((choice.size != size_change::none || choice.rate != rate_change::none) && options_kept)
    add(options_for_source(choice) + " takes the camera's pictures as they are");
  return text;
}

camera_offers read_camera_offers(int fd, std::span<const frame_size> target_sizes) {
  const auto intervals_of = [fd](std::uint32_t fourcc, int width, int height) {
    std::vector<interval_offer> out;
    v4l2_frmivalenum query{};
    query.pixel_format = fourcc;
    query.width = static_cast<std::uint32_t>(width);
    query.height = static_cast<std::uint32_t>(height);
    enumerate(fd, VIDIOC_ENUM_FRAMEINTERVALS, query, [&](const v4l2_frmivalenum& entry) {
      out.push_back(interval_offer_of(entry));
      return entry.type == V4L2_FRMIVAL_TYPE_DISCRETE;  // a range is the whole list
    });
    return out;
  };

  camera_offers offers;
  v4l2_fmtdesc format_query{};
  format_query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  enumerate(fd, VIDIOC_ENUM_FMT, format_query, [&](const v4l2_fmtdesc& desc) {
    format_offer f;
    f.fourcc = desc.pixelformat;
    v4l2_frmsizeenum size_query{};
    size_query.pixel_format = f.fourcc;
    enumerate(fd, VIDIOC_ENUM_FRAMESIZES, size_query, [&](const v4l2_frmsizeenum& entry) {
      size_offer s;
      if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        s.width = static_cast<int>(entry.discrete.width);
        s.height = static_cast<int>(entry.discrete.height);
        s.intervals = intervals_of(f.fourcc, s.width, s.height);
        f.sizes.push_back(std::move(s));
        return true;
      }
      s.type = entry.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? offer_type::continuous : offer_type::stepwise;
      s.width = static_cast<int>(entry.stepwise.min_width);
      s.height = static_cast<int>(entry.stepwise.min_height);
      s.max_width = static_cast<int>(entry.stepwise.max_width);
      s.max_height = static_cast<int>(entry.stepwise.max_height);
      s.step_width = s.type == offer_type::continuous ? 1 : static_cast<int>(entry.stepwise.step_width);
      s.step_height = s.type == offer_type::continuous ? 1 : static_cast<int>(entry.stepwise.step_height);
      std::vector<frame_size> at = {{s.width, s.height}, {s.max_width, s.max_height}};
      for (const frame_size& t : target_sizes)
        at.push_back({grid_point(t.width, s.width, s.max_width, s.step_width),
                      grid_point(t.height, s.height, s.max_height, s.step_height)});
      for (const frame_size& point : at) {
        const bool asked_already = std::any_of(s.range_intervals.begin(), s.range_intervals.end(),
                                               [&](const intervals_at_size& a) {
                                                 return a.width == point.width && a.height == point.height;
                                               });
        if (!asked_already)
          s.range_intervals.push_back({point.width, point.height, intervals_of(f.fourcc, point.width, point.height)});
      }
      f.sizes.push_back(std::move(s));
      return false;  // a range is the whole list
    });
    offers.formats.push_back(std::move(f));
    return true;
  });
  return offers;
}

}  // namespace camtap
