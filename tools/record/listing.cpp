// SPDX-License-Identifier: MIT
#include "listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <numeric>

#include "camtap/camera.h"
#include "camtap/pipewire.h"

using camtap::capture_path;
using camtap::fallback_height;
using camtap::fallback_width;

namespace record {

namespace {

// Node formats whose caps are video/x-h264 are filed under this code too, so lists() can look up a
// PipeWire camera's own H.264 by the same number that a V4L2 driver reports.
constexpr std::uint32_t fourcc_h264 = v4l2_fourcc('H', '2', '6', '4');

// A descriptor that closes itself.
class device_fd {
 public:
  // A failed open is not reported here: fd_ stays at -1 and errno keeps the reason, which
  // read_problem picks up. O_CLOEXEC keeps the descriptor out of programs this process starts.
  explicit device_fd(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~device_fd() {
    if (fd_ >= 0) close(fd_);
  }
  // One object owns one descriptor. A copy would close the same number twice, and the second close
  // could hit an unrelated file that had been given the number in between.
  device_fd(const device_fd&) = delete;
  device_fd& operator=(const device_fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Divides both terms by their greatest common divisor, so 30000/1000 becomes 30/1 and 0/5 becomes
// 0/1. The divisor is 0 only when both terms are 0, and that case becomes 0/1 instead of a
// division by zero. It serves rates and intervals alike.
frame_rate reduced(std::uint32_t numerator, std::uint32_t denominator) {
  const std::uint32_t divisor = std::gcd(numerator, denominator);
  if (divisor == 0) return {0, 1};
  return {static_cast<int>(numerator / divisor), static_cast<int>(denominator / divisor)};
}

// A frame interval (seconds per frame) as a rate (frames per second).
frame_rate rate_of_interval(const v4l2_fract& interval) { return reduced(interval.denominator, interval.numerator); }

// The sign gives the order: positive when a is the higher rate, 0 when the two are equal even if
// written differently. Cross-multiplying avoids rounding: 30/1 against 30000/1001 gives 30 * 1001
// - 30000 * 1 = 30, so 30/1 is higher. The terms are widened first so that the products do not
// overflow an int, and the sign holds for positive denominators.
long long compare(frame_rate a, frame_rate b) {
  return static_cast<long long>(a.numerator) * b.denominator - static_cast<long long>(b.numerator) * a.denominator;
}

// A fourcc holds its first character in the lowest byte, so the bytes are read from shift 0
// upwards. Codes shorter than four letters are padded with spaces, which are cut off again: 'Y16 '
// prints as Y16.
std::string fourcc_text(std::uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) text += static_cast<char>((code >> shift) & 0xff);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string size_text(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

// Asks the driver for the frame intervals of one format at one exact size and turns each into a
// rate. The callback returns true to go on to the next entry and false to stop.
std::vector<rate_offer> rates_of(int fd, std::uint32_t fourcc, int width, int height) {
  std::vector<rate_offer> rates;
  v4l2_frmivalenum query{};
  query.pixel_format = fourcc;
  query.width = static_cast<std::uint32_t>(width);
  query.height = static_cast<std::uint32_t>(height);
  camtap::enumerate(fd, VIDIOC_ENUM_FRAMEINTERVALS, query, [&](const v4l2_frmivalenum& entry) {
    rate_offer r;
    if (entry.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      // A single rate fills both ends, so code that reads only one end, such as the rows built
      // from r.fastest, works for single rates and ranges alike.
      r.fastest = r.slowest = rate_of_interval(entry.discrete);
      rates.push_back(r);
      return true;
    }
    r.kind = entry.type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? step_kind::continuous : step_kind::stepwise;
    // Interval and rate run in opposite directions: the shortest interval is the highest rate. A
    // range from 1/30 s to 1/5 s becomes fastest 30 and slowest 5.
    r.fastest = rate_of_interval(entry.stepwise.min);
    r.slowest = rate_of_interval(entry.stepwise.max);
    // The step stays an interval in seconds and is not turned over like the two ends, because
    // equal steps in time are not equal steps in rate. listing_text prints it with an "s" for that
    // reason.
    r.step_interval = reduced(entry.stepwise.step.numerator, entry.stepwise.step.denominator);
    rates.push_back(r);
    return false;  // a range is the whole list
  });
  return rates;
}

// Lists the sizes of one format. A fixed size also gets its rates, by a nested query on the same
// descriptor; a range of sizes keeps an empty rate list, because rates can only be asked for one
// exact size.
std::vector<size_offer> sizes_of(int fd, std::uint32_t fourcc) {
  std::vector<size_offer> sizes;
  v4l2_frmsizeenum query{};
  query.pixel_format = fourcc;
  camtap::enumerate(fd, VIDIOC_ENUM_FRAMESIZES, query, [&](const v4l2_frmsizeenum& entry) {
    size_offer s;
    if (entry.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      s.width = static_cast<int>(entry.discrete.width);
      s.height = static_cast<int>(entry.discrete.height);
      s.rates = rates_of(fd, fourcc, s.width, s.height);
      sizes.push_back(s);
      return true;
    }
    s.kind = entry.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? step_kind::continuous : step_kind::stepwise;
    // For a range, width and height hold the smallest size, and the max_ and step_ fields describe
    // the rest. Code that reads width and height as a real size has to check kind first.
    s.width = static_cast<int>(entry.stepwise.min_width);
    s.height = static_cast<int>(entry.stepwise.min_height);
    s.max_width = static_cast<int>(entry.stepwise.max_width);
    s.max_height = static_cast<int>(entry.stepwise.max_height);
    s.step_width = static_cast<int>(entry.stepwise.step_width);
    s.step_height = static_cast<int>(entry.stepwise.step_height);
    sizes.push_back(s);
    return false;  // a range is the whole list
  });
  return sizes;
}

// Walks format, then size, then rate, each level running its query inside the callback of the one
// above. Only the single-planar video capture queue is asked.
std::vector<format_offer> formats_of(int fd) {
  std::vector<format_offer> formats;
  v4l2_fmtdesc query{};
  query.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  camtap::enumerate(fd, VIDIOC_ENUM_FMT, query, [&](const v4l2_fmtdesc& desc) {
    format_offer f;
    f.fourcc = desc.pixelformat;
    // The driver's text is an array of unsigned bytes ending in a zero byte, so it has to be cast
    // before a string can be built from it.
    f.description = reinterpret_cast<const char*>(desc.description);
    f.sizes = sizes_of(fd, f.fourcc);
    formats.push_back(std::move(f));
    return true;
  });
  return formats;
}

// Both ends of a range count as inside: with a slowest of 5 and a fastest of 30, the rates 5, 15
// and 30 all match. A single rate has to be equal in value, so 30/1 matches 60/2.
bool rate_in(const rate_offer& r, frame_rate rate) {
  if (r.kind == step_kind::discrete) return compare(r.fastest, rate) == 0;
  return compare(r.slowest, rate) <= 0 && compare(rate, r.fastest) <= 0;
}

// Whether the format lists that size, and that rate at it.
void lists(const std::vector<format_offer>& formats, std::uint32_t fourcc, int width, int height, frame_rate rate,
           bool* size, bool* at_rate) {
  *size = *at_rate = false;
  // The search does not stop at the first match, since the same size may appear in more than one
  // entry and a later one may have the rate. The results add up: at_rate is only set where size is
  // set too.
  for (const format_offer& f : formats) {
    if (f.fourcc != fourcc) continue;
    for (const size_offer& s : f.sizes) {
      const bool within = s.kind == step_kind::discrete
                              ? s.width == width && s.height == height
                              : width >= s.width && width <= s.max_width && height >= s.height && height <= s.max_height;
      if (!within) continue;
      *size = true;
      // A range of sizes lists no rates of its own: the camera is taken at its word.
      if (s.kind != step_kind::discrete || std::any_of(s.rates.begin(), s.rates.end(),
                                                       [&](const rate_offer& r) { return rate_in(r, rate); }))
        *at_rate = true;
    }
  }
}

// Puts the request in camtap's own terms. Both road_at functions keep the result in the road,
// where road_warnings needs it to word the difference between what was asked and what was chosen.
camtap::source_ask ask_of(const request& q) {
  camtap::source_ask ask;
  ask.width = q.width;
  ask.height = q.height;
  ask.rate_numerator = q.rate.numerator;
  ask.rate_denominator = q.rate.denominator;
  ask.h264 = q.h264;
  ask.camera_h264 = q.native_h264;
  return ask;
}

// camtap's decision for a V4L2 camera: its road decision over everything the camera
// lists, as camtap takes it.
road road_at(int fd, const request& q, const machine& m) {
  // The fallback size is read along with the asked one, so that the decision also has the camera's
  // offers at that size if it has to move there.
  const camtap::frame_size targets[] = {{q.width, q.height}, {fallback_width, fallback_height}};
  camtap::available_elements available;
  available.jpeg_decoder = m.jpeg_decoder;
  available.h264_encoder = m.h264_encoder;
  available.h264_decoder = m.h264_decoder;
  road r;
  r.ask = ask_of(q);
  r.choice = camtap::choose_source(camtap::read_camera_offers(fd, targets), r.ask, available);
  return r;
}

// A PipeWire node, from its own probe and the path table; the H.264 choice is
// select_capture_path's: the camera's own when allowed and offered, else encodebin's
// when it finds an encoder.
road road_at(const camtap::pipewire_camera& node, const std::vector<format_offer>& formats, const request& q,
             const machine& m) {
  camtap::capture_plan p;
  camtap::take_camera_flags(camtap::probe_pipewire_camera(node, q.native_h264, q.width, q.height, q.rate.numerator,
                                                          q.rate.denominator),
                            &p);
  // H.264 needs both the request and something to produce it: the camera itself or an encoder. The
  // probe's flags have to be in the plan before this line, because it reads camera_h264 from them.
  p.useH264 = q.h264 && (p.camera_h264 || m.h264_encoder) ? 1 : 0;
  road r;
  r.ask = ask_of(q);
  r.choice.path = camtap::path_of(p, m.jpeg_decoder);
  r.choice.width = q.width;
  r.choice.height = q.height;
  // This road leaves choice.source unset, which makes road_text and road_warnings describe it by
  // its path. Only the two kinds of road that can differ from the asked size or rate here need
  // more work.
  switch (camtap::kind_of(r.choice.path)) {
    case camtap::road_kind::theora:
      // A size the raw caps cannot carry is replaced as a whole by the fallback size. The flag
      // lets the listing and the warnings name the size that will really be recorded.
      if (!camtap::size_fits_raw_caps(q.width, q.height)) {
        r.choice.size_fallback = true;
        r.choice.width = fallback_width;
        r.choice.height = fallback_height;
      }
      break;
    case camtap::road_kind::camera: {
      bool size = false, at_rate = false;
      // When the size is not listed, at_rate is false as well, so both changes are recorded. The
      // texts mention the size first and leave the rate out in that case.
      lists(formats, fourcc_h264, q.width, q.height, q.rate, &size, &at_rate);
      if (!size) r.choice.size = camtap::size_change::scaled_up;
      if (!at_rate) r.choice.rate = camtap::rate_change::frames_repeated;
      break;
    }
    case camtap::road_kind::capture_element:
    case camtap::road_kind::encodebin:
      break;
  }
  return r;
}

// A node's formats in the listing's terms: each caps structure one format (its raw
// format named by GStreamer's fourcc), its sizes and rates as fixed values, lists or
// ranges.
frame_rate rate_of(const GValue* v) {
  return reduced(static_cast<std::uint32_t>(gst_value_get_fraction_numerator(v)),
                 static_cast<std::uint32_t>(gst_value_get_fraction_denominator(v)));
}

// Flattens a framerate value into a list of offers. A missing value gives an empty list, and a
// list is taken apart by calling this function on each entry, so single rates and ranges may be
// mixed in it.
std::vector<rate_offer> rates_of(const GValue* rates) {
  std::vector<rate_offer> out;
  if (rates == nullptr) return out;
  if (GST_VALUE_HOLDS_FRACTION(rates)) {
    rate_offer r;
    r.fastest = r.slowest = rate_of(rates);
    out.push_back(r);
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(rates)) {
    rate_offer r;
    r.kind = step_kind::continuous;
    // Caps state rates, not intervals, so the minimum is the slowest here, the other way round
    // from the V4L2 ranges.
    r.slowest = rate_of(gst_value_get_fraction_range_min(rates));
    r.fastest = rate_of(gst_value_get_fraction_range_max(rates));
    out.push_back(r);
  } else if (GST_VALUE_HOLDS_LIST(rates)) {
    for (guint i = 0; i < gst_value_list_get_size(rates); ++i) {
      const auto more = rates_of(gst_value_list_get_value(rates, i));
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// Only a structure with both width and height fixed becomes a single size with rates. If either
// one is not a plain integer the whole entry is a range, whose rates are left out, as lists() does
// not look at rates for ranges.
size_offer size_of(const GstStructure* s) {
  size_offer size;
  const GValue* width = gst_structure_get_value(s, "width");
  const GValue* height = gst_structure_get_value(s, "height");
  if (width != nullptr && height != nullptr && G_VALUE_HOLDS_INT(width) && G_VALUE_HOLDS_INT(height)) {
    size.width = g_value_get_int(width);
    size.height = g_value_get_int(height);
    size.rates = rates_of(gst_structure_get_value(s, "framerate"));
    return size;
  }
  size.kind = step_kind::continuous;
  // A side that is fixed while the other is a range becomes a range of one value: width 640 gives
  // 640 to 640. For a missing value or any other type the fields keep their defaults.
  const auto bounds = [](const GValue* v, int* low, int* high) {
    if (v != nullptr && GST_VALUE_HOLDS_INT_RANGE(v)) {
      *low = gst_value_get_int_range_min(v);
      *high = gst_value_get_int_range_max(v);
    } else if (v != nullptr && G_VALUE_HOLDS_INT(v)) {
      *low = *high = g_value_get_int(v);
    }
  };
  bounds(width, &size.width, &size.max_width);
  bounds(height, &size.height, &size.max_height);
  return size;
}

// Turns a node's caps into the same structures as the V4L2 queries give, so the listing and the
// table of roads need no second version. Formats stay in the order in which they first appear.
std::vector<format_offer> formats_of(const GstCaps* caps) {
  std::vector<format_offer> formats;
  // One format a line: the node lists a format once per size.
  const auto add = [&](std::uint32_t fourcc, const std::string& description, const size_offer& size) {
    auto same = std::find_if(formats.begin(), formats.end(),
                             [&](const format_offer& f) { return f.fourcc == fourcc && f.description == description; });
    // Inserting may move the vector's elements and invalidate older iterators, so the one returned
    // by insert is used from here on.
    if (same == formats.end()) same = formats.insert(formats.end(), format_offer{fourcc, description, {}});
    same->sizes.push_back(size);
  };
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    const std::string media = gst_structure_get_name(s);
    const size_offer size = size_of(s);
    // Compressed types are told apart by the structure's name and get a fixed code. Anything else
    // needs a "format" field, and a structure without one is skipped.
    if (media == "video/x-h264") {
      add(fourcc_h264, media, size);
    } else if (media == "image/jpeg") {
      add(v4l2_fourcc('M', 'J', 'P', 'G'), media, size);
    } else if (const GValue* format = gst_structure_get_value(s, "format")) {
      // A raw format, or a list of them: each by GStreamer's fourcc for it.
      const guint count = GST_VALUE_HOLDS_LIST(format) ? gst_value_list_get_size(format) : 1;
      for (guint k = 0; k < count; ++k) {
        const GValue* one = GST_VALUE_HOLDS_LIST(format) ? gst_value_list_get_value(format, k) : format;
        // Asking a value of another type for its string is an error in GLib, so such entries are
        // passed over.
        if (!G_VALUE_HOLDS_STRING(one)) continue;
        const std::string name = g_value_get_string(one);
        std::uint32_t code = gst_video_format_to_fourcc(gst_video_format_from_string(name.c_str()));
        if (code == 0) {  // no fourcc (RGB, say): the name's first letters stand for one
          // The padding makes sure there are four letters to index: "RGB" becomes "RGB ", and
          // fourcc_text drops the space again. Longer names are cut to four, but the description
          // keeps the full name, so two formats that share their first letters still get separate
          // entries.
          const std::string letters = (name + "    ").substr(0, 4);
          code = v4l2_fourcc(letters[0], letters[1], letters[2], letters[3]);
        }
        add(code, media + " " + name, size);
      }
    }
  }
  return formats;
}

// The library's typed answer in the listing's words.
std::string read_problem(const device_fd& fd, v4l2_capability* cap) {
  // The value is saved before check_device, whose own system calls may overwrite errno. Callers
  // therefore have to open the device immediately before calling this function, with nothing in
  // between that could change errno.
  const int open_error = errno;  // the device's open, just before
  switch (camtap::check_device(fd.get(), cap)) {
    case camtap::device_problem::none:
      // An empty string means the device can be used; the callers test for that, and
      // describe_camera then reads the card and driver from cap.
      return {};
    case camtap::device_problem::cannot_open:
      return std::string("cannot open it: ") + std::strerror(open_error);
    case camtap::device_problem::not_v4l2:
      return "no V4L2 device";
    case camtap::device_problem::not_capture:
      return "no video capture (a metadata or output node)";
  }
  return {};
}

}  // namespace

// Opens the device for this one check and closes it on return. The result is empty when the device
// can capture video, otherwise a reason to show the user.
std::string device_problem(const std::string& device) {
  const device_fd fd(device);
  v4l2_capability cap{};
  return read_problem(fd, &cap);
}

// Looks once at which GStreamer elements are installed, so that the many road decisions of a
// listing can share the answer. GStreamer has to be initialised before this is called.
machine this_machine() {
  machine m;
  // The lookup returns a reference that belongs to the caller, hence the unref. Finding the
  // factory is enough; no decoder is created.
  if (GstElementFactory* jpeg = gst_element_factory_find("jpegdec")) {
    m.jpeg_decoder = true;
    gst_object_unref(jpeg);
  }
  m.h264_encoder = camtap::h264_encoder_available();
  m.h264_decoder = camtap::h264_decoder_available();
  return m;
}

request request_of(const options& o) {
  request q;
  q.width = o.width;
  q.height = o.height;
  q.rate = o.rate;
  q.h264 = o.h264;
  q.native_h264 = o.native_h264;
  return q;
}

namespace {

// The table of roads: every listed size and rate, and the asked one.
void fill_roads(camera* c, const request& asked, const std::function<road(const request&)>& road_at) {
  std::vector<road_row> rows;
  auto add_row = [&](int width, int height, frame_rate rate, bool is_asked) {
    // Rows are compared by value, so 30/1 and 60/2 share a row. A row that was listed already only
    // gains the asked mark, which keeps the asked size and rate from appearing twice.
    for (road_row& row : rows)
      if (row.width == width && row.height == height && compare(row.rate, rate) == 0) {
        row.asked = row.asked || is_asked;
        return;
      }
    road_row row;
    row.width = width;
    row.height = height;
    row.rate = rate;
    row.asked = is_asked;
    rows.push_back(row);
  };
  // Only fixed sizes give rows, as a range has no finite list of sizes to show. A range of rates
  // is represented by its fastest one.
  for (const format_offer& f : c->formats)
    for (const size_offer& s : f.sizes)
      if (s.kind == step_kind::discrete)
        for (const rate_offer& r : s.rates) add_row(s.width, s.height, r.fastest, false);
  // The asked size and rate get a row even when the camera does not list them, so the table has at
  // least this one row.
  add_row(asked.width, asked.height, asked.rate, true);
  // Smaller sizes first, the higher rate first within a size.
  std::sort(rows.begin(), rows.end(), [](const road_row& a, const road_row& b) {
    // Area decides first. Sizes of equal area are then ordered by width, so 480x480 comes before
    // 640x360, both being 230400 pixels.
    if (a.width * a.height != b.width * b.height) return a.width * a.height < b.width * b.height;
    if (a.width != b.width) return a.width < b.width;
    return compare(a.rate, b.rate) > 0;
  });
  for (road_row& row : rows) {
    // One request is reused for the three columns by changing its flags between calls: H.264, then
    // H.264 with the camera's own allowed, then neither for Theora. The order of the assignments
    // matters, since each call sees what the earlier ones left set.
    request q;
    q.width = row.width;
    q.height = row.height;
    q.rate = row.rate;
    q.h264 = true;
    row.h264 = road_at(q);
    q.native_h264 = true;
    row.native = road_at(q);
    q.h264 = q.native_h264 = false;
    row.theora = road_at(q);
  }
  c->roads = std::move(rows);
}

}  // namespace

// Gathers everything the listing shows for one V4L2 camera. If the device cannot be used, only
// device and problem are filled in, and listing_text prints nothing beyond those two.
camera describe_camera(const std::string& device, const request& asked, const machine& m) {
  camera c;
  c.device = device;
  const device_fd fd(device);
  v4l2_capability cap{};
  c.problem = read_problem(fd, &cap);
  if (!c.problem.empty()) return c;
  c.card = reinterpret_cast<const char*>(cap.card);
  c.driver = reinterpret_cast<const char*>(cap.driver);
  c.formats = formats_of(fd.get());
  c.controls = camtap::query_controls(fd.get());
  // The callback holds references to the descriptor and the machine. That is sound because
  // fill_roads runs it before returning and does not keep it.
  fill_roads(&c, asked, [&](const request& q) { return road_at(fd.get(), q, m); });
  return c;
}

namespace {

// The cameras PipeWire has, or why there are none.
std::vector<camtap::pipewire_camera> pipewire_nodes(int pipewire_fd, std::string* problem) {
  *problem = camtap::pipewire_reachable(pipewire_fd);
  if (!problem->empty()) return {};
  GstDeviceProvider* provider = camtap::make_pipewire_provider(pipewire_fd);
  if (provider == nullptr) {
    *problem = "no PipeWire device provider (install gstreamer1.0-pipewire)";
    return {};
  }
  auto nodes = camtap::pipewire_cameras_of(provider);
  // The provider is released only after the nodes have been collected from it.
  gst_object_unref(provider);
  return nodes;
}

std::string missing_node(const std::string& target, const std::vector<camtap::pipewire_camera>& nodes) {
  return "no PipeWire camera '" + target + "'; the cameras: " + camtap::pipewire_camera_list(nodes);
}

}  // namespace

// Gives an empty string when the named node exists or, with no name given, when there is a camera
// to choose. A connection or provider problem is reported before the name is looked up.
std::string pipewire_device_problem(const std::string& device, int pipewire_fd) {
  std::string problem;
  const auto nodes = pipewire_nodes(pipewire_fd, &problem);
  if (!problem.empty()) return problem;
  const std::string target(camtap::pipewire_target_of(device));
  if (camtap::choose_pipewire_camera(nodes, target) == nullptr)
    return target.empty() ? "no PipeWire camera at all" : missing_node(target, nodes);
  return {};
}

std::vector<camera> describe_pipewire_cameras(const std::string& device, int pipewire_fd, const request& asked,
                                              const machine& m, std::string* problem) {
  const auto nodes = pipewire_nodes(pipewire_fd, problem);
  if (!problem->empty()) return {};
  const std::string target(camtap::pipewire_target_of(device));
  // Without a name every node is described, so the choosing function is not asked: it would narrow
  // the list to a single camera.
  const camtap::pipewire_camera* chosen = target.empty() ? nullptr : camtap::choose_pipewire_camera(nodes, target);
  if (!target.empty() && chosen == nullptr) {
    *problem = missing_node(target, nodes);
    return {};
  }
  std::vector<camera> cameras;
  for (const camtap::pipewire_camera& node : nodes) {
    // The chosen node is recognised by its address, so chosen has to point into this very vector,
    // and the vector must not be copied or changed before the loop ends.
    if (chosen != nullptr && &node != chosen) continue;
    camera c;
    c.device = std::string(camtap::pipewire_scheme) + node.name;
    c.card = node.description;
    c.driver = "PipeWire, serial " + node.serial;
    c.formats = formats_of(node.formats.get());
    c.controls = camtap::pipewire_node_controls(node, pipewire_fd);
    // The callback reads c.formats while fill_roads writes c.roads, so the formats have to be
    // complete by now, and c may only be moved away afterwards.
    fill_roads(&c, asked, [&](const request& q) { return road_at(node, c.formats, q, m); });
    cameras.push_back(std::move(c));
  }
  return cameras;
}

// Decides the road for one recording, with no listing around it. It returns nothing when the
// device cannot be used; the reason is dropped here and can be had from device_problem or
// pipewire_device_problem.
std::optional<road> road_for(const std::string& device, int pipewire_fd, const request& asked, const machine& m) {
  if (camtap::is_pipewire_input(device)) {
    std::string problem;
    // The list is not const because marking the session's default changes its entries, and that
    // has to happen before a node is chosen.
    auto nodes = pipewire_nodes(pipewire_fd, &problem);
    const std::string_view target = camtap::pipewire_target_of(device);
    // As camtap chooses: the session's default where no node is named.
    if (target.empty()) camtap::mark_session_default(nodes, pipewire_fd);
    const camtap::pipewire_camera* node = camtap::choose_pipewire_camera(nodes, target);
    if (node == nullptr) return std::nullopt;
    return road_at(*node, formats_of(node->formats.get()), asked, m);
  }
  const device_fd fd(device);
  v4l2_capability cap{};
  if (!read_problem(fd, &cap).empty()) return std::nullopt;
  return road_at(fd.get(), asked, m);
}

namespace {

// The longest interval an entry offers at or above the best rate's (1/30 s), or none.
std::optional<camtap::fraction> best_interval(const camtap::interval_offer& e) {
  // Turns an interval into a rate for the comparisons below. A zero numerator gives 0.0 instead of
  // a division by zero, and since 0.0 would pass as slow enough, the branch for single intervals
  // refuses it separately.
  const auto rate_of_interval = [](camtap::fraction f) {
    return f.numerator == 0 ? 0.0 : static_cast<double>(f.denominator) / f.numerator;
  };
  if (e.type == camtap::offer_type::discrete) {
    if (rate_of_interval(e.min) > best_rate || e.min.numerator == 0) return std::nullopt;
    return e.min;
  }
  if (rate_of_interval(e.min) <= best_rate) return e.min;  // the range's fastest is slow enough
  // Here the range begins faster than the best rate, so it is only of use if its steps also land
  // on that rate.
  if (camtap::interval_gives_rate(e, best_rate, 1)) return camtap::fraction{1, best_rate};
  return std::nullopt;
}

// A range's largest grid point within the limit, or 0.
int largest_within(int low, int high, int step, int limit) {
  // 0 stands for "nothing fits"; consider() turns away widths and heights that are not positive,
  // so callers need no check of their own.
  if (low > limit) return 0;
  const int top = std::min(high, limit);
  // The integer division rounds down to a whole number of steps. With low 100, high 2000, step 16
  // and limit 1280, 1180 / 16 gives 73 steps and the result is 100 + 73 * 16 = 1268. A step below
  // 1 counts as 1, which avoids dividing by zero.
  return low + (top - low) / std::max(step, 1) * std::max(step, 1);
}

}  // namespace

// Searches the camera's offers for the largest picture within the best size, and for the highest
// rate allowed at that size. It returns nothing if the device cannot be used or no offer fits.
std::optional<camtap::source_caps> best_offer(const std::string& device, const request& q, bool theora,
                                              const machine& m) {
  const device_fd fd(device);
  v4l2_capability cap{};
  if (!read_problem(fd, &cap).empty()) return std::nullopt;
  const camtap::frame_size targets[] = {{best_width, best_height}};
  const camtap::camera_offers offers = camtap::read_camera_offers(fd.get(), targets);
  // As camtap takes them: the camera's own H.264 with -e -a; else raw and MJPEG, and a
  // node's H.264 only where it has neither.
  const auto takes = [&](camtap::format_kind kind, bool h264_only) {
    // When the camera's own H.264 is asked for, nothing else qualifies, whichever pass is running.
    if (q.h264 && q.native_h264) return kind == camtap::format_kind::h264;
    if (h264_only) return kind == camtap::format_kind::h264 && m.h264_decoder;
    return kind == camtap::format_kind::raw || (kind == camtap::format_kind::mjpeg && m.jpeg_decoder);
  };
  std::optional<camtap::source_caps> best;
  const auto consider = [&](std::uint32_t fourcc, int width, int height,
                            const std::vector<camtap::interval_offer>& intervals) {
    if (width <= 0 || height <= 0 || width > best_width || height > best_height) return;
    if (theora && !camtap::size_fits_raw_caps(width, height)) return;
    for (const camtap::interval_offer& e : intervals) {
      const auto interval = best_interval(e);
      if (!interval) continue;
      const long long area = static_cast<long long>(width) * height;
      const long long best_area = best ? static_cast<long long>(best->width) * best->height : -1;
      // Larger first; at the same size the shorter interval (the higher rate).
      const bool better = !best || area > best_area ||
                          (area == best_area && std::uint64_t{interval->numerator} * best->frame_interval.denominator <
                                                    std::uint64_t{best->frame_interval.numerator} * interval->denominator);
      // Intervals are compared by cross-multiplying in 64 bits: 1/30 beats 1/25 because 1 * 25 < 1
      // * 30. The comparison is strict, so of two equal offers the first one read stays.
      if (better) best = camtap::source_caps{fourcc, width, height, *interval};
    }
  };
  // The first pass tries raw and MJPEG, the second H.264 that has to be decoded. The second runs
  // only if the first found nothing, so a larger H.264 picture does not displace a smaller raw
  // one.
  for (const bool h264_only : {false, true}) {
    for (const camtap::format_offer& f : offers.formats) {
      if (!takes(camtap::kind_of_format(f.fourcc), h264_only)) continue;
      for (const camtap::size_offer& s : f.sizes) {
        if (s.type == camtap::offer_type::discrete) {
          consider(f.fourcc, s.width, s.height, s.intervals);
          continue;
        }
        const int width = largest_within(s.width, s.max_width, s.step_width, best_width);
        const int height = largest_within(s.height, s.max_height, s.step_height, best_height);
        for (const camtap::intervals_at_size& at : s.range_intervals)
          if (at.width == width && at.height == height) consider(f.fourcc, width, height, at.intervals);
        // Where the driver was asked at other sizes only, the range's largest answers
        // for a smaller frame (which gives no lower rate).
        if (!s.range_intervals.empty()) consider(f.fourcc, width, height, s.range_intervals.back().intervals);
      }
    }
    // With the camera's own H.264 asked for, both passes would accept the same formats, so a
    // second one could add nothing.
    if (best || (q.h264 && q.native_h264)) break;
  }
  return best;
}

std::vector<std::string> video_devices() {
  std::vector<int> numbers;
  auto take = [&](const std::string& name) {
    // Takes names made of "video" and at least one digit; "video" alone or "video-cam" is refused.
    // The digit test receives unsigned char because isdigit is undefined for negative values.
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) return;
    if (!std::all_of(name.begin() + 5, name.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; })) return;
    // At most four digits are left after this check, so stoi cannot overflow.
    if (name.size() > 9) return;
    const int number = std::stoi(name.substr(5));
    struct stat st {};
    // Only character devices count, and a number already found is not added again, since the
    // directory scan and the search by name can both reach the same node.
    if (stat(("/dev/" + name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        std::find(numbers.begin(), numbers.end(), number) == numbers.end())
      numbers.push_back(number);
  };
  if (DIR* dir = opendir("/dev")) {
    while (const dirent* entry = readdir(dir)) take(entry->d_name);
    closedir(dir);
  }
  // A node that answers stat but is not in the directory (a device emulated in user
  // space) is found by its name.
  for (int number = 0; number < 64; ++number) take("video" + std::to_string(number));
  // readdir gives no useful order, and sorting the numbers instead of the names puts video2 before
  // video10.
  std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> devices;
  for (int number : numbers) devices.push_back("/dev/video" + std::to_string(number));
  return devices;
}

std::string rate_text(frame_rate rate) {
  // A rate from the user may not be in lowest terms, so it is reduced first: 60/2 prints as 30,
  // while 30000/1001 keeps its fraction.
  const frame_rate r = reduced(static_cast<std::uint32_t>(rate.numerator), static_cast<std::uint32_t>(rate.denominator));
  return r.denominator == 1 ? std::to_string(r.numerator)
                            : std::to_string(r.numerator) + "/" + std::to_string(r.denominator);
}

// "1280x720@30", and with the format "MJPG 1280x720@30".
std::string size_and_rate(const camtap::source_caps& s) {
  // The source stores seconds per frame, so the terms are swapped: an interval of 1/30 prints as
  // 30.
  return size_text(s.width, s.height) + "@" + rate_text(reduced(s.frame_interval.denominator, s.frame_interval.numerator));
}
std::string source_text(const camtap::source_caps& s) { return fourcc_text(s.fourcc) + " " + size_and_rate(s); }

std::string road_text(const road& r) {
  const camtap::source_choice& c = r.choice;
  // Without a source (PipeWire's nodes, a camera camtap takes nothing of), the kind of
  // picture the road takes.
  const auto from = [&c](const char* raw, const char* mjpeg, const char* negotiated) -> std::string {
    // A known source is the most exact answer, so its format, size and rate take precedence over
    // the general words for the path.
    if (c.source) return source_text(*c.source);
    switch (c.path) {
      case capture_path::encodebin_raw_rate:
      case capture_path::theora_raw_rate:
        return raw;
      case capture_path::encodebin_mjpeg_rate:
      case capture_path::theora_mjpeg_rate:
        return mjpeg;
      default:
        return negotiated;
    }
  };
  const bool changed = c.size != camtap::size_change::none || c.rate != camtap::rate_change::none;
  switch (camtap::kind_of(c.path)) {
    case camtap::road_kind::capture_element:
      return "capture element -> H.264";
    case camtap::road_kind::camera:
      // With a source, the camera's real size and rate are shown only if they differ from what was
      // asked. Without one the figures are unknown, so the text just says which of them is the
      // camera's own.
      if (c.source) return changed ? "camera's H.264 " + size_and_rate(*c.source) : "camera's H.264";
      if (c.size != camtap::size_change::none) return "camera's H.264 (its own size)";
      if (c.rate != camtap::rate_change::none) return "camera's H.264 (its own rate)";
      return "camera's H.264";
    case camtap::road_kind::encodebin:
      return from("raw", "MJPEG", "raw, converted") + " -> H.264 (encodebin)";
    case camtap::road_kind::theora:
      break;
  }
  std::string text = from("raw", "MJPEG", "raw, camera's rate") + " -> Theora";
  if (c.size_fallback) text += " at " + size_text(c.width, c.height);
  return text;
}

std::string listing_text(const camera& c) {
  std::string out = c.device + ": ";
  // An unusable device gets a single line, as none of its other fields have been filled in.
  if (!c.problem.empty()) return out + c.problem + "\n";
  out += c.card + " (" + c.driver + ")\n";
  if (c.formats.empty()) out += "  no formats listed\n";
  for (const format_offer& f : c.formats) {
    out += "  " + fourcc_text(f.fourcc) + " (" + f.description + ")\n";
    for (const size_offer& s : f.sizes) {
      if (s.kind != step_kind::discrete) {
        out += "    " + size_text(s.width, s.height) + " to " + size_text(s.max_width, s.max_height);
        if (s.kind == step_kind::stepwise) out += " in steps of " + size_text(s.step_width, s.step_height);
        out += "\n";
        continue;
      }
      out += "    " + size_text(s.width, s.height) + ":";
      // The step text is collected here and added after "fps", so that it does not break up the
      // list of rates. A line reads "640x480: 30, 15 fps".
      std::string steps;
      const char* separator = " ";
      for (const rate_offer& r : s.rates) {
        out += separator;
        separator = ", ";
        out += r.kind == step_kind::discrete ? rate_text(r.fastest) : rate_text(r.slowest) + " to " + rate_text(r.fastest);
        if (r.kind == step_kind::stepwise) steps = " (interval steps of " + rate_text(r.step_interval) + " s)";
      }
      out += s.rates.empty() ? " no rates listed\n" : " fps" + steps + "\n";
    }
  }
  // As v4l2-ctl -l lists them; --control NAME=VALUE sets one.
  if (!c.controls.empty()) {
    out += "  controls (--control NAME=VALUE):\n";
    std::string listing = camtap::controls_listing(c.controls);
    for (std::size_t at = 0; at < listing.size();) {
      const std::size_t end = listing.find('\n', at);
      out += "  " + listing.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  // The table of roads, its columns as wide as their longest entry.
  std::vector<std::vector<std::string>> table = {{"size@rate", "-e", "-e -a", "Theora"}};
  for (const road_row& row : c.roads)
    table.push_back({size_text(row.width, row.height) + "@" + rate_text(row.rate) + (row.asked ? " *" : ""),
                     road_text(row.h264), road_text(row.native), road_text(row.theora)});
  std::size_t widths[4] = {};
  for (const auto& line : table)
    for (std::size_t column = 0; column < 4; ++column) widths[column] = std::max(widths[column], line[column].size());
  out += "  camtap's road at each size (-w -h -N -D):\n";
  for (const auto& line : table) {
    std::string text = "   ";
    // Cells are padded to the column's width plus one space, except the last, so that no line ends
    // in blanks.
    for (std::size_t column = 0; column < 4; ++column)
      text += " " + line[column] + (column < 3 ? std::string(widths[column] - line[column].size() + 1, ' ') : "");
    out += text + "\n";
  }
  out += "    * the size and rate asked (352x288@15 unless -w -h -N -D say otherwise)\n"
         "    FORMAT WxH@RATE: what camtap takes of the camera; where it differs from the row,\n"
         "    encodebin scales it and repeats or drops frames, Theora scales it and keeps its rate\n";
  // The explanation of "converted" is added only if some row has no source for its H.264 road,
  // since road_text uses that word only without one.
  if (std::any_of(c.roads.begin(), c.roads.end(), [](const road_row& row) { return !row.h264.choice.source; }))
    out += "    converted: the camera offers neither raw nor MJPEG at that size and rate, so\n"
           "    encodebin scales its picture and repeats or drops frames\n";
  return out;
}

// Lists in full sentences how the video will differ from the request. An empty list means there is
// nothing to tell.
std::vector<std::string> road_warnings(const road& r, const request& q) {
  // A V4L2 camera: the road decision's own words, as camtap tells them.
  if (r.choice.source) {
    const std::string text = camtap::change_text(r.choice, r.ask);
    if (text.empty()) return {};
    return {text};
  }
  std::vector<std::string> warnings;
  const std::string asked = size_text(q.width, q.height) + " at " + rate_text(q.rate) + " fps";
  // From here on there is no source, and the path has to explain the difference. Paths that meet
  // the request are listed with an empty case; with no default, a compiler that checks enum
  // switches can point out a path added later.
  switch (r.choice.path) {
    case capture_path::encodebin_negotiated:
      warnings.push_back("the camera offers no raw or MJPEG picture at " + asked +
                         ": encodebin scales what it gives and repeats or drops frames to make the rate");
      break;
    case capture_path::theora_negotiated:
      warnings.push_back("the camera offers no raw or MJPEG picture at " + asked +
                         ": the video runs at the rate the camera picks");
      break;
    case capture_path::camera_h264:
      // If the size is missing the rate is marked as changed too, so the size is tested first and
      // only one of the two warnings is given.
      if (r.choice.size != camtap::size_change::none)
        warnings.push_back("the camera's own H.264 is not offered at " + size_text(q.width, q.height) +
                           ": the video has the size the camera picks");
      else if (r.choice.rate != camtap::rate_change::none)
        warnings.push_back("the camera's own H.264 is not offered at " + asked +
                           ": the camera may keep a rate of its own, and the file's times assume " +
                           rate_text(q.rate) + " fps");
      break;
    case capture_path::capture_bin_h264:
    case capture_path::encodebin_raw_rate:
    case capture_path::encodebin_mjpeg_rate:
    case capture_path::theora_raw_rate:
    case capture_path::theora_mjpeg_rate:
      break;
  }
  // This stands outside the switch because the fallback size can come together with a path that
  // has a warning of its own; both are then returned.
  if (r.choice.size_fallback)
    warnings.push_back("camtap's Theora roads take sizes in multiples of 16 only: the video is " +
                       size_text(r.choice.width, r.choice.height) + ", not " + size_text(q.width, q.height));
  return warnings;
}

}  // namespace record
