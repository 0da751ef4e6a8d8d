// SPDX-License-Identifier: MIT
#include "device.h"

#include "config.h"
#include "controls.h"
#include "frames.h"
#include "names.h"
#include "real.h"

#include <linux/videodev2.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fakecam {
namespace {

constexpr unsigned video_major = 81;
// Buffer 3 is reported at offset 3 << 24 = 0x3000000, and device_mmap shifts it back to 3. The
// offset is just a key: the mapping is made from the buffer's own memfd at 0, so a buffer longer
// than 16 MiB does not run into the next one.
constexpr int offset_shift = 24;  // buffer i is mapped at offset i << 24
constexpr uint32_t max_buffers = 32;

struct OpenFile {
  int refs = 0;
  // Its device was unplugged: every call but close fails with ENODEV. Set under the
  // device's lock, read under either (poll asks it of every device descriptor).
  std::atomic<bool> dead{false};
  unsigned minor = 0;  // of the node it was opened as
  int signal_fd = -1;  // private copy of the eventfd, so any descriptor may close first
  // Counted in Device::prio_count, so a change here must move the count as well.
  uint32_t prio = V4L2_PRIORITY_DEFAULT;
  ControlEvents events;
};

struct Buffer {
  enum class State { dequeued, queued, filling, done } state = State::dequeued;
  int memfd = -1;
  uint8_t* map = nullptr;  // the driver's own view, for filling
  uint32_t length = 0;
  uint64_t id = 0;
  int user_maps = 0;
  uint32_t bytesused = 0, sequence = 0, flags = 0;
  uint32_t frame = 0;  // index in the loop of the frame it holds
  unsigned quirks = 0;  // QuirkBit set: what the camera's quirks did to this frame
  timeval timestamp{};
};

// What a quirk did to a frame, for its trace line.
enum QuirkBit : unsigned {
  quirk_nodht = 1,
  quirk_trailing = 2,
  quirk_truncate = 4,
  quirk_error = 8,
  quirk_empty = 16,
  quirk_slow = 32,
  quirk_tsjump = 64,
  quirk_tsback = 128,
  quirk_corrupt_first = 256,
  quirk_ignore_sparm = 512,
  quirk_stall = 1024,
  quirk_noparams = 2048,
  quirk_control = 4096,
};

constexpr const char* quirk_names[] = {"nodht",  "trailing", "truncate",      "error",        "empty", "slow",
                                       "tsjump", "tsback",   "corrupt_first", "ignore_sparm", "stall", "noparams",
                                       "control"};

std::string quirks_text(unsigned bits) {
  std::string text;
  for (size_t i = 0; i < std::size(quirk_names); ++i)
    if (bits & (1u << i)) text += (text.empty() ? " quirk=" : ",") + std::string(quirk_names[i]);
  return text;
}

// One application mapping, kept by start address in Device::maps so that device_munmap can find
// the buffer it belonged to.
struct Mapping {
  size_t len;
  uint64_t buffer_id;
};

struct Device {
  size_t index = 0;  // in FAKE_V4L2_DEVICE's list
  std::atomic<unsigned> minor{0};
  std::mutex lock;
  std::condition_variable cv;
  std::string env_signature;
  Config cfg;
  std::string cfg_error;
  int trace_fd = -1;
  std::string trace_prefix;  // the path, when several devices share the trace
  // Changed under both locks, read under either: the question every replaced call
  // asks ("is this descriptor ours?") must not wait behind a frame loop being made.
  std::mutex fds_lock;
  std::unordered_map<int, OpenFile*> fds;
  std::atomic<int> nfds{0};
  int opens = 0;
  unsigned prio_count[V4L2_PRIORITY_RECORD + 1] = {};
  size_t fmt = 0, size = 0;
  uint32_t width = 0, height = 0;  // within the size entry, which may be a stepwise range
  Fraction interval{1, 30};
  std::vector<std::unique_ptr<Buffer>> bufs;  // stable addresses: CREATE_BUFS may add while streaming
  uint64_t next_buffer_id = 1;
  OpenFile* owner = nullptr;
  bool streaming = false, stopping = false;
  std::deque<uint32_t> queued, done;
  uint64_t sequence = 0, delivered = 0;
  // Frame `sequence` is loop frame (sequence + loop_skip) % L: a keyframe request moves
  // the loop on to its next IDR, while sequence numbers keep counting frames.
  uint64_t loop_skip = 0;
  bool keyframe_asked = false;
  int64_t stamp_shift_us = 0;  // tsjump's seconds so far
  int64_t last_stamp_us = 0;
  std::vector<const ControlInfo*> controls;  // offered, by increasing id
  int32_t bitrate = 0;
  std::map<uint32_t, int32_t> values;  // of the other controls that hold one
  std::shared_ptr<const FrameLoop> loop;
  std::thread producer;
  std::map<uintptr_t, Mapping> maps;
  std::atomic<int> nmaps{0};
  uint32_t unplugs = 0;  // so far, under these settings
  uint64_t epoch = 0;    // moves on at each unplug and reload: a replug due from before is void
  // The names udev keeps for it, changed by an unplug and a replug and read by every
  // path lookup once any device was unplugged: under a lock of their own, so that a
  // lookup never waits behind the device's (a frame loop being made, a blocked DQBUF).
  std::mutex names_lock;
  bool absent = false;          // between an unplug and its replug
  std::string node_now;         // its node after a replug elsewhere; empty: its own path
  std::string names_signature;  // the settings they hold under: other settings, a fresh device
};

// One per path FAKE_V4L2_DEVICE may name, never destroyed: calls may arrive during exit.
Device& dev(size_t index) {
  static Device* const devices = [] {
    auto* all = new Device[max_devices];
    for (size_t i = 0; i < max_devices; ++i) all[i].index = i;
    return all;
  }();
  return devices[index];
}

// Descriptors of every device: most calls in the process ask only this.
std::atomic<int> all_fds{0};
// Whether any device was ever unplugged: until then a path is named by the list alone.
std::atomic<bool> names_changed{false};

std::string env_signature();

// FAKE_V4L2_DEVICE's paths, read without allocating: every open and stat in the
// process asks whether its path is one of them.
std::string_view device_list() {
  const char* paths = std::getenv("FAKE_V4L2_DEVICE");
  return paths && *paths ? paths : "/dev/video0";
}

std::string_view path_at(std::string_view list, size_t index) {
  for (size_t start = 0, i = 0; i < max_devices; ++i) {
    size_t end = list.find(',', start);
    if (i == index) return list.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

struct Node {
  bool absent = false;
  std::string path;  // where the device is now, or would be back
};

// Where device `index`, listed as `home`, is now.
Node node_of(size_t index, std::string_view home) {
  if (!names_changed.load()) return Node{false, std::string(home)};
  Device& d = dev(index);
  std::lock_guard<std::mutex> hold(d.names_lock);
  if (d.names_signature.empty() || d.names_signature != env_signature()) return Node{false, std::string(home)};
  return Node{d.absent, d.node_now.empty() ? std::string(home) : d.node_now};
}

// Index of the device that `path` names (its node, or its by-id link), or -1; *gone
// when the name is one of ours that is not there now: unplugged, or left by a replug
// elsewhere.
int path_index(const char* path, bool* gone) {
  *gone = false;
  if (path == nullptr) return -1;
  std::string_view list = device_list(), wanted = path;
  // The device a by-id link names, if `path` is one.
  const size_t link = wanted.starts_with(by_id_dir) ? by_id_index(wanted).value_or(max_devices) : max_devices;
  for (size_t i = 0; i < max_devices; ++i) {
    std::string_view candidate = path_at(list, i);
    if (candidate.empty()) break;
    if (!names_changed.load()) {
      if (candidate == wanted || link == i) return static_cast<int>(i);
      continue;
    }
    Node node = node_of(i, candidate);
    if (link == i || wanted == node.path) {
      if (!node.absent) return static_cast<int>(i);
      *gone = true;
      return -1;
    }
    if (wanted == candidate) {
      *gone = true;
      return -1;
    }
  }
  return -1;
}

int path_index(const char* path) {
  bool gone = false;
  return path_index(path, &gone);
}

unsigned minor_of(std::string_view path) {
  size_t at = path.find_last_not_of("0123456789");
  std::string_view digits = path.substr(at == std::string_view::npos ? 0 : at + 1);
  if (digits.empty() || digits.size() > 3) return 0;
  unsigned n = 0;
  for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
  return n % 256;
}

Device* device_of_fd(int fd) {
  if (all_fds.load(std::memory_order_relaxed) == 0) return nullptr;
  for (size_t i = 0; i < max_devices; ++i) {
    Device& d = dev(i);
    if (d.nfds.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard<std::mutex> hold(d.fds_lock);
    if (d.fds.count(fd) != 0) return &d;
  }
  return nullptr;
}

// --- trace ---

__attribute__((format(printf, 2, 3))) void trace(Device& d, const char* format, ...) {
  if (d.trace_fd < 0) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = std::min<size_t>(static_cast<size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  // One write per line: O_APPEND keeps lines of several processes whole.
  iovec parts[] = {{d.trace_prefix.data(), d.trace_prefix.size()}, {line, len}};
  ssize_t ignored = ::writev(d.trace_fd, parts, 2);
  (void)ignored;
}

std::string result_text(int result, int error) {
  return error ? "-1 " + errno_name(error) : std::to_string(result);
}

// Consumes one injected failure for `call`, if any is left.
int injected(Device& d, const char* call) {
  // The first entry for this call that is not used up decides alone. With skip 2 and remaining 1,
  // two calls pass, the third fails, and later ones pass or fall to the next entry for the same
  // call.
  for (auto& fault : d.cfg.faults) {
    if (fault.call != call || fault.remaining == 0) continue;
    if (fault.skip > 0) {
      --fault.skip;
      return 0;
    }
    // A negative count is not lowered, so such a fault keeps failing for good.
    if (fault.remaining > 0) --fault.remaining;
    return fault.error;
  }
  return 0;
}

std::string env_signature() {
  static const char* const names[] = {"FAKE_V4L2_DEVICE", "FAKE_V4L2_FORMATS", "FAKE_V4L2_PACE",
                                      "FAKE_V4L2_STOP_AFTER", "FAKE_V4L2_FAIL", "FAKE_V4L2_GRANT_BUFFERS",
                                      "FAKE_V4L2_CAPS", "FAKE_V4L2_TRACE", "FAKE_V4L2_H264_LARGE", "FAKE_V4L2_MJPEG_WEBCAM",
                                      "FAKE_V4L2_LOOP", "FAKE_V4L2_DUMP_DIR", "FAKE_V4L2_LOOP_CACHE",
                                      "FAKE_V4L2_QUIRKS"};
  std::string signature;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    signature += value ? value : "";
    signature += '\x1f';
  }
  return signature;
}

// The controls at their defaults, as a camera just plugged in has them.
void reset_controls(Device& d) {
  d.values.clear();
  for (const ControlInfo* control : d.controls) d.values[control->id] = control->default_value;
}

std::string control_quirk_problem(Device& d);

// Settings are read when the device is first opened and, while it is closed
// everywhere, again whenever the environment changed since: a test process can
// reconfigure between opens, and counted faults keep their counts otherwise.
void load_settings(Device& d) {
  std::string signature = env_signature();
  if (signature == d.env_signature) return;
  d.env_signature = signature;
  d.cfg_error.clear();
  d.cfg = load_config(d.index, &d.cfg_error);
  d.minor.store(minor_of(d.cfg.device));
  // Other settings make a fresh device, back at its own path.
  d.unplugs = 0;
  ++d.epoch;
  d.cv.notify_all();
  {
    std::lock_guard<std::mutex> names(d.names_lock);
    d.absent = false;
    d.node_now.clear();
    d.names_signature.clear();
  }
  d.trace_prefix = d.cfg.device_count > 1 ? d.cfg.device + ": " : "";
  d.controls = offered_controls(d.cfg);
  reset_controls(d);
  if (d.cfg_error.empty() && d.cfg.quirks.control_at != 0) d.cfg_error = control_quirk_problem(d);
  if (!d.cfg_error.empty()) std::fprintf(stderr, "fakecam: %s\n", d.cfg_error.c_str());
  if (d.trace_fd >= 0) real::close(d.trace_fd);
  d.trace_fd = -1;
  if (!d.cfg.trace_path.empty()) {
    d.trace_fd = real::open(d.cfg.trace_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (d.trace_fd < 0)
      std::fprintf(stderr, "fakecam: cannot open trace file %s: %s\n", d.cfg.trace_path.c_str(),
                   std::strerror(errno));
  }
}

// --- formats ---

const PixelFormat& cur_format(Device& d) { return d.cfg.formats[d.fmt]; }
const FrameSize& cur_size(Device& d) { return d.cfg.formats[d.fmt].sizes[d.size]; }

double seconds(Fraction f) { return static_cast<double>(f.num) / f.den; }

// Brings a fraction to lowest terms that fit 32 bits: 2/60 becomes 1/30. gcd is 0 just for 0/0,
// and dividing by it must be avoided.
Fraction reduce(uint64_t num, uint64_t den) {
  uint64_t g = std::gcd(num, den);
  if (g == 0) g = 1;
  num /= g;
  den /= g;
  // Halving both sides keeps the ratio roughly while it brings them into range. A side that
  // reaches 0 this way is returned as 1, so the result never has a zero denominator.
  while (num > UINT32_MAX || den > UINT32_MAX) {
    num >>= 1;
    den >>= 1;
  }
  return Fraction{static_cast<uint32_t>(num ? num : 1), static_cast<uint32_t>(den ? den : 1)};
}

// The supported interval closest to `want` for one frame size.
Fraction nearest_interval(const IntervalSet& set, Fraction want) {
  // The strict comparison below keeps the earlier entry when two are equally near. The list must
  // not be empty.
  if (set.kind == IntervalSet::Kind::discrete) {
    Fraction best = set.discrete.front();
    for (Fraction f : set.discrete)
      if (std::fabs(seconds(f) - seconds(want)) < std::fabs(seconds(best) - seconds(want))) best = f;
    return best;
  }
  if (seconds(want) <= seconds(set.min)) return set.min;
  if (seconds(want) >= seconds(set.max)) return set.max;
  if (set.kind == IntervalSet::Kind::continuous) return reduce(want.num, want.den);
  // Rounds to a whole number of steps above the minimum. With minimum 1/60, step 1/60 and 1/29
  // asked for, the quotient is about 1.07, so k is 1 and the sum below is (1*60 + 1*1*60) /
  // (60*60) = 120/3600 = 1/30.
  double steps = std::round((seconds(want) - seconds(set.min)) / seconds(set.step));
  auto k = static_cast<uint64_t>(steps);
  Fraction f = reduce(static_cast<uint64_t>(set.min.num) * set.step.den + k * set.step.num * set.min.den,
                      static_cast<uint64_t>(set.min.den) * set.step.den);
  // Rounding up can pass the maximum when the range is not a whole number of steps.
  return seconds(f) > seconds(set.max) ? set.max : f;
}

// The first listed interval, or the shortest one, and so the highest frame rate, for a range.
Fraction default_interval(const IntervalSet& set) {
  return set.kind == IntervalSet::Kind::discrete ? set.discrete.front() : set.min;
}

struct FormatChoice {
  size_t fmt, size;
  uint32_t width, height;
};

// The grid point of a stepwise range nearest to `want`.
uint32_t on_grid(uint32_t want, uint32_t min, uint32_t max, uint32_t step) {
  if (want <= min) return min;
  if (want >= max) return max;
  return min + (want - min + step / 2) / step * step;
}

// What TRY_FMT and S_FMT settle on: among the formats of the code asked for (or the
// first format), the size nearest to the one asked for; a stepwise range offers its
// grid point nearest to it. The earlier wins a tie.
FormatChoice choose_format(Device& d, uint32_t fourcc, uint32_t width, uint32_t height) {
  const auto& formats = d.cfg.formats;
  const bool known = std::any_of(formats.begin(), formats.end(), [&](const PixelFormat& f) { return f.fourcc == fourcc; });
  FormatChoice choice{0, 0, formats[0].sizes[0].width, formats[0].sizes[0].height};
  uint64_t best = UINT64_MAX;
  for (size_t i = 0; i < formats.size(); ++i) {
    if (known ? formats[i].fourcc != fourcc : i != 0) continue;
    const auto& sizes = formats[i].sizes;
    for (size_t j = 0; j < sizes.size(); ++j) {
      const FrameSize& s = sizes[j];
      uint32_t w = s.stepwise ? on_grid(width, s.width, s.max_width, s.step_width) : s.width;
      uint32_t h = s.stepwise ? on_grid(height, s.height, s.max_height, s.step_height) : s.height;
      uint64_t distance = static_cast<uint64_t>(std::labs(static_cast<long>(w) - width)) +
                          static_cast<uint64_t>(std::labs(static_cast<long>(h) - height));
      if (distance < best) {
        best = distance;
        choice = FormatChoice{i, j, w, h};
      }
    }
  }
  return choice;
}

void fill_pix(Device& d, FormatChoice choice, v4l2_pix_format* pix) {
  const PixelFormat& format = d.cfg.formats[choice.fmt];
  std::memset(pix, 0, sizeof *pix);
  pix->width = choice.width;
  pix->height = choice.height;
  pix->pixelformat = format.fourcc;
  pix->field = V4L2_FIELD_NONE;
  pix->bytesperline = bytes_per_line(format.fourcc, choice.width);
  pix->sizeimage = image_size(format.fourcc, choice.width, choice.height);
  pix->colorspace = V4L2_COLORSPACE_SRGB;
  pix->priv = V4L2_PIX_FMT_PRIV_MAGIC;
}

const char* format_description(uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YVU420: return "Planar YVU 4:2:0";
    case V4L2_PIX_FMT_YUYV: return "YUYV 4:2:2";
    case V4L2_PIX_FMT_YUV420: return "Planar YUV 4:2:0";
    case V4L2_PIX_FMT_YYUV: return "YYUV 4:2:2";
    case V4L2_PIX_FMT_UYVY: return "UYVY 4:2:2";
    case V4L2_PIX_FMT_BGR24: return "24-bit BGR 8-8-8";
    case V4L2_PIX_FMT_RGB24: return "24-bit RGB 8-8-8";
    case V4L2_PIX_FMT_BGR32: return "32-bit BGRA/X 8-8-8-8";
    case V4L2_PIX_FMT_RGB32: return "32-bit A/XRGB 8-8-8-8";
    case V4L2_PIX_FMT_MJPEG: return "Motion-JPEG";
    case V4L2_PIX_FMT_H264: return "H.264";
    case V4L2_PIX_FMT_GREY: return "8-bit Greyscale";
    case V4L2_PIX_FMT_NV12: return "Y/CbCr 4:2:0";
    case V4L2_PIX_FMT_NV21: return "Y/CrCb 4:2:0";
    case V4L2_PIX_FMT_YVYU: return "YVYU 4:2:2";
    case V4L2_PIX_FMT_VYUY: return "VYUY 4:2:2";
    case V4L2_PIX_FMT_RGB565: return "16-bit RGB 5-6-5";
    case V4L2_PIX_FMT_JPEG: return "JFIF JPEG";
    default: return "?";
  }
}

uint32_t device_caps(Device& d) {
  uint32_t caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
  if (d.cfg.caps_removed & cap_capture) caps &= ~V4L2_CAP_VIDEO_CAPTURE;
  if (d.cfg.caps_removed & cap_streaming) caps &= ~V4L2_CAP_STREAMING;
  return caps;
}

// Packs the running kernel's release as drivers report it: "6.8.0-45-generic" gives 0x060800. The
// last part has eight bits, so 5.10.300 is held at 255 rather than spilling into the 10. A release
// that cannot be parsed leaves zeros.
uint32_t kernel_version() {
  utsname name{};
  unsigned a = 0, b = 0, c = 0;
  if (uname(&name) == 0) std::sscanf(name.release, "%u.%u.%u", &a, &b, &c);
  return (a << 16) | (b << 8) | (c > 255 ? 255 : c);
}

// --- buffers and streaming ---

void free_buffers(Device& d) {
  // The producer must be stopped before this runs, because it writes through buf->map without
  // holding the lock. stop_streaming does that for release_queue, and reqbufs refuses while
  // streaming.
  for (auto& buf : d.bufs) {
    // Mappings the application still holds stay valid (orphaned buffers).
    if (buf->map) real::munmap(buf->map, buf->length);
    if (buf->memfd >= 0) real::close(buf->memfd);
  }
  d.bufs.clear();
  d.queued.clear();
  d.done.clear();
}

// Appends buffers to those already there. On failure the ones completed so far stay in d.bufs;
// reqbufs frees them itself.
int add_buffers(Device& d, uint32_t count, uint32_t length) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages a 640x480 frame of 460800 bytes is 112.5 pages,
  // so the buffer gets 113 pages, 462848 bytes.
  length = static_cast<uint32_t>((length + page - 1) / page * page);
  for (uint32_t i = 0; i < count; ++i) {
    auto buf = std::make_unique<Buffer>();
    buf->length = length;
    buf->id = d.next_buffer_id++;
    buf->memfd = memfd_create("fakecam-buffer", MFD_CLOEXEC);
    if (buf->memfd < 0 || ftruncate(buf->memfd, length) != 0) {
      if (buf->memfd >= 0) real::close(buf->memfd);
      return ENOMEM;
    }
    // MAP_SHARED, so that what the producer writes here shows in the application's own mapping of
    // the same memfd.
    void* map = real::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buf->memfd, 0);
    if (map == MAP_FAILED) {
      real::close(buf->memfd);
      return ENOMEM;
    }
    buf->map = static_cast<uint8_t*>(map);
    d.bufs.push_back(std::move(buf));
  }
  return 0;
}

// Raises the eventfd count by one, which makes the application's descriptor readable. It goes with
// one push onto the done list.
void signal_done(OpenFile* owner) {
  uint64_t one = 1;
  ssize_t ignored = ::write(owner->signal_fd, &one, sizeof one);
  (void)ignored;
}

// Takes one off the count, as the eventfd is made with EFD_SEMAPHORE. Call it once for an entry
// that is in the done list: on a blocking descriptor with a count of 0 the read would wait with
// the device lock held.
void consume_done(OpenFile* owner) {
  uint64_t value;
  ssize_t ignored = real::read(owner->signal_fd, &value, sizeof value);
  (void)ignored;
}

// Whether frame n (from 1) is one that a quirk striking every `every`th frame hits.
bool hits(uint32_t every, uint64_t n) { return every != 0 && n % every == 0; }

// A JPEG without its DHT segments, as many USB cameras send MJPEG: decoders fall back
// on the standard tables, which are the ones the loop's encoder used.
size_t copy_without_dht(const uint8_t* jpeg, size_t size, uint8_t* out) {
  size_t in = 2, used = 2;
  std::memcpy(out, jpeg, 2);
  while (in + 4 <= size && jpeg[in] == 0xff && jpeg[in + 1] != 0xda) {
    size_t length = 2 + (static_cast<size_t>(jpeg[in + 2]) << 8 | jpeg[in + 3]);
    if (in + length > size) break;
    if (jpeg[in + 1] != 0xc4) {
      std::memcpy(out + used, jpeg + in, length);
      used += length;
    }
    in += length;
  }
  std::memcpy(out + used, jpeg + in, size - in);
  return used + size - in;
}

// Bytes that mean nothing, the same for the same seed.
void fill_noise(uint8_t* out, size_t size, uint64_t seed) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
}

// An H.264 access unit without its sequence and picture parameter sets, as a camera
// that sends them once at the start of its stream.
size_t copy_without_parameter_sets(const uint8_t* unit, size_t size, uint8_t* out) {
  size_t written = 0, from = 0;
  bool dropping = false;
  const auto flush = [&](size_t to) {
    if (!dropping) std::memcpy(out + written, unit + from, to - from), written += to - from;
  };
  for (size_t i = 0; i + 3 < size; ++i) {
    if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) continue;
    // A four-byte start code's leading zero belongs to the NAL unit it starts.
    const size_t start = i > 0 && unit[i - 1] == 0 ? i - 1 : i;
    flush(start);
    from = start;
    const int type = unit[i + 3] & 0x1f;
    dropping = type == 7 || type == 8;
    i += 2;
  }
  flush(size);
  return written;
}

