// SPDX-License-Identifier: MIT
#include "config.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iterator>

namespace fakecam {
namespace {

// Turns environment variable text into the emulated camera's Config. load_config is the entry
// point: it starts from defaults, settles which device it is building for, picks that device's
// share of the settings that may differ per device, and hands each piece to its parser. The
// parsers cut the text with split and build on parse_number and its relatives, passing
// string_views along and copying only what they keep. Malformed text comes back as an empty
// optional; the setting parsers also write a reason to *error, and load_config puts the variable's
// name in front of it. The fourcc and errno tables serve both the parsers and the lookup functions
// at namespace level.
struct FourccInfo {
  uint32_t fourcc;
  bool compressed;
};

// A format has to be listed here before parse_formats accepts it, and the flag beside it is what
// compressed_fourcc reports.
constexpr FourccInfo fourccs[] = {
    {V4L2_PIX_FMT_YVU420, false}, {V4L2_PIX_FMT_YUYV, false},  {V4L2_PIX_FMT_YUV420, false},
    {V4L2_PIX_FMT_YYUV, false},   {V4L2_PIX_FMT_UYVY, false},  {V4L2_PIX_FMT_BGR24, false},
    {V4L2_PIX_FMT_RGB24, false},  {V4L2_PIX_FMT_BGR32, false}, {V4L2_PIX_FMT_RGB32, false},
    {V4L2_PIX_FMT_MJPEG, true},   {V4L2_PIX_FMT_H264, true},   {V4L2_PIX_FMT_GREY, false},
    {V4L2_PIX_FMT_NV12, false},   {V4L2_PIX_FMT_NV21, false},  {V4L2_PIX_FMT_YVYU, false},
    {V4L2_PIX_FMT_VYUY, false},   {V4L2_PIX_FMT_RGB565, false}, {V4L2_PIX_FMT_JPEG, true},
};

struct ErrnoName {
  int value;
  const char* name;
};

// The macro spells each errno once and takes its text from the same token, so value and name
// cannot drift apart.
#define ERRNO_ROW(e) {e, #e}
constexpr ErrnoName errno_names[] = {
    ERRNO_ROW(EPERM),  ERRNO_ROW(ENOENT), ERRNO_ROW(EINTR),     ERRNO_ROW(EIO),
    ERRNO_ROW(ENXIO),  ERRNO_ROW(EBADF),  ERRNO_ROW(EAGAIN),    ERRNO_ROW(ENOMEM),
    ERRNO_ROW(EACCES), ERRNO_ROW(EFAULT), ERRNO_ROW(EBUSY),     ERRNO_ROW(ENODEV),
    ERRNO_ROW(EINVAL), ERRNO_ROW(ENOSPC), ERRNO_ROW(EPIPE),     ERRNO_ROW(ERANGE),
    ERRNO_ROW(ENOTTY), ERRNO_ROW(ENODATA), ERRNO_ROW(ETIMEDOUT), ERRNO_ROW(EOVERFLOW),
};
#undef ERRNO_ROW

// Returns one part more than there are separators and keeps empty ones: "a,,b" gives "a", "" and
// "b", and empty text gives one empty part. Callers therefore decide for themselves what an empty
// item means. The parts point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Accepts plain decimal digits and nothing else. For an unsigned type from_chars takes no sign,
// space or prefix, it reports overflow through ec, and the end test refuses trailing characters,
// so "12x" fails rather than giving 12.
std::optional<uint64_t> parse_number(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<Fraction> parse_fraction(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto num = parse_number(text.substr(0, slash));
  auto den = parse_number(text.substr(slash + 1));
  // Zero is refused on both sides, so neither a zero interval nor a zero denominator gets past
  // here. The UINT32_MAX bounds must hold before the casts below, which would otherwise drop high
  // bits silently.
  if (!num || !den || *num == 0 || *den == 0 || *num > UINT32_MAX || *den > UINT32_MAX) return std::nullopt;
  return Fraction{static_cast<uint32_t>(*num), static_cast<uint32_t>(*den)};
}

// Compares by cross-multiplying, which avoids division and rounding: for 1/30 and 1/15 it tests
// 1*15 < 1*30, so 1/30 is shorter. Two 32-bit factors always fit the 64-bit product.
bool shorter(Fraction a, Fraction b) {
  return static_cast<uint64_t>(a.num) * b.den < static_cast<uint64_t>(b.num) * a.den;
}

// A '-' anywhere selects the range form, and without one the text is a list of fractions. A list
// with one bad or empty item fails as a whole.
std::optional<IntervalSet> parse_intervals(std::string_view text) {
  IntervalSet set;
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view range = text, step;
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      range = text.substr(0, colon);
      step = text.substr(colon + 1);
    }
    // A '-' only in the step ("1/30:1-2") is no range: malformed, not a throw.
    if (dash >= range.size()) return std::nullopt;
    auto a = parse_fraction(range.substr(0, dash));
    auto b = parse_fraction(range.substr(dash + 1));
    if (!a || !b) return std::nullopt;
    // The ends may be given in either order: "1/15-1/30" is stored with min 1/30 and max 1/15.
    set.min = shorter(*b, *a) ? *b : *a;
    set.max = shorter(*b, *a) ? *a : *b;
    set.kind = IntervalSet::Kind::continuous;
    // A range without a step stays continuous and carries 1/1; a ':' part replaces both the kind
    // and the step.
    set.step = Fraction{1, 1};
    if (colon != std::string_view::npos) {
      auto s = parse_fraction(step);
      if (!s) return std::nullopt;
      set.kind = IntervalSet::Kind::stepwise;
      set.step = *s;
    }
    return set;
  }
  for (std::string_view item : split(text, ',')) {
    auto f = parse_fraction(item);
    if (!f) return std::nullopt;
    set.discrete.push_back(*f);
  }
  return set;
}

bool even_dimension(uint64_t v) { return v >= 2 && v <= 8192 && v % 2 == 0; }

// Only the upper bound is checked here, which keeps the casts lossless. Zero and odd values pass,
// so parse_size runs even_dimension on each result.
std::optional<std::pair<uint32_t, uint32_t>> parse_dimensions(std::string_view text) {
  size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_number(text.substr(0, x));
  auto h = parse_number(text.substr(x + 1));
  if (!w || !h || *w > 8192 || *h > 8192) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

// SIZE := W 'x' H | MINW 'x' MINH '-' MAXW 'x' MAXH '/' STEPW 'x' STEPH, all even, so
// that every size on a stepwise grid has whole 4:2:0 chroma.
std::optional<FrameSize> parse_size(std::string_view text) {
  FrameSize size;
  size_t dash = text.find('-');
  // With no dash, substr(0, npos) is the whole text, so a single size and the lower end of a range
  // take the same path.
  auto first = parse_dimensions(text.substr(0, dash));
  if (!first || !even_dimension(first->first) || !even_dimension(first->second)) return std::nullopt;
  size.width = first->first;
  size.height = first->second;
  if (dash == std::string_view::npos) return size;
  size_t slash = text.find('/', dash);
  if (slash == std::string_view::npos) return std::nullopt;
  auto max = parse_dimensions(text.substr(dash + 1, slash - dash - 1));
  auto step = parse_dimensions(text.substr(slash + 1));
  // The order of these tests matters. Steps are known to be at least 2 before they divide, and
  // each maximum is known to be no smaller than the minimum before the unsigned subtraction, which
  // would otherwise wrap. For "320x240-640x480/16x8", 320 % 16 and 240 % 8 are both 0, so the
  // maximum lies on the grid.
  if (!max || !step || !even_dimension(max->first) || !even_dimension(max->second) ||
      !even_dimension(step->first) || !even_dimension(step->second) || max->first < size.width ||
      max->second < size.height || (max->first - size.width) % step->first != 0 ||
      (max->second - size.height) % step->second != 0)
    return std::nullopt;
  size.stepwise = true;
  size.max_width = max->first;
  size.max_height = max->second;
  size.step_width = step->first;
  size.step_height = step->second;
  return size;
}

// Intervals are left out on purpose of the comparison: the same size with other intervals still
// counts as listed already, which makes parse_formats start another format.
bool same_size(const FrameSize& a, const FrameSize& b) {
  return a.width == b.width && a.height == b.height && a.stepwise == b.stepwise &&
         (!a.stepwise || (a.max_width == b.max_width && a.max_height == b.max_height));
}

// One value of a per-device setting: the only value, or the index-th of values
// separated by '|', one per device.
std::optional<std::string_view> device_value(std::string_view text, size_t index, size_t count,
                                             std::string* error) {
  std::vector<std::string_view> values = split(text, '|');
  // A single value serves every device, whatever the count. Otherwise there must be exactly one
  // per device, and index must be below count, which load_config checks against the path list
  // before calling.
  if (values.size() == 1) return text;
  if (values.size() == count) return values[index];
  *error = std::to_string(values.size()) + " values separated by '|' for " + std::to_string(count) +
           (count == 1 ? " device" : " devices");
  return std::nullopt;
}

}  // namespace

bool jpeg_fourcc(uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG; }

bool known_fourcc(uint32_t fourcc) {
  for (const auto& info : fourccs)
    if (info.fourcc == fourcc) return true;
  return false;
}

// An unknown code also gives false, so only known_fourcc can tell it from an uncompressed one.
bool compressed_fourcc(uint32_t fourcc) {
  for (const auto& info : fourccs)
    if (info.fourcc == fourcc) return info.compressed;
  return false;
}

// The first character sits in the lowest byte, as v4l2_fourcc packs it: 0x56595559 reads 59, 55,
// 59, 56 from the bottom up, which is "YUYV".
std::string fourcc_text(uint32_t fourcc) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
  return text;
}