// Puts loop frame `frame` into the buffer as this camera sends it, the n-th frame
// since STREAMON: the frame itself (the one copy) or what the quirks make of it.
// Returns the bytes used; *touched names the quirks that acted.
size_t fill_frame(const FrameLoop& loop, size_t frame, const Quirks& q, uint64_t n, Buffer* buf, unsigned* touched) {
  const bool jpeg = jpeg_fourcc(loop.fourcc);
  size_t size = std::min<size_t>(loop.size(frame), buf->length);
  if (n <= q.corrupt_first) {
    fill_noise(buf->map, size, n);
    *touched |= quirk_corrupt_first;
  } else if (jpeg && q.no_dht) {
    size = copy_without_dht(loop.data(frame), size, buf->map);
    *touched |= quirk_nodht;
  } else if (loop.fourcc == V4L2_PIX_FMT_H264 && q.no_params && n > 1) {
    size = copy_without_parameter_sets(loop.data(frame), size, buf->map);
    *touched |= quirk_noparams;
  } else {
    std::memcpy(buf->map, loop.data(frame), size);
  }
  if (jpeg && q.trailing) {
    size_t extra = std::min<size_t>(q.trailing, buf->length - size);
    fill_noise(buf->map + size, extra, ~n);
    size += extra;
    *touched |= quirk_trailing;
  }
  if (hits(q.truncate, n)) {
    size /= 2;
    *touched |= quirk_truncate;
  }
  if (hits(q.error, n)) {
    size /= 2;
    *touched |= quirk_error;
  }
  if (hits(q.empty, n)) {
    size = 0;
    *touched |= quirk_empty;
  }
  return size;
}

std::string node_path(Device& d) {
  std::lock_guard<std::mutex> names(d.names_lock);
  return d.node_now.empty() ? d.cfg.device : d.node_now;
}

// After the gap the path is a fresh device again, under replug_path if one is set.
void replug_later(Device* d, uint64_t epoch, std::chrono::steady_clock::time_point when) {
  std::unique_lock<std::mutex> hold(d->lock);
  if (d->cv.wait_until(hold, when, [&] { return d->epoch != epoch; })) return;
  const std::string& moved = d->cfg.quirks.replug_path;
  {
    std::lock_guard<std::mutex> names(d->names_lock);
    d->absent = false;
    if (!moved.empty()) d->node_now = moved;
  }
  reset_controls(*d);
  const std::string path = node_path(*d);
  d->minor.store(minor_of(path));
  if (d->cfg.device_count > 1) d->trace_prefix = path + ": ";
  trace(*d, "replug %s", path.c_str());
}

// As uvcvideo on a disconnect: every open file of the device is dead for good (each
// call but close fails with ENODEV, a wait in poll or DQBUF ends), the queue goes
// with it (mappings the application holds stay valid) and its names are gone until
// the replug. Called by the producer, which then ends.
void unplug(Device& d) {
  ++d.unplugs;
  const uint64_t epoch = ++d.epoch;
  for (const auto& [fd, file] : d.fds) {
    if (file->dead) continue;
    file->dead = true;
    --d.prio_count[file->prio];
    --d.opens;
    signal_done(file);
    file->events.hang_up();
  }
  d.streaming = false;
  free_buffers(d);
  d.owner = nullptr;
  // Nobody stops this producer now: it lets itself go (and has only to return), so a
  // fresh device starts its own and no finished thread is left unjoined.
  d.producer.detach();
  d.cv.notify_all();
  {
    std::lock_guard<std::mutex> names(d.names_lock);
    d.absent = true;
    d.names_signature = d.env_signature;
  }
  names_changed.store(true);
  trace(d, "unplug %s for %u ms", node_path(d).c_str(), d.cfg.quirks.unplug_ms);
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(d.cfg.quirks.unplug_ms);
  std::thread(replug_later, &d, epoch, when).detach();
}

int luma_shift(Device& d);
void change_from_outside(Device& d);

void produce(Device* d) {
  using clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> hold(d->lock);
  const Quirks& q = d->cfg.quirks;
  // A camera that ignores S_PARM runs at its size's first interval whatever it said.
  const Fraction interval = q.ignore_sparm ? default_interval(cur_size(*d).intervals) : d->interval;
  const bool other_interval = interval.num != d->interval.num || interval.den != d->interval.den;
  const auto period =
      std::chrono::nanoseconds(static_cast<int64_t>(1e9 * interval.num / interval.den * q.slow));
  auto due = clock::now() + period;
  bool stall_pending = q.stall_ms > 0, stalled = false;
  const bool unplug_pending = q.unplug_ms > 0 && d->unplugs < q.unplug_times;
  while (!d->stopping) {
    if (d->cfg.stop_after && d->delivered >= *d->cfg.stop_after) {
      d->cv.wait(hold, [&] { return d->stopping; });
      break;
    }
    if (unplug_pending && d->delivered == q.unplug_after) {
      // The camera drops off at the next frame's slot (at max pace, once a buffer
      // waits), so a reader that keeps up has the Kth frame.
      if (d->cfg.pace_max) d->cv.wait(hold, [&] { return d->stopping || !d->queued.empty(); });
      else d->cv.wait_until(hold, due, [&] { return d->stopping; });
      if (d->stopping) break;
      unplug(*d);
      return;
    }
    if (stall_pending && d->delivered == q.stall_after) {
      // The camera sends nothing for a while, then goes on as if nothing had happened.
      stall_pending = false;
      if (d->cv.wait_for(hold, std::chrono::milliseconds(q.stall_ms), [&] { return d->stopping; })) break;
      due = clock::now() + period;
      stalled = true;
    }
    if (d->cfg.pace_max) {
      d->cv.wait(hold, [&] { return d->stopping || !d->queued.empty(); });
      if (d->stopping) break;
    } else {
      // std::condition_variable waits on steady_clock with pthread_cond_clockwait(CLOCK_MONOTONIC).
      if (d->cv.wait_until(hold, due, [&] { return d->stopping; })) break;
      due += period;
      // A camera does not catch up: frames nobody had a buffer for are lost.
      for (auto now = clock::now(); now >= due; due += period) ++d->sequence;
      if (d->queued.empty()) {
        ++d->sequence;
        continue;
      }
    }
    Buffer* buf = d->bufs[d->queued.front()].get();
    uint32_t index = d->queued.front();
    d->queued.pop_front();
    buf->state = Buffer::State::filling;
    uint64_t sequence = d->sequence++;
    const uint64_t n = d->delivered + 1;
    const FrameLoop& loop = *d->loop;
    size_t frame = (sequence + d->loop_skip) % loop.count();
    // After the noise of corrupt_first, an H.264 camera starts its stream on an IDR.
    const bool after_noise = q.corrupt_first > 0 && n == q.corrupt_first + 1;
    if (d->keyframe_asked || (after_noise && loop.fourcc == V4L2_PIX_FMT_H264)) {
      // The group starts early as an encoder's would: the loop goes on from its next
      // IDR, so the stream stays the loop's own frames in coded order.
      size_t idr = loop.next_keyframe(frame);
      d->loop_skip += (idr + loop.count() - frame) % loop.count();
      frame = idr;
      d->keyframe_asked = false;
    }
    unsigned touched = stalled ? unsigned{quirk_stall} : 0u;
    stalled = false;
    if (hits(q.control_at, n) && n / q.control_at <= q.control_times) {
      change_from_outside(*d);
      touched |= quirk_control;
    }
    const int brighter = luma_shift(*d);
    if (q.slow > 1 && !d->cfg.pace_max) touched |= quirk_slow;
    if (other_interval && !d->cfg.pace_max) touched |= quirk_ignore_sparm;
    hold.unlock();
    size_t size = fill_frame(loop, frame, q, n, buf, &touched);
    if (n > q.corrupt_first) shift_luma(loop.fourcc, loop.width, loop.height, buf->map, size, brighter);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    hold.lock();
    int64_t stamp = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    if (hits(q.tsjump, n)) {
      d->stamp_shift_us += 1000000;
      touched |= quirk_tsjump;
    }
    stamp += d->stamp_shift_us;
    if (hits(q.tsback, n) && n > 1) {
      stamp = d->last_stamp_us - 500000;
      touched |= quirk_tsback;
    }
    d->last_stamp_us = stamp;
    buf->bytesused = static_cast<uint32_t>(size);
    buf->sequence = static_cast<uint32_t>(sequence);
    buf->frame = static_cast<uint32_t>(frame);
    buf->quirks = touched;
    buf->timestamp = timeval{static_cast<time_t>(stamp / 1000000), static_cast<suseconds_t>(stamp % 1000000)};
    buf->flags = 0;
    if (jpeg_fourcc(loop.fourcc)) buf->flags = V4L2_BUF_FLAG_KEYFRAME;
    if (loop.fourcc == V4L2_PIX_FMT_H264)
      buf->flags = loop.keyframes[frame] && !(touched & quirk_corrupt_first) ? V4L2_BUF_FLAG_KEYFRAME
                                                                             : V4L2_BUF_FLAG_PFRAME;
    if (touched & quirk_error) buf->flags |= V4L2_BUF_FLAG_ERROR;
    buf->state = Buffer::State::done;
    d->done.push_back(index);
    ++d->delivered;
    signal_done(d->owner);
    d->cv.notify_all();
  }
}