// Text of another length gives 0, a code the table does not hold, so known_fourcc turns it down.
uint32_t fourcc_from_text(std::string_view text) {
  if (text.size() != 4) return 0;
  return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

// An errno outside the table comes back as digits, which errno_from_name can read again when it
// lies between 1 and 4095.
std::string errno_name(int error) {
  for (const auto& row : errno_names)
    if (row.value == error) return row.name;
  return std::to_string(error);
}

int errno_from_name(std::string_view name) {
  for (const auto& row : errno_names)
    if (name == row.name) return row.value;
  auto number = parse_number(name);
  // The bounds come before the cast to int, and 0 is kept free to mean unknown, so "0" and "4096"
  // are both refused.
  return number && *number > 0 && *number < 4096 ? static_cast<int>(*number) : 0;
}

// FORMATS := ENTRY (';' ENTRY)*        ENTRY := FOURCC ':' SIZE '=' INTERVALS
// INTERVALS := N/D (',' N/D)*  |  N/D '-' N/D  |  N/D '-' N/D ':' N/D
// Entries with the same FOURCC add sizes to its last format, in order. An entry the
// last format cannot take (a size it lists already, or a stepwise range beside other
// sizes, which V4L2 cannot enumerate) starts another format of that FOURCC, as a
// camera that lists one format twice does.
std::optional<std::vector<PixelFormat>> parse_formats(std::string_view text, std::string* error) {
  std::vector<PixelFormat> formats;
  for (std::string_view entry : split(text, ';')) {
    // Empty entries are skipped, so a trailing ';' does no harm. Text made of nothing else ends at
    // the "no formats" error below.
    if (entry.empty()) continue;
    size_t colon = entry.find(':'), eq = entry.find('=');
    // The colon must follow exactly four characters. find returns the first one, so the ':' that
    // introduces an interval step later in the entry does not disturb this test.
    if (colon != 4 || eq == std::string_view::npos || eq < colon) {
      *error = "expected FOURCC:WxH=INTERVALS in '" + std::string(entry) + "'";
      return std::nullopt;
    }
    uint32_t fourcc = fourcc_from_text(entry.substr(0, 4));
    if (!known_fourcc(fourcc)) {
      *error = "unknown format '" + std::string(entry.substr(0, 4)) + "'";
      return std::nullopt;
    }
    std::string_view size_text = entry.substr(colon + 1, eq - colon - 1);
    auto size = parse_size(size_text);
    if (!size) {
      *error = "bad frame size '" + std::string(size_text) +
               "' (WxH or MINWxMINH-MAXWxMAXH/STEPWxSTEPH, even, 2 to 8192, the range a whole number of steps)";
      return std::nullopt;
    }
    auto intervals = parse_intervals(entry.substr(eq + 1));
    if (!intervals) {
      *error = "bad frame intervals '" + std::string(entry.substr(eq + 1)) + "'";
      return std::nullopt;
    }
    size->intervals = *intervals;
    // The loop runs to the end without stopping, so format ends up at the last format with this
    // fourcc. That is the one new sizes join when a code is listed in several formats.
    PixelFormat* format = nullptr;
    for (auto& f : formats)
      if (f.fourcc == fourcc) format = &f;
    // Looking at the first size is enough to spot a stepwise format, because a stepwise size never
    // gets company. front() is valid since every format receives a size as soon as it is created.
    // Example: "YUYV:640x480=1/30;YUYV:640x480=1/15" repeats a size and so yields two YUYV
    // formats.
    const bool fits = format != nullptr && !size->stepwise && !format->sizes.front().stepwise &&
                      std::none_of(format->sizes.begin(), format->sizes.end(),
                                   [&](const FrameSize& s) { return same_size(s, *size); });
    // emplace_back may move the vector's elements, so format is taken afresh from its result and
    // never kept across entries.
    if (!fits) format = &formats.emplace_back(PixelFormat{fourcc, {}});
    format->sizes.push_back(*size);
  }
  if (formats.empty()) {
    *error = "no formats";
    return std::nullopt;
  }
  return formats;
}

// FAULTS := CALL '=' ERRNO ['*' N] (',' ...)*
std::optional<std::vector<Fault>> parse_faults(std::string_view text, std::string* error) {
  std::vector<Fault> faults;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      *error = "expected CALL=ERRNO[*N][@K] in '" + std::string(item) + "'";
      return std::nullopt;
    }
    std::string_view err = item.substr(eq + 1);
    // Without suffixes the fault has no skipped calls and a remaining count of -1, which means
    // every time. The call name is taken as written and not compared with a list.
    Fault fault{std::string(item.substr(0, eq)), 0, -1, 0};
    // The suffixes are cut from the right, first '@', then '*', so the count must come before the
    // skip. "VIDIOC_DQBUF=EIO*2@5" gives skip 5, remaining 2 and EIO, while "EIO@5*2" fails
    // because "5*2" is not a number.
    size_t at = err.find('@');
    if (at != std::string_view::npos) {
      auto k = parse_number(err.substr(at + 1));
      // Both suffix values are stored in int fields, hence the INT32_MAX limit before the cast.
      // Zero is allowed.
      if (!k || *k > INT32_MAX) {
        *error = "bad skip in '" + std::string(item) + "'";
        return std::nullopt;
      }
      fault.skip = static_cast<int>(*k);
      err = err.substr(0, at);
    }
    size_t star = err.find('*');
    if (star != std::string_view::npos) {
      auto n = parse_number(err.substr(star + 1));
      if (!n || *n > INT32_MAX) {
        *error = "bad count in '" + std::string(item) + "'";
        return std::nullopt;
      }
      fault.remaining = static_cast<int>(*n);
      err = err.substr(0, star);
    }
    fault.error = errno_from_name(err);
    if (fault.error == 0) {
      *error = "unknown errno '" + std::string(err) + "'";
      return std::nullopt;
    }
    faults.push_back(std::move(fault));
  }
  return faults;
}