// Like STREAMOFF on a real queue: also hands back buffers queued before STREAMON.
void stop_streaming(Device& d, std::unique_lock<std::mutex>& hold) {
  if (d.streaming) {
    // Cleared before the lock is released, so that a DQBUF waiting on the condition gives up with
    // EINVAL.
    d.streaming = false;
    d.stopping = true;
    d.cv.notify_all();
    // The thread object is moved out while the lock is held, so another caller arriving during the
    // join sees streaming off and does not try to join it too. The lock must be released for the
    // join, since the producer needs it to finish.
    std::thread producer = std::move(d.producer);
    hold.unlock();
    producer.join();
    hold.lock();
    // Reset after the join; otherwise the next producer would leave its loop at once.
    d.stopping = false;
  }
  // The eventfd counts done buffers; the queue is emptied, so is the count.
  for (size_t i = 0; i < d.done.size(); ++i) consume_done(d.owner);
  d.queued.clear();
  d.done.clear();
  for (auto& buf : d.bufs) buf->state = Buffer::State::dequeued;
  // Wakes DQBUF callers so that they look at the streaming flag again.
  d.cv.notify_all();
}

// The order matters: stopping needs the owner's eventfd to drain the count, and the buffers may go
// just after the producer has ended.
void release_queue(Device& d, std::unique_lock<std::mutex>& hold) {
  stop_streaming(d, hold);
  free_buffers(d);
  d.owner = nullptr;
}

// The index comes by value because *b is cleared first; callers pass b->index of that same
// structure.
void fill_buffer(Device& d, uint32_t index, v4l2_buffer* b) {
  const Buffer& buf = *d.bufs[index];
  std::memset(b, 0, sizeof *b);
  b->index = index;
  b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b->memory = V4L2_MEMORY_MMAP;
  b->m.offset = index << offset_shift;
  b->length = buf.length;
  b->field = V4L2_FIELD_NONE;
  b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
  if (buf.user_maps > 0) b->flags |= V4L2_BUF_FLAG_MAPPED;
  // While a buffer is queued or being filled its size, sequence and timestamp are left at zero, as
  // they would describe an older frame. Done and dequeued buffers report the frame they hold.
  switch (buf.state) {
    case Buffer::State::queued:
    case Buffer::State::filling: b->flags |= V4L2_BUF_FLAG_QUEUED; break;
    case Buffer::State::done: b->flags |= V4L2_BUF_FLAG_DONE; [[fallthrough]];
    case Buffer::State::dequeued:
      b->bytesused = buf.bytesused;
      b->sequence = buf.sequence;
      b->timestamp = buf.timestamp;
      b->flags |= buf.flags;
      break;
  }
}

// --- ioctls ---

// Arguments cross as the kernel copies them, so a bad pointer gives EFAULT
// instead of a crash.
bool copy_from_user(void* to, const void* from, size_t len) {
  // The kernel does the copy within this same process, so an unmapped address shows up as an error
  // or a short count and not as SIGSEGV. A partial copy counts as failure.
  iovec local{to, len}, remote{const_cast<void*>(from), len};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool copy_to_user(void* to, const void* from, size_t len) {
  iovec local{const_cast<void*>(from), len}, remote{to, len};
  return process_vm_writev(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// What a handler gets besides its argument. Handlers return 0 or a positive errno value, which
// device_ioctl turns into -1 and errno. `hold` is the device lock, passed along so that dqbuf and
// streamoff can release it while they wait.
struct Call {
  Device& d;
  OpenFile* file;
  int fd;
  std::unique_lock<std::mutex>& hold;
  std::string detail;  // for the trace line
};

using Handler = int (*)(Call&, void*);

bool capture_type(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE; }

int querycap(Call& c, void* arg) {
  auto* cap = static_cast<v4l2_capability*>(arg);
  std::memset(cap, 0, sizeof *cap);
  std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "%s", "fakecam");
  std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", "Emulated Camera");
  std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "%s", "platform:fakecam");
  cap->version = kernel_version();
  cap->device_caps = device_caps(c.d);
  // `capabilities` speaks for the whole device and device_caps for this node. It is copied before
  // the node's capture flag is taken away below, so the device as a whole still shows capture.
  cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
  if (c.d.cfg.caps_removed & cap_node_capture) {
    // A camera's metadata node: the device captures video, this node only metadata.
    cap->device_caps = (cap->device_caps & ~V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_META_CAPTURE;
    cap->capabilities |= V4L2_CAP_META_CAPTURE;
  }
  return 0;
}

int enum_fmt(Call& c, void* arg) {
  auto* f = static_cast<v4l2_fmtdesc*>(arg);
  if (!capture_type(f->type) || f->index >= c.d.cfg.formats.size()) return EINVAL;
  // The structure carries both the question and the answer, so the inputs are saved before it is
  // cleared. The other enumeration handlers do the same.
  uint32_t index = f->index, type = f->type;
  std::memset(f, 0, sizeof *f);
  f->index = index;
  f->type = type;
  f->pixelformat = c.d.cfg.formats[index].fourcc;
  f->flags = compressed_fourcc(f->pixelformat) ? V4L2_FMT_FLAG_COMPRESSED : 0;
  std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "%s",
                format_description(f->pixelformat));
  return 0;
}

const PixelFormat* find_format(Device& d, uint32_t fourcc) {
  for (const auto& f : d.cfg.formats)
    if (f.fourcc == fourcc) return &f;
  return nullptr;
}

const FrameSize* find_size(const PixelFormat* format, uint32_t width, uint32_t height) {
  if (format == nullptr) return nullptr;
  for (const auto& s : format->sizes) {
    if (!s.stepwise && s.width == width && s.height == height) return &s;
    if (s.stepwise && width >= s.width && width <= s.max_width && height >= s.height && height <= s.max_height &&
        (width - s.width) % s.step_width == 0 && (height - s.height) % s.step_height == 0)
      return &s;
  }
  return nullptr;
}

int enum_framesizes(Call& c, void* arg) {
  auto* f = static_cast<v4l2_frmsizeenum*>(arg);
  const PixelFormat* format = find_format(c.d, f->pixel_format);
  if (format == nullptr || f->index >= format->sizes.size()) return EINVAL;
  uint32_t index = f->index, fourcc = f->pixel_format;
  std::memset(f, 0, sizeof *f);
  f->index = index;
  f->pixel_format = fourcc;
  const FrameSize& size = format->sizes[index];
  if (size.stepwise) {
    f->type = V4L2_FRMSIZE_TYPE_STEPWISE;
    f->stepwise = v4l2_frmsize_stepwise{size.width,  size.max_width,  size.step_width,
                                        size.height, size.max_height, size.step_height};
    return 0;
  }
  f->type = V4L2_FRMSIZE_TYPE_DISCRETE;
  f->discrete.width = size.width;
  f->discrete.height = size.height;
  return 0;
}

int enum_frameintervals(Call& c, void* arg) {
  auto* f = static_cast<v4l2_frmivalenum*>(arg);
  const FrameSize* size = find_size(find_format(c.d, f->pixel_format), f->width, f->height);
  if (size == nullptr) return EINVAL;
  const IntervalSet& set = size->intervals;
  uint32_t index = f->index, fourcc = f->pixel_format, width = f->width, height = f->height;
  bool discrete = set.kind == IntervalSet::Kind::discrete;
  // Discrete intervals take one index for each value, while a range is described whole at index 0.
  if (discrete ? index >= set.discrete.size() : index > 0) return EINVAL;
  std::memset(f, 0, sizeof *f);
  f->index = index;
  f->pixel_format = fourcc;
  f->width = width;
  f->height = height;
  if (discrete) {
    f->type = V4L2_FRMIVAL_TYPE_DISCRETE;
    f->discrete = v4l2_fract{set.discrete[index].num, set.discrete[index].den};
  } else {
    f->type = set.kind == IntervalSet::Kind::continuous ? V4L2_FRMIVAL_TYPE_CONTINUOUS : V4L2_FRMIVAL_TYPE_STEPWISE;
    f->stepwise.min = v4l2_fract{set.min.num, set.min.den};
    f->stepwise.max = v4l2_fract{set.max.num, set.max.den};
    f->stepwise.step = v4l2_fract{set.step.num, set.step.den};
  }
  return 0;
}

int g_fmt(Call& c, void* arg) {
  auto* f = static_cast<v4l2_format*>(arg);
  if (!capture_type(f->type)) return EINVAL;
  fill_pix(c.d, FormatChoice{c.d.fmt, c.d.size, c.d.width, c.d.height}, &f->fmt.pix);
  return 0;
}

int try_fmt(Call& c, void* arg) {
  auto* f = static_cast<v4l2_format*>(arg);
  if (!capture_type(f->type)) return EINVAL;
  c.detail = fourcc_text(f->fmt.pix.pixelformat) + " " + std::to_string(f->fmt.pix.width) + "x" +
             std::to_string(f->fmt.pix.height);
  fill_pix(c.d, choose_format(c.d, f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height), &f->fmt.pix);
  return 0;
}

int s_fmt(Call& c, void* arg) {
  auto* f = static_cast<v4l2_format*>(arg);
  if (!capture_type(f->type)) return EINVAL;
  c.detail = fourcc_text(f->fmt.pix.pixelformat) + " " + std::to_string(f->fmt.pix.width) + "x" +
             std::to_string(f->fmt.pix.height);
  if (!c.d.bufs.empty()) return EBUSY;  // buffers are sized for the current format
  FormatChoice choice = choose_format(c.d, f->fmt.pix.pixelformat, f->fmt.pix.width, f->fmt.pix.height);
  c.d.fmt = choice.fmt;
  c.d.size = choice.size;
  c.d.width = choice.width;
  c.d.height = choice.height;
  c.d.interval = nearest_interval(cur_size(c.d).intervals, c.d.interval);
  fill_pix(c.d, choice, &f->fmt.pix);
  return 0;
}

void fill_parm(Call& c, v4l2_streamparm* p) {
  uint32_t type = p->type;
  std::memset(p, 0, sizeof *p);
  p->type = type;
  if (!(c.d.cfg.caps_removed & cap_timeperframe)) p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
  p->parm.capture.timeperframe = v4l2_fract{c.d.interval.num, c.d.interval.den};
}

int g_parm(Call& c, void* arg) {
  auto* p = static_cast<v4l2_streamparm*>(arg);
  if (!capture_type(p->type)) return EINVAL;
  fill_parm(c, p);
  return 0;
}

int s_parm(Call& c, void* arg) {
  auto* p = static_cast<v4l2_streamparm*>(arg);
  if (!capture_type(p->type)) return EINVAL;
  v4l2_fract want = p->parm.capture.timeperframe;
  c.detail = std::to_string(want.numerator) + "/" + std::to_string(want.denominator);
  if (c.d.streaming) return EBUSY;
  if (!(c.d.cfg.caps_removed & cap_timeperframe)) {
    // 0/0 asks for the default, as with real drivers.
    Fraction asked = want.numerator && want.denominator ? Fraction{want.numerator, want.denominator}
                                                        : default_interval(cur_size(c.d).intervals);
    // A camera that ignores S_PARM says yes to anything and changes nothing.
    c.d.interval = c.d.cfg.quirks.ignore_sparm ? asked : nearest_interval(cur_size(c.d).intervals, asked);
  }
  fill_parm(c, p);
  c.detail += " -> " + std::to_string(c.d.interval.num) + "/" + std::to_string(c.d.interval.den);
  if (c.d.cfg.quirks.ignore_sparm) c.detail += quirks_text(quirk_ignore_sparm);
  return 0;
}

int enuminput(Call&, void* arg) {
  auto* in = static_cast<v4l2_input*>(arg);
  if (in->index != 0) return EINVAL;
  std::memset(in, 0, sizeof *in);
  std::snprintf(reinterpret_cast<char*>(in->name), sizeof in->name, "%s", "Camera 1");
  in->type = V4L2_INPUT_TYPE_CAMERA;
  return 0;
}

int g_input(Call&, void* arg) {
  *static_cast<int*>(arg) = 0;
  return 0;
}

int s_input(Call&, void* arg) { return *static_cast<int*>(arg) == 0 ? 0 : EINVAL; }

// The highest priority held by an open file, found from the counts; UNSET when no higher one is
// held.
uint32_t max_prio(Device& d) {
  for (uint32_t p = V4L2_PRIORITY_RECORD; p > V4L2_PRIORITY_UNSET; --p)
    if (d.prio_count[p]) return p;
  return V4L2_PRIORITY_UNSET;
}

int g_priority(Call& c, void* arg) {
  *static_cast<uint32_t*>(arg) = max_prio(c.d);
  return 0;
}

int s_priority(Call& c, void* arg) {
  uint32_t prio = *static_cast<uint32_t*>(arg);
  c.detail = std::to_string(prio);
  if (prio < V4L2_PRIORITY_BACKGROUND || prio > V4L2_PRIORITY_RECORD) return EINVAL;
  // The file moves from one count to the other under the lock, so max_prio stays in step with the
  // files' own values.
  --c.d.prio_count[c.file->prio];
  c.file->prio = prio;
  ++c.d.prio_count[prio];
  return 0;
}

uint32_t buffer_caps() { return V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS; }

// A queue without an owner is open to everyone. Allocating buffers in reqbufs or create_bufs is
// what makes a file the owner.
int queue_busy(Call& c) { return c.d.owner && c.d.owner != c.file ? EBUSY : 0; }

int reqbufs(Call& c, void* arg) {
  auto* r = static_cast<v4l2_requestbuffers*>(arg);
  c.detail = "count=" + std::to_string(r->count);
  if (c.d.cfg.caps_removed & cap_streaming) return EINVAL;
  if (!capture_type(r->type)) return EINVAL;
  r->capabilities = buffer_caps();
  r->flags = 0;
  std::memset(r->reserved, 0, sizeof r->reserved);
  if (r->memory != V4L2_MEMORY_MMAP) return EINVAL;
  if (int busy = queue_busy(c)) return busy;
  if (c.d.streaming) return EBUSY;
  free_buffers(c.d);
  c.d.owner = nullptr;
  if (r->count == 0) return 0;
  uint32_t count = c.d.cfg.grant_buffers ? *c.d.cfg.grant_buffers : std::clamp<uint32_t>(r->count, 2, max_buffers);
  r->count = 0;
  if (count == 0) return 0;
  if (int err = add_buffers(c.d, count, image_size(cur_format(c.d).fourcc, c.d.width, c.d.height))) {
    free_buffers(c.d);
    return err;
  }
  r->count = count;
  c.d.owner = c.file;
  c.detail += " -> " + std::to_string(count);
  return 0;
}

int create_bufs(Call& c, void* arg) {
  auto* cb = static_cast<v4l2_create_buffers*>(arg);
  c.detail = "count=" + std::to_string(cb->count);
  if (c.d.cfg.caps_removed & cap_streaming) return EINVAL;
  if (!capture_type(cb->format.type)) return EINVAL;
  cb->capabilities = buffer_caps();
  cb->flags = 0;
  std::memset(cb->reserved, 0, sizeof cb->reserved);
  if (cb->memory != V4L2_MEMORY_MMAP) return EINVAL;
  if (int busy = queue_busy(c)) return busy;
  cb->index = static_cast<uint32_t>(c.d.bufs.size());
  if (cb->count == 0) return 0;
  uint32_t needed = image_size(cur_format(c.d).fourcc, c.d.width, c.d.height);
  if (cb->format.fmt.pix.sizeimage < needed) return EINVAL;
  uint32_t count = std::min<uint32_t>(cb->count, max_buffers - static_cast<uint32_t>(c.d.bufs.size()));
  if (c.d.cfg.grant_buffers) count = std::min(count, *c.d.cfg.grant_buffers);
  cb->count = 0;
  if (count == 0) return 0;
  if (int err = add_buffers(c.d, count, cb->format.fmt.pix.sizeimage)) return err;
  cb->count = count;
  c.d.owner = c.file;
  c.detail += " -> " + std::to_string(count);
  return 0;
}

// Checks the type and index shared by querybuf and qbuf, before the index is used on bufs.
int check_buffer(Call& c, const v4l2_buffer* b) {
  if (!capture_type(b->type)) return EINVAL;
  if (b->index >= c.d.bufs.size()) return EINVAL;
  return 0;
}

int querybuf(Call& c, void* arg) {
  auto* b = static_cast<v4l2_buffer*>(arg);
  if (int err = check_buffer(c, b)) return err;
  fill_buffer(c.d, b->index, b);
  return 0;
}

// A buffer exported as a descriptor of its own, as videobuf2 exports a DMA-BUF: the
// memory itself (mapped at offset 0), open in the mode asked for, kept alive by the
// descriptor after the queue frees the buffer. PipeWire's V4L2 source hands buffers to
// its clients this way, and cannot hand them over at all without it.
int expbuf(Call& c, void* arg) {
  auto* e = static_cast<v4l2_exportbuffer*>(arg);
  c.detail = "index=" + std::to_string(e->index);
  if (int busy = queue_busy(c)) return busy;
  if (!capture_type(e->type) || e->index >= c.d.bufs.size() || e->plane != 0) return EINVAL;
  // Just the access mode and close-on-exec may be asked for, since the flags are handed to open as
  // they are.
  if (e->flags & ~static_cast<uint32_t>(O_CLOEXEC | O_ACCMODE)) return EINVAL;
  // A fresh open of the memfd, not a dup: a dup would share the access mode (and file
  // status flags) of the device's own read-write descriptor.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", c.d.bufs[e->index]->memfd);
  int fd = real::open(path, static_cast<int>(e->flags), 0);
  if (fd < 0) return errno;
  e->fd = fd;
  c.detail += " -> fd=" + std::to_string(fd);
  return 0;
}

int qbuf(Call& c, void* arg) {
  auto* b = static_cast<v4l2_buffer*>(arg);
  c.detail = "index=" + std::to_string(b->index);
  if (int busy = queue_busy(c)) return busy;
  if (int err = check_buffer(c, b)) return err;
  if (b->memory != V4L2_MEMORY_MMAP) return EINVAL;
  Buffer& buf = *c.d.bufs[b->index];
  // A buffer that is already queued, being filled or waiting to be dequeued is refused, so an
  // index is never in the lists twice. Queuing before STREAMON is allowed, and the producer starts
  // with those buffers.
  if (buf.state != Buffer::State::dequeued) return EINVAL;
  buf.state = Buffer::State::queued;
  c.d.queued.push_back(b->index);
  // An unpaced producer may be sleeping for want of a buffer.
  c.d.cv.notify_all();
  fill_buffer(c.d, b->index, b);
  return 0;
}

int dqbuf(Call& c, void* arg) {
  auto* b = static_cast<v4l2_buffer*>(arg);
  if (int busy = queue_busy(c)) return busy;
  if (!capture_type(b->type) || b->memory != V4L2_MEMORY_MMAP) return EINVAL;
  if (!c.d.streaming) return EINVAL;
  if (c.d.done.empty()) {
    if (real::fcntl(c.fd, F_GETFL, 0) & O_NONBLOCK) return EAGAIN;
    // STREAMOFF (or a close) ends the wait.
    c.d.cv.wait(c.hold, [&] { return !c.d.done.empty() || !c.d.streaming; });
    if (c.file->dead) return ENODEV;
    if (!c.d.streaming) return EINVAL;
  }
  uint32_t index = c.d.done.front();
  c.d.done.pop_front();
  consume_done(c.d.owner);
  c.d.bufs[index]->state = Buffer::State::dequeued;
  fill_buffer(c.d, index, b);
  // The frame's capture time (CLOCK_MONOTONIC) lets a reader measure delays from it.
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, " ts=%lld.%06ld", static_cast<long long>(b->timestamp.tv_sec),
                static_cast<long>(b->timestamp.tv_usec));
  c.detail = "index=" + std::to_string(index) + " seq=" + std::to_string(b->sequence) +
             " bytes=" + std::to_string(b->bytesused) + stamp + " loop=" + std::to_string(c.d.bufs[index]->frame) +
             quirks_text(c.d.bufs[index]->quirks);
  return 0;
}