// CAPS := '-' NAME (',' '-' NAME)*   NAME := capture | streaming | timeperframe | keyframe | bitrate
std::optional<unsigned> parse_caps_removed(std::string_view text, std::string* error) {
  struct CapName {
    const char* name;
    CapBit bit;
  };
  // The minus sign is part of each name, so a bare "capture" is unknown.
  static constexpr CapName names[] = {{"-capture", cap_capture},
                                      {"-streaming", cap_streaming},
                                      {"-timeperframe", cap_timeperframe},
                                      {"-keyframe", cap_keyframe},
                                      {"-bitrate", cap_bitrate},
                                      {"-node-capture", cap_node_capture}};
  unsigned removed = 0;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) continue;
    const auto* known =
        std::find_if(std::begin(names), std::end(names), [&](const CapName& n) { return item == n.name; });
    if (known == std::end(names)) {
      *error = "unknown capability '" + std::string(item) + "' (";
      // Comparing addresses finds the last row, which closes the bracket instead of adding a
      // comma. The message thus follows the table when a row is added.
      for (const auto& n : names) *error += std::string(n.name) + (&n == std::end(names) - 1 ? ")" : ", ");
      return std::nullopt;
    }
    // The bits are ORed, so order and repeats do not matter: "-streaming,-bitrate" gives 2 | 16 =
    // 18.
    removed |= known->bit;
  }
  return removed;
}