int streamon(Call& c, void* arg) {
  if (!capture_type(*static_cast<uint32_t*>(arg))) return EINVAL;
  if (int busy = queue_busy(c)) return busy;
  if (c.d.bufs.empty()) return EINVAL;
  if (c.d.streaming) return 0;
  std::string error;
  c.d.loop = frame_loop(cur_format(c.d).fourcc, c.d.width, c.d.height, c.d.cfg.loop_length, c.d.cfg.h264_large,
                        c.d.cfg.mjpeg_webcam, c.d.cfg.loop_cache_dir, &error);
  if (!c.d.loop) {
    std::fprintf(stderr, "fakecam: %s\n", error.c_str());
    return EIO;
  }
  if (!c.d.cfg.dump_dir.empty() && !dump_loop(*c.d.loop, c.d.cfg.dump_dir))
    std::fprintf(stderr, "fakecam: cannot write frames to %s\n", c.d.cfg.dump_dir.c_str());
  c.d.streaming = true;
  c.d.sequence = 0;
  c.d.delivered = 0;
  c.d.loop_skip = 0;
  c.d.keyframe_asked = false;  // the first frame opens a group anyway
  c.d.stamp_shift_us = 0;
  c.d.producer = std::thread(produce, &c.d);
  return 0;
}

int streamoff(Call& c, void* arg) {
  if (!capture_type(*static_cast<uint32_t*>(arg))) return EINVAL;
  if (int busy = queue_busy(c)) return busy;
  stop_streaming(c.d, c.hold);
  return 0;
}

// --- controls and their events ---

const ControlInfo* find_control(Device& d, uint32_t id) {
  for (const ControlInfo* control : d.controls)
    if (control->id == id) return control;
  return nullptr;
}

// What QUERYCTRL and QUERY_EXT_CTRL describe: `id` itself or, with NEXT_CTRL, the
// control after it. None is compound, so NEXT_COMPOUND alone finds nothing.
const ControlInfo* queried_control(Device& d, uint32_t id) {
  // With NEXT_CTRL the flags are masked off and the first larger id is taken, which relies on the
  // increasing order of d.controls. Starting from id 0 gives the first control, and after the last
  // one null ends the enumeration.
  constexpr uint32_t next_flags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  if (!(id & next_flags)) return find_control(d, id);
  if (!(id & V4L2_CTRL_FLAG_NEXT_CTRL)) return nullptr;
  for (const ControlInfo* control : d.controls)
    if (control->id > (id & ~next_flags)) return control;
  return nullptr;
}

int32_t control_value(Device& d, const ControlInfo& control) {
  if (control.id == V4L2_CID_MPEG_VIDEO_BITRATE) return d.bitrate;
  if (control.type == V4L2_CTRL_TYPE_BUTTON || control.type == V4L2_CTRL_TYPE_CTRL_CLASS) return 0;
  auto found = d.values.find(control.id);
  return found != d.values.end() ? found->second : control.default_value;
}

// The flags as they stand: a manual control is inactive while its automatic one runs.
uint32_t control_flags(Device& d, const ControlInfo& control) {
  uint32_t flags = control.flags;
  if (control.automatic != 0)
    if (const ControlInfo* automatic = find_control(d, control.automatic)) {
      const bool on = control_value(d, *automatic) == control.auto_on;
      if (on != control.auto_is_not) flags |= V4L2_CTRL_FLAG_INACTIVE;
    }
  return flags;
}

// How much brighter than its default brightness the camera's raw pictures are now.
int luma_shift(Device& d) {
  const ControlInfo* brightness = find_control(d, V4L2_CID_BRIGHTNESS);
  return brightness ? control_value(d, *brightness) - brightness->default_value : 0;
}

// A control of a call, for the trace: its v4l2-ctl name, or its number.
std::string control_text(Device& d, uint32_t id) {
  if (const ControlInfo* control = find_control(d, id)) return control->trace_name;
  char number[16];
  std::snprintf(number, sizeof number, "0x%08x", id);
  return number;
}

// A control written, with the value unless it is a button (which ignores it).
std::string written_text(Device& d, uint32_t id, int32_t value) {
  const ControlInfo* control = find_control(d, id);
  bool button = control != nullptr && control->type == V4L2_CTRL_TYPE_BUTTON;
  return control_text(d, id) + (button ? "" : "=" + std::to_string(value));
}

// As the control framework checks a value before writing: a button takes any
// value and reads back 0. Out of range is refused, not clamped.
int check_value(const ControlInfo& control, int32_t* value) {
  if (control.flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
  if (control.type == V4L2_CTRL_TYPE_BUTTON) {
    *value = 0;
    return 0;
  }
  if (*value < control.minimum || *value > control.maximum) return ERANGE;
  return menu_has(control, *value) ? 0 : EINVAL;  // an item the menu skips
}

// Subscribers hear of a change, the writer only if it asked for feedback; `writer`
// is null for a program outside this process, whose file is none of these.
void tell_subscribers(Device& d, const OpenFile* writer, const ControlInfo& control, uint32_t changes) {
  std::unordered_set<OpenFile*> told;
  for (const auto& [fd, file] : d.fds) {
    if (file->dead || !told.insert(file).second) continue;
    const uint32_t* flags = file->events.subscription(control.id);
    if (flags && (file != writer || (*flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK)))
      file->events.queue(control, control_value(d, control), control_flags(d, control), changes);
  }
}

// Writes a checked value. Subscribers hear of a change, the writer only if it asked
// for feedback; a button acts, and counts as changed, on every write.
void write_value(Device& d, const OpenFile* writer, const ControlInfo& control, int32_t value) {
  bool changed = true;
  if (control.id == V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME) d.keyframe_asked = true;
  if (control.id == V4L2_CID_MPEG_VIDEO_BITRATE) {
    changed = d.bitrate != value;
    d.bitrate = value;
  }
  if (control.id != V4L2_CID_MPEG_VIDEO_BITRATE && control.type != V4L2_CTRL_TYPE_BUTTON) {
    auto& held = d.values[control.id];
    changed = held != value;
    held = value;
  }
  if (!changed) return;
  tell_subscribers(d, writer, control, V4L2_EVENT_CTRL_CH_VALUE);
  // The manual controls an automatic one governs change their flags with it.
  for (const ControlInfo* other : d.controls)
    if (other->automatic == control.id) tell_subscribers(d, writer, *other, V4L2_EVENT_CTRL_CH_FLAGS);
}

const ControlInfo* control_named(Device& d, const std::string& name) {
  for (const ControlInfo* control : d.controls)
    if (name == control->trace_name) return control;
  return nullptr;
}

// What is wrong with the control quirk on this camera, as a write of it would be
// refused; empty when nothing is.
std::string control_quirk_problem(Device& d) {
  const Quirks& q = d.cfg.quirks;
  const std::string quirk = "FAKE_V4L2_QUIRKS: control=" + q.control_name + ":" + std::to_string(q.control_value);
  const ControlInfo* control = control_named(d, q.control_name);
  if (control == nullptr) return quirk + ": the camera has no such control";
  if (control->type == V4L2_CTRL_TYPE_BUTTON || control->type == V4L2_CTRL_TYPE_CTRL_CLASS)
    return quirk + ": the control holds no value";
  int32_t value = q.control_value;
  if (int err = check_value(*control, &value)) return quirk + ": " + errno_name(err);
  return {};
}

// The control quirk strikes, as another program's S_CTRL: the quirk's value, or the
// default when the control holds that already, so that each strike is a change.
void change_from_outside(Device& d) {
  const Quirks& q = d.cfg.quirks;
  const ControlInfo& control = *control_named(d, q.control_name);
  const int32_t value = control_value(d, control) == q.control_value ? control.default_value : q.control_value;
  write_value(d, nullptr, control, value);
  trace(d, "quirk control %s=%d", control.trace_name, value);
}

int query_ext_ctrl(Call& c, void* arg) {
  auto* q = static_cast<v4l2_query_ext_ctrl*>(arg);
  const ControlInfo* control = queried_control(c.d, q->id);
  c.detail = control ? control->trace_name : control_text(c.d, q->id);
  if (control == nullptr) return EINVAL;
  fill_query(*control, control_flags(c.d, *control), q);
  return 0;
}

// Asks through the extended query and narrows the answer to the older structure, so the two
// requests cannot disagree.
int queryctrl(Call& c, void* arg) {
  auto* q = static_cast<v4l2_queryctrl*>(arg);
  v4l2_query_ext_ctrl ext{};
  ext.id = q->id;
  if (int err = query_ext_ctrl(c, &ext)) return err;
  std::memset(q, 0, sizeof *q);
  q->id = ext.id;
  q->type = ext.type;
  std::memcpy(q->name, ext.name, sizeof q->name);
  q->minimum = static_cast<int32_t>(ext.minimum);
  q->maximum = static_cast<int32_t>(ext.maximum);
  q->step = static_cast<int32_t>(ext.step);
  q->default_value = static_cast<int32_t>(ext.default_value);
  q->flags = ext.flags;
  return 0;
}

int querymenu(Call& c, void* arg) {
  auto* q = static_cast<v4l2_querymenu*>(arg);
  const ControlInfo* control = find_control(c.d, q->id);
  c.detail = control_text(c.d, q->id) + " index=" + std::to_string(q->index);
  if (control == nullptr || control->menu == nullptr) return EINVAL;
  const auto index = static_cast<int64_t>(q->index);
  if (index < control->minimum || index > control->maximum || control->menu[index] == nullptr) return EINVAL;
  std::memset(q->name, 0, sizeof q->name);
  std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", control->menu[index]);
  q->reserved = 0;
  return 0;
}

int g_ctrl(Call& c, void* arg) {
  auto* ctrl = static_cast<v4l2_control*>(arg);
  c.detail = control_text(c.d, ctrl->id);
  const ControlInfo* control = find_control(c.d, ctrl->id);
  if (control == nullptr) return EINVAL;
  if (control->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
  ctrl->value = control_value(c.d, *control);
  return 0;
}

int s_ctrl(Call& c, void* arg) {
  auto* ctrl = static_cast<v4l2_control*>(arg);
  c.detail = written_text(c.d, ctrl->id, ctrl->value);
  const ControlInfo* control = find_control(c.d, ctrl->id);
  if (control == nullptr) return EINVAL;
  if (int err = check_value(*control, &ctrl->value)) return err;
  write_value(c.d, c.file, *control, ctrl->value);
  return 0;
}

enum class Access { get, check, set };

// G/TRY/S_EXT_CTRLS on controls already copied in. error_idx is the failing control
// for TRY, and the count for G and S (nothing was read or written).
int ext_ctrls_on(Call& c, v4l2_ext_controls* cs, std::vector<v4l2_ext_control>& list, Access access) {
  for (auto& item : list) {
    item.reserved2[0] = 0;
    c.detail += c.detail.empty() ? "" : " ";
    c.detail += access == Access::get ? control_text(c.d, item.id) : written_text(c.d, item.id, item.value);
  }
  // Request values need a media device, which a webcam has not.
  if (cs->which == V4L2_CTRL_WHICH_REQUEST_VAL) return EINVAL;
  if (cs->which == V4L2_CTRL_WHICH_DEF_VAL && access != Access::get) return EINVAL;
  const bool any_class = cs->which == V4L2_CTRL_WHICH_CUR_VAL || cs->which == V4L2_CTRL_WHICH_DEF_VAL;
  if (list.empty()) return any_class || find_control(c.d, cs->which | 1) ? 0 : EINVAL;
  const auto failed = [&](size_t i, int err) {
    if (access == Access::check) cs->error_idx = static_cast<uint32_t>(i);
    return err;
  };
  std::vector<const ControlInfo*> controls;
  for (size_t i = 0; i < list.size(); ++i) {
    const ControlInfo* control = find_control(c.d, list[i].id);
    if (control == nullptr || (!any_class && V4L2_CTRL_ID2WHICH(list[i].id) != cs->which)) return failed(i, EINVAL);
    controls.push_back(control);
  }
  if (access == Access::get) {
    for (const ControlInfo* control : controls)
      if (control->flags & V4L2_CTRL_FLAG_WRITE_ONLY) return EACCES;
    for (size_t i = 0; i < list.size(); ++i)
      list[i].value = cs->which == V4L2_CTRL_WHICH_DEF_VAL ? controls[i]->default_value
                                                            : control_value(c.d, *controls[i]);
    return 0;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    int32_t value = list[i].value;  // the array is packed
    if (int err = check_value(*controls[i], &value)) return failed(i, err);
    list[i].value = value;
  }
  if (access == Access::set)
    for (size_t i = 0; i < list.size(); ++i) write_value(c.d, c.file, *controls[i], list[i].value);
  return 0;
}

// The array behind `controls` crosses like the argument itself, in and back out.
int ext_ctrls(Call& c, void* arg, Access access) {
  auto* cs = static_cast<v4l2_ext_controls*>(arg);
  cs->reserved[0] = 0;
  // The count stands for "no single control to blame". TRY overwrites it with the index of the
  // failing control.
  cs->error_idx = cs->count;
  // The count comes from the caller, so it is limited before memory is allocated for it.
  if (cs->count > V4L2_CID_MAX_CTRLS) return EINVAL;
  std::vector<v4l2_ext_control> list(cs->count);
  const size_t bytes = list.size() * sizeof(v4l2_ext_control);
  if (bytes > 0 && !copy_from_user(list.data(), cs->controls, bytes)) return EFAULT;
  int err = ext_ctrls_on(c, cs, list, access);
  // Copied back after a failure as well. A failed copy replaces the earlier result with EFAULT.
  if (bytes > 0 && !copy_to_user(cs->controls, list.data(), bytes)) err = EFAULT;
  return err;
}

int g_ext_ctrls(Call& c, void* arg) { return ext_ctrls(c, arg, Access::get); }
int try_ext_ctrls(Call& c, void* arg) { return ext_ctrls(c, arg, Access::check); }
int s_ext_ctrls(Call& c, void* arg) { return ext_ctrls(c, arg, Access::set); }

int subscribe_event(Call& c, void* arg) {
  auto* sub = static_cast<v4l2_event_subscription*>(arg);
  c.detail = "type=" + std::to_string(sub->type) + " " + control_text(c.d, sub->id);
  const ControlInfo* control = sub->type == V4L2_EVENT_CTRL ? find_control(c.d, sub->id) : nullptr;
  if (control == nullptr) return EINVAL;
  if (c.file->events.subscription(control->id)) return 0;
  c.file->events.subscribe(control->id, sub->flags);
  // The state at once when asked for; a class control has none.
  if ((sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) && control->type != V4L2_CTRL_TYPE_CTRL_CLASS)
    c.file->events.queue(*control, control_value(c.d, *control), control_flags(c.d, *control),
                         V4L2_EVENT_CTRL_CH_FLAGS |
                             (control->flags & V4L2_CTRL_FLAG_WRITE_ONLY ? 0 : V4L2_EVENT_CTRL_CH_VALUE));
  return 0;
}

int unsubscribe_event(Call& c, void* arg) {
  auto* sub = static_cast<v4l2_event_subscription*>(arg);
  if (sub->type == V4L2_EVENT_ALL) c.file->events.unsubscribe_all();
  else if (sub->type == V4L2_EVENT_CTRL) c.file->events.unsubscribe(sub->id);
  // Other event types, and controls without a subscription, are accepted too.
  return 0;
}

// Never waits: with nothing pending it answers as a non-blocking descriptor does.
int dqevent(Call& c, void* arg) {
  auto* event = static_cast<v4l2_event*>(arg);
  if (!c.file->events.dequeue(event)) return ENOENT;
  c.detail = control_text(c.d, event->id) + " changes=" + std::to_string(event->u.ctrl.changes);
  return 0;
}

// Bits, combined in the table below and tested by device_ioctl before and after the handler.
enum IoctlFlag : unsigned {
  prio_checked = 1,     // refused with EBUSY while another open file has a higher priority
  copied_on_error = 2,  // the argument goes back even when the call fails (error_idx)
  needs_controls = 4,   // ENOTTY when no control is offered, as from a driver without any
};

struct IoctlInfo {
  uint32_t request;
  const char* name;
  Handler handler;  // null: known by name (for traces and faults) but not supported
  unsigned flags;   // IoctlFlag
};

// The request's spelling becomes its name, as in "VIDIOC_QBUF"; that name appears in the trace and
// is what an injected fault must match.
#define IOCTL(req, handler, flags) {static_cast<uint32_t>(req), #req, handler, flags}
const IoctlInfo ioctls[] = {
    IOCTL(VIDIOC_QUERYCAP, querycap, 0),
    IOCTL(VIDIOC_ENUM_FMT, enum_fmt, 0),
    IOCTL(VIDIOC_G_FMT, g_fmt, 0),
    IOCTL(VIDIOC_S_FMT, s_fmt, prio_checked),
    IOCTL(VIDIOC_TRY_FMT, try_fmt, 0),
    IOCTL(VIDIOC_ENUM_FRAMESIZES, enum_framesizes, 0),
    IOCTL(VIDIOC_ENUM_FRAMEINTERVALS, enum_frameintervals, 0),
    IOCTL(VIDIOC_G_PARM, g_parm, 0),
    IOCTL(VIDIOC_S_PARM, s_parm, prio_checked),
    IOCTL(VIDIOC_ENUMINPUT, enuminput, 0),
    IOCTL(VIDIOC_G_INPUT, g_input, 0),
    IOCTL(VIDIOC_S_INPUT, s_input, prio_checked),
    IOCTL(VIDIOC_G_PRIORITY, g_priority, 0),
    IOCTL(VIDIOC_S_PRIORITY, s_priority, prio_checked),
    IOCTL(VIDIOC_REQBUFS, reqbufs, prio_checked),
    IOCTL(VIDIOC_CREATE_BUFS, create_bufs, prio_checked),
    IOCTL(VIDIOC_QUERYBUF, querybuf, 0),
    IOCTL(VIDIOC_QBUF, qbuf, 0),
    IOCTL(VIDIOC_DQBUF, dqbuf, 0),
    IOCTL(VIDIOC_STREAMON, streamon, prio_checked),
    IOCTL(VIDIOC_STREAMOFF, streamoff, prio_checked),
    IOCTL(VIDIOC_EXPBUF, expbuf, 0),
    IOCTL(VIDIOC_PREPARE_BUF, nullptr, 0),
    IOCTL(VIDIOC_ENUMSTD, nullptr, 0),
    IOCTL(VIDIOC_G_STD, nullptr, 0),
    IOCTL(VIDIOC_S_STD, nullptr, 0),
    IOCTL(VIDIOC_QUERYSTD, nullptr, 0),
    IOCTL(VIDIOC_QUERYCTRL, queryctrl, needs_controls),
    IOCTL(VIDIOC_QUERY_EXT_CTRL, query_ext_ctrl, needs_controls),
    IOCTL(VIDIOC_QUERYMENU, querymenu, needs_controls),
    IOCTL(VIDIOC_G_CTRL, g_ctrl, needs_controls),
    IOCTL(VIDIOC_S_CTRL, s_ctrl, needs_controls | prio_checked),
    IOCTL(VIDIOC_G_EXT_CTRLS, g_ext_ctrls, needs_controls | copied_on_error),
    IOCTL(VIDIOC_S_EXT_CTRLS, s_ext_ctrls, needs_controls | copied_on_error | prio_checked),
    IOCTL(VIDIOC_TRY_EXT_CTRLS, try_ext_ctrls, needs_controls | copied_on_error),
    IOCTL(VIDIOC_G_SELECTION, nullptr, 0),
    IOCTL(VIDIOC_S_SELECTION, nullptr, 0),
    IOCTL(VIDIOC_CROPCAP, nullptr, 0),
    IOCTL(VIDIOC_G_CROP, nullptr, 0),
    IOCTL(VIDIOC_S_CROP, nullptr, 0),
    IOCTL(VIDIOC_SUBSCRIBE_EVENT, subscribe_event, needs_controls),
    IOCTL(VIDIOC_UNSUBSCRIBE_EVENT, unsubscribe_event, needs_controls),
    IOCTL(VIDIOC_DQEVENT, dqevent, needs_controls),
    IOCTL(VIDIOC_G_JPEGCOMP, nullptr, 0),
    IOCTL(VIDIOC_LOG_STATUS, nullptr, 0),
};
#undef IOCTL

const IoctlInfo* find_ioctl(uint32_t request) {
  for (const auto& info : ioctls)
    if (info.request == request) return &info;
  return nullptr;
}

void set_fd(Device& d, int fd, OpenFile* file) {
  std::lock_guard<std::mutex> hold(d.fds_lock);
  const int before = static_cast<int>(d.fds.size());
  if (file) d.fds[fd] = file;
  else d.fds.erase(fd);
  d.nfds.store(static_cast<int>(d.fds.size()));
  all_fds.fetch_add(static_cast<int>(d.fds.size()) - before);
}

// For callers that hold the device lock, which is enough for reading the map.
OpenFile* file_of(Device& d, int fd) {
  auto it = d.fds.find(fd);
  return it == d.fds.end() ? nullptr : it->second;
}

int fail(int error) {
  errno = error;
  return -1;
}

void close_file(Device& d, OpenFile* file, std::unique_lock<std::mutex>& hold) {
  if (--file->refs > 0) return;
  if (!file->dead) {  // a dead one left the device at the unplug
    if (d.owner == file) release_queue(d, hold);
    --d.prio_count[file->prio];
    --d.opens;
  }
  real::close(file->signal_fd);
  delete file;
}

}  // namespace

unsigned fd_minor(int fd) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return 0;
  std::lock_guard<std::mutex> hold(found->fds_lock);
  OpenFile* file = file_of(*found, fd);
  return file ? file->minor : 0;
}