// QUIRKS := QUIRK (',' QUIRK)*
// QUIRK  := nodht | noparams | ignore_sparm | NAME '=' N | 'stall=' K ':' MS | 'unplug=' K ':' MS ['*' N]
//         | 'replug_path=' PATH | 'control=' NAME ':' VALUE '@' K ['*' N]
std::optional<Quirks> parse_quirks(std::string_view text, std::string* error) {
  // Describes a NAME=N quirk by the Quirks member it fills, so one code path at the end of the
  // loop handles all of them.
  struct Counted {
    const char* name;
    uint32_t Quirks::*field;
    uint64_t minimum;
  };
  static constexpr Counted counted[] = {
      {"trailing", &Quirks::trailing, 1},  {"truncate", &Quirks::truncate, 1},
      {"error", &Quirks::error, 1},        {"empty", &Quirks::empty, 1},
      {"slow", &Quirks::slow, 1},          {"tsjump", &Quirks::tsjump, 1},
      {"tsback", &Quirks::tsback, 1},      {"corrupt_first", &Quirks::corrupt_first, 1},
  };
  // Error messages quote this text, and nothing ties it to the table or the branches, so a new
  // quirk has to be added here by hand.
  static const char* const grammar =
      "nodht, noparams, ignore_sparm, trailing=N, truncate=N, error=N, empty=N, slow=K, tsjump=N, tsback=N, "
      "corrupt_first=K, stall=K:MS, unplug=K:MS[*N], replug_path=PATH, control=NAME:VALUE@K[*N]";
  Quirks quirks;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // For an item without '=', eq is npos and name becomes the whole item.
    std::string_view name = item.substr(0, eq), value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    // Its result converts to an empty Quirks optional, so one return both sets *error and ends the
    // parse. Quirks read from earlier items are dropped.
    const auto bad = [&](const char* why) {
      *error = std::string(why) + " '" + std::string(item) + "' (" + grammar + ")";
      return std::nullopt;
    };
    if (eq == std::string_view::npos) {
      if (name == "nodht") quirks.no_dht = true;
      else if (name == "noparams") quirks.no_params = true;
      else if (name == "ignore_sparm") quirks.ignore_sparm = true;
      else return bad("unknown quirk");
      continue;
    }
    if (name == "stall" || name == "unplug") {
      const bool unplug = name == "unplug";
      uint64_t times = 1;
      // Only unplug may repeat. A '*' in a stall value is left in place and makes parse_number
      // refuse the milliseconds. "unplug=100:500*3" gives frame 100, 500 ms and 3 times.
      if (size_t star = value.find('*'); unplug && star != std::string_view::npos) {
        auto n = parse_number(value.substr(star + 1));
        if (!n || *n == 0 || *n > 1000000) return bad("bad count in");
        times = *n;
        value = value.substr(0, star);
      }
      size_t colon = value.find(':');
      auto k = parse_number(value.substr(0, colon));
      auto ms = colon == std::string_view::npos ? std::nullopt : parse_number(value.substr(colon + 1));
      // A frame number of 0 is accepted but a duration of 0 is not, because a duration above 0 is
      // what marks the quirk as on.
      if (!k || !ms || *k > (unplug ? 1000000 : UINT32_MAX) || *ms == 0 || *ms > 3600000)
        return bad(unplug ? "bad unplug" : "bad stall");
      (unplug ? quirks.unplug_after : quirks.stall_after) = static_cast<uint32_t>(*k);
      (unplug ? quirks.unplug_ms : quirks.stall_ms) = static_cast<uint32_t>(*ms);
      if (unplug) quirks.unplug_times = static_cast<uint32_t>(times);
      continue;
    }
    // Items were already split at ',', so the path cannot contain one.
    if (name == "replug_path") {
      // Another emulated path: absolute, and its trailing number is the new minor.
      if (value.size() < 2 || value[0] != '/' || value.back() == '/') return bad("bad path in");
      quirks.replug_path = std::string(value);
      continue;
    }
    if (name == "control") {
      // Whether the camera has the control, and the value is in its range, is the
      // device's to say: the controls depend on the other settings.
      size_t colon = value.find(':'), at = value.find('@'), star = value.find('*');
      if (colon == 0 || colon == std::string_view::npos || at == std::string_view::npos || at < colon)
        return bad("bad control in");
      std::string_view number = value.substr(colon + 1, at - colon - 1);
      int32_t level = 0;
      // Parsed as signed, unlike the other numbers here, because control values may be negative. A
      // value outside int32_t is reported through ec.
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), level);
      auto k = parse_number(value.substr(at + 1, star == std::string_view::npos ? star : star - at - 1));
      auto n = star == std::string_view::npos ? std::optional<uint64_t>(1) : parse_number(value.substr(star + 1));
      // star < at catches a '*' placed before the '@'. With no star it is npos, the largest
      // size_t, so the test passes.
      if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !k || *k == 0 ||
          *k > 1000000 || !n || *n == 0 || *n > 1000000 || star < at)
        return bad("bad control in");
      quirks.control_name = std::string(value.substr(0, colon));
      quirks.control_value = level;
      quirks.control_at = static_cast<uint32_t>(*k);
      quirks.control_times = static_cast<uint32_t>(*n);
      continue;
    }
    const auto* known = std::find_if(std::begin(counted), std::end(counted),
                                     [&](const Counted& c) { return name == c.name; });
    if (known == std::end(counted)) return bad("unknown quirk");
    auto n = parse_number(value);
    if (!n || *n < known->minimum || *n > 1000000) return bad("bad count in");
    // Writes through the member pointer from the matching row. A quirk named twice keeps its last
    // value.
    quirks.*(known->field) = static_cast<uint32_t>(*n);
  }
  return quirks;
}