Name lookup_name(const char* path) {
  Name name;
  if (path == nullptr) return name;
  std::string_view wanted = path, list = device_list();
  if (directory_of(wanted) != Directory::none) {
    // udev removes a directory with its last link.
    name.kind = Name::Kind::gone;
    for (size_t i = 0; i < max_devices && !path_at(list, i).empty(); ++i)
      if (!node_of(i, path_at(list, i)).absent) name.kind = Name::Kind::directory;
    return name;
  }
  bool gone = false;
  const int index = path_index(path, &gone);
  if (gone) name.kind = Name::Kind::gone;
  if (index < 0) return name;
  name.path = node_of(static_cast<size_t>(index), path_at(list, static_cast<size_t>(index))).path;
  name.minor = minor_of(name.path);
  name.kind = Name::Kind::node;
  if (wanted.starts_with(by_id_dir)) {
    name.kind = Name::Kind::link;
    name.target = link_target(name.path);
  }
  return name;
}

std::vector<DirectoryEntry> directory_entries(Directory which) {
  std::vector<DirectoryEntry> entries{{".", DT_DIR}, {"..", DT_DIR}};
  if (which == Directory::v4l) entries.push_back({"by-id", DT_DIR});
  std::string_view list = device_list();
  for (size_t i = 0; which == Directory::by_id && i < max_devices && !path_at(list, i).empty(); ++i)
    if (!node_of(i, path_at(list, i)).absent) entries.push_back({by_id_name(i), DT_LNK});
  return entries;
}

// Nothing, or the N of the device whose uevent file `path` is.
std::optional<unsigned> uevent_minor(const char* path) {
  unsigned minor = 0;
  int end = 0;
  if (path == nullptr || std::sscanf(path, "/sys/dev/char/81:%u/uevent%n", &minor, &end) != 1 ||
      path[end] != '\0')
    return std::nullopt;
  std::string_view list = device_list();
  for (size_t i = 0; i < max_devices; ++i) {
    std::string_view candidate = path_at(list, i);
    if (candidate.empty()) break;
    Node node = node_of(i, candidate);
    if (!node.absent && minor_of(node.path) == minor) return minor;
  }
  return std::nullopt;
}

bool is_uevent_path(const char* path) { return uevent_minor(path).has_value(); }

std::string uevent_text(const char* path) {
  unsigned minor = uevent_minor(path).value_or(0);
  char text[96];
  std::snprintf(text, sizeof text, "MAJOR=%u\nMINOR=%u\nDEVNAME=video%u\n", video_major, minor, minor);
  return text;
}

void fill_stat(unsigned minor, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(video_major, minor);
  st->st_dev = makedev(0, 5);
  st->st_ino = 0xfca0 + minor;
  st->st_nlink = 1;
  st->st_blksize = 4096;
}

int device_open(const char* path, int flags) {
  const int index = path_index(path);
  if (index < 0) return fail(ENOENT);
  Device& d = dev(static_cast<size_t>(index));
  std::unique_lock<std::mutex> hold(d.lock);
  if (d.opens == 0) load_settings(d);
  if (!d.cfg_error.empty()) {
    trace(d, "open %s = -1 EINVAL (%s)", path, d.cfg_error.c_str());
    return fail(EINVAL);
  }
  if (int err = injected(d, "open")) {
    trace(d, "open %s flags=0x%x = %s", path, static_cast<unsigned>(flags), result_text(-1, err).c_str());
    return fail(err);
  }
  int efd = eventfd(0, EFD_SEMAPHORE | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0) | ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0));
  if (efd < 0) return -1;
  int signal_fd = real::fcntl(efd, F_DUPFD_CLOEXEC, 0);
  auto* file = new OpenFile;
  if (signal_fd < 0 || !file->events.ready()) {
    int err = errno;
    delete file;
    if (signal_fd >= 0) real::close(signal_fd);
    real::close(efd);
    return fail(err);
  }
  if (d.opens == 0) {
    // A fresh first open starts from the first format and the encoder's bitrate, as
    // after plugging in. The webcam's controls keep their values, as uvcvideo's do
    // (it restores them whenever the camera powers up).
    d.fmt = 0;
    d.size = 0;
    d.width = cur_size(d).width;
    d.height = cur_size(d).height;
    d.interval = default_interval(cur_size(d).intervals);
    d.bitrate = bitrate_default;
  }
  file->refs = 1;
  file->minor = d.minor.load();
  file->signal_fd = signal_fd;
  ++d.prio_count[file->prio];
  ++d.opens;
  set_fd(d, efd, file);
  trace(d, "open %s flags=0x%x = %d", path, static_cast<unsigned>(flags), efd);
  return efd;
}

bool is_device_fd(int fd) { return device_of_fd(fd) != nullptr; }

int device_close(int fd, bool really) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return really ? real::close(fd) : 0;
  Device& d = *found;
  std::unique_lock<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, fd);
  if (file == nullptr) return really ? real::close(fd) : 0;
  set_fd(d, fd, nullptr);
  int err = really ? injected(d, "close") : 0;
  close_file(d, file, hold);
  if (!really) return 0;
  int result = real::close(fd);
  if (result != 0) err = errno;
  trace(d, "close %d = %s", fd, result_text(0, err).c_str());
  return err ? fail(err) : 0;
}

void device_dup(int oldfd, int newfd) {
  Device* found = device_of_fd(oldfd);
  if (found == nullptr || newfd < 0 || newfd == oldfd) return;
  // The copy replaced a descriptor of another device: that one is gone.
  if (Device* other = device_of_fd(newfd); other != nullptr && other != found) device_close(newfd, false);
  Device& d = *found;
  std::unique_lock<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, oldfd);
  if (file == nullptr || newfd < 0 || newfd == oldfd) return;
  if (OpenFile* replaced = file_of(d, newfd)) close_file(d, replaced, hold);
  ++file->refs;
  set_fd(d, newfd, file);
  trace(d, "dup %d = %d", oldfd, newfd);
}

int device_ioctl(int fd, unsigned long request, void* arg) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return real::ioctl(fd, request, arg);
  Device& d = *found;
  std::unique_lock<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, fd);
  if (file == nullptr) return real::ioctl(fd, request, arg);
  // Callers sign-extend the 32-bit request numbers.
  const uint32_t req = static_cast<uint32_t>(request);
  const IoctlInfo* info = find_ioctl(req);
  char unknown[16];
  std::snprintf(unknown, sizeof unknown, "0x%08x", req);
  const char* name = info ? info->name : unknown;
  int err = file->dead ? ENODEV : injected(d, name);
  if (err == 0 && (info == nullptr || info->handler == nullptr)) err = ENOTTY;
  if (err == 0 && (info->flags & needs_controls) && d.controls.empty()) err = ENOTTY;
  if (err == 0 && (info->flags & prio_checked) && file->prio < max_prio(d)) err = EBUSY;
  Call call{d, file, fd, hold, {}};
  if (err == 0) {
    alignas(16) unsigned char local[1024];
    const size_t size = _IOC_SIZE(req);
    if (size > sizeof local) {
      err = ENOTTY;
    } else if (_IOC_DIR(req) & _IOC_WRITE) {
      if (!copy_from_user(local, arg, size)) err = EFAULT;
    } else {
      std::memset(local, 0, size);
    }
    if (err == 0) {
      err = info->handler(call, local);
      const bool copy_out = err == 0 || (info->flags & copied_on_error);
      if (copy_out && (_IOC_DIR(req) & _IOC_READ) && !copy_to_user(arg, local, size)) err = EFAULT;
    }
  }
  trace(d, "ioctl %d %s%s%s = %s", fd, name, call.detail.empty() ? "" : " ", call.detail.c_str(),
        result_text(0, err).c_str());
  return err ? fail(err) : 0;
}

void* device_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return real::mmap(addr, len, prot, flags, fd, offset);
  Device& d = *found;
  std::unique_lock<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, fd);
  if (file == nullptr) return real::mmap(addr, len, prot, flags, fd, offset);
  auto index = static_cast<uint64_t>(offset) >> offset_shift;
  int err = file->dead ? ENODEV : injected(d, "mmap");
  if (err == 0) {
    // Driver buffers exist only as shared, readable mappings of a whole buffer.
    int type = flags & MAP_TYPE;
    if ((type != MAP_SHARED && type != MAP_SHARED_VALIDATE) || !(prot & PROT_READ) || len == 0 ||
        (offset & ((1 << offset_shift) - 1)) != 0 || index >= d.bufs.size() || len > d.bufs[index]->length)
      err = EINVAL;
  }
  void* result = MAP_FAILED;
  if (err == 0) {
    Buffer& buf = *d.bufs[index];
    result = real::mmap(addr, len, prot, flags, buf.memfd, 0);
    if (result == MAP_FAILED) {
      err = errno;
    } else {
      ++buf.user_maps;
      d.maps[reinterpret_cast<uintptr_t>(result)] = Mapping{len, buf.id};
      d.nmaps.store(static_cast<int>(d.maps.size()));
    }
  }
  trace(d, "mmap %d index=%llu len=%zu = %s", fd, static_cast<unsigned long long>(index), len,
        err ? result_text(-1, err).c_str() : "0");
  if (err) errno = err;
  return result;
}

void device_munmap(void* addr, size_t len) {
  for (size_t i = 0; i < max_devices; ++i) {
    Device& d = dev(i);
    if (d.nmaps.load(std::memory_order_relaxed) == 0) continue;
    std::lock_guard<std::mutex> hold(d.lock);
    auto it = d.maps.find(reinterpret_cast<uintptr_t>(addr));
    if (it == d.maps.end() || it->second.len > len) continue;
    for (auto& buf : d.bufs)
      if (buf->id == it->second.buffer_id) --buf->user_maps;
    d.maps.erase(it);
    d.nmaps.store(static_cast<int>(d.maps.size()));
    trace(d, "munmap len=%zu = 0", len);
    return;
  }
}

bool device_gone(int fd) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return false;
  std::lock_guard<std::mutex> hold(found->fds_lock);
  OpenFile* file = file_of(*found, fd);
  return file != nullptr && file->dead;
}

bool device_streaming(int fd) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return false;
  Device& d = *found;
  std::lock_guard<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, fd);
  return file != nullptr && d.owner == file && d.streaming;
}

int device_event_fd(int fd) {
  Device* found = device_of_fd(fd);
  if (found == nullptr) return -1;
  Device& d = *found;
  std::lock_guard<std::mutex> hold(d.lock);
  OpenFile* file = file_of(d, fd);
  return file != nullptr ? file->events.fd() : -1;
}

}  // namespace fakecam