// DEVICES := PATH (',' PATH)*, each path once.
std::optional<std::vector<std::string>> parse_devices(std::string_view text, std::string* error) {
  std::vector<std::string> paths;
  for (std::string_view path : split(text, ',')) {
    // An empty path is an error here, not skipped as in the other lists, because a path's position
    // is the device index that the '|' values are matched to.
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) {
      *error = "expected distinct paths separated by ',' in '" + std::string(text) + "'";
      return std::nullopt;
    }
    paths.emplace_back(path);
  }
  if (paths.size() > max_devices) {
    *error = "at most " + std::to_string(max_devices) + " devices";
    return std::nullopt;
  }
  return paths;
}

std::vector<PixelFormat> default_formats() {
  std::string error;
  // The result is dereferenced without a check, so this literal must always satisfy parse_formats,
  // including the fourcc table it looks codes up in.
  return *parse_formats(
      "YUYV:352x288=1/30,1/15;YUYV:640x480=1/30,1/15;YUYV:1280x720=1/30,1/15;"
      "MJPG:352x288=1/30,1/15;MJPG:640x480=1/30,1/15;MJPG:1280x720=1/30,1/15",
      &error);
}

// The caller learns of failure only through *error, which is left untouched on success, so it
// should be empty beforehand. The first malformed variable ends the read, and the Config returned
// then holds the settings read up to that point.
Config load_config(size_t index, std::string* error) {
  Config config;
  config.formats = default_formats();
  // A variable set to nothing counts as unset. The view points into the environment itself, so the
  // environment must not change while load_config runs; values that are kept are copied into
  // config.
  auto env = [](const char* name) -> std::optional<std::string_view> {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string_view(value);
  };
  auto fail = [&](const char* name, const std::string& why) {
    *error = std::string(name) + ": " + why;
    return config;
  };
  std::string why;
  // Must come first: the device count found here decides how the '|' separated settings below are
  // divided. Without the variable, the default path and a count of 1 stand.
  if (auto v = env("FAKE_V4L2_DEVICE")) {
    auto paths = parse_devices(*v, &why);
    if (!paths) return fail("FAKE_V4L2_DEVICE", why);
    if (index >= paths->size()) return fail("FAKE_V4L2_DEVICE", "no device " + std::to_string(index));
    config.device = (*paths)[index];
    config.device_count = paths->size();
  }
  // For "/dev/video12" the last non-digit is at 9, so "12" is parsed and minor becomes 12. A path
  // without trailing digits leaves an empty text, which parse_number refuses, and minor stays 0,
  // as it does for 256 and above. An all-digit path works too, since npos + 1 wraps to 0.
  size_t digits = config.device.find_last_not_of("0123456789");
  if (auto n = parse_number(std::string_view(config.device).substr(digits + 1)); n && *n < 256)
    config.minor = static_cast<unsigned>(*n);
  // This device's own values of the settings that may hold one per device.
  std::optional<std::string_view> formats, faults, quirks, caps;
  // Each row points at the local that receives its value, so the loop can fill all four before any
  // of them is parsed.
  const std::pair<const char*, std::optional<std::string_view>*> per_device[] = {
      {"FAKE_V4L2_FORMATS", &formats}, {"FAKE_V4L2_FAIL", &faults},
      {"FAKE_V4L2_QUIRKS", &quirks},   {"FAKE_V4L2_CAPS", &caps}};
  for (const auto& [name, slot] : per_device) {
    auto v = env(name);
    if (!v) continue;
    auto value = device_value(*v, index, config.device_count, &why);
    if (!value) return fail(name, why);
    *slot = *value;
  }
  // An empty share keeps the default formats, so with two devices "|YUYV:640x480=1/30" changes
  // only the second. The other three need no such test, as their parsers take empty text as no
  // entries.
  if (formats && !formats->empty()) {
    auto parsed = parse_formats(*formats, &why);
    if (!parsed) return fail("FAKE_V4L2_FORMATS", why);
    config.formats = std::move(*parsed);
  }
  if (auto v = env("FAKE_V4L2_PACE")) {
    if (*v != "max" && *v != "real") return fail("FAKE_V4L2_PACE", "expected max or real");
    config.pace_max = *v == "max";
  }
  if (auto v = env("FAKE_V4L2_STOP_AFTER")) {
    auto n = parse_number(*v);
    if (!n) return fail("FAKE_V4L2_STOP_AFTER", "expected a frame count");
    config.stop_after = *n;
  }
  if (faults) {
    auto parsed = parse_faults(*faults, &why);
    if (!parsed) return fail("FAKE_V4L2_FAIL", why);
    config.faults = std::move(*parsed);
  }
  if (quirks) {
    auto parsed = parse_quirks(*quirks, &why);
    if (!parsed) return fail("FAKE_V4L2_QUIRKS", why);
    config.quirks = *parsed;
  }
  // grant_buffers is optional so that an explicit 0 differs from the variable not being set.
  if (auto v = env("FAKE_V4L2_GRANT_BUFFERS")) {
    auto n = parse_number(*v);
    if (!n || *n > 32) return fail("FAKE_V4L2_GRANT_BUFFERS", "expected 0 to 32");
    config.grant_buffers = static_cast<uint32_t>(*n);
  }
  if (caps) {
    auto removed = parse_caps_removed(*caps, &why);
    if (!removed) return fail("FAKE_V4L2_CAPS", why);
    config.caps_removed = *removed;
  }
  if (auto v = env("FAKE_V4L2_TRACE")) config.trace_path = *v;
  // These switches are on for any non-empty value except exactly "0", so "false" also turns them
  // on.
  if (auto v = env("FAKE_V4L2_H264_LARGE")) config.h264_large = *v != "0";
  if (auto v = env("FAKE_V4L2_MJPEG_WEBCAM")) config.mjpeg_webcam = *v != "0";
  if (auto v = env("FAKE_V4L2_WEBCAM_CONTROLS")) config.webcam_controls = *v != "0";
  if (auto v = env("FAKE_V4L2_LOOP")) {
    auto n = parse_number(*v);
    // A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64 and
    // is refused. The lower bound already keeps out 0, which would pass the bit test.
    if (!n || *n < 64 || *n > 65536 || (*n & (*n - 1)) != 0)
      return fail("FAKE_V4L2_LOOP", "expected a power of two from 64 to 65536");
    config.loop_length = static_cast<uint32_t>(*n);
  }
  if (auto v = env("FAKE_V4L2_DUMP_DIR")) config.dump_dir = *v;
  if (auto v = env("FAKE_V4L2_LOOP_CACHE")) config.loop_cache_dir = *v;
  return config;
}

}  // namespace fakecam
