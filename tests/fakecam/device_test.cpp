// SPDX-License-Identifier: MIT
// The emulated device as a V4L2 application sees it: this binary links
// libfakecam, so its own open/ioctl/mmap/poll calls reach the emulation.
#include "config.h"
#include "names.h"
#include "pattern.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests can hard-code this path because it is the default, and the fixture unsets
// FAKE_V4L2_DEVICE before each of its tests.
constexpr const char* dev_path = "/dev/video0";

const char* const all_vars[] = {"FAKE_V4L2_DEVICE", "FAKE_V4L2_FORMATS", "FAKE_V4L2_PACE",
                                "FAKE_V4L2_STOP_AFTER", "FAKE_V4L2_FAIL", "FAKE_V4L2_GRANT_BUFFERS",
                                "FAKE_V4L2_CAPS", "FAKE_V4L2_TRACE", "FAKE_V4L2_H264_LARGE", "FAKE_V4L2_MJPEG_WEBCAM",
                                "FAKE_V4L2_LOOP", "FAKE_V4L2_DUMP_DIR", "FAKE_V4L2_LOOP_CACHE", "FAKE_V4L2_QUIRKS",
                                "FAKE_V4L2_WEBCAM_CONTROLS"};

// Gives each device test a clean set of variables. Tests set their own values before opening a
// Cam, and tests that loop over configurations call SetUp() again at the top of each round to drop
// the previous round's settings.
class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : all_vars) unsetenv(name);
    // This must follow the clearing loop, because FAKE_V4L2_PACE is in the list and would be unset
    // again.
    setenv("FAKE_V4L2_PACE", "max", 1);
  }
  void TearDown() override {
    for (const char* name : all_vars) unsetenv(name);
  }
};

// One open of the device, with the steps of a capture application.
struct Cam {
  // Negative when the open failed or when a test has closed the descriptor itself; the destructor
  // then leaves it alone.
  int fd = -1;
  // The position in this list is the V4L2 buffer index, since start() maps buffers 0, 1, 2 and so
  // on in order. Calling start() twice on one Cam would append a second set and break that match.
  std::vector<std::pair<void*, size_t>> maps;

  explicit Cam(int flags = O_RDWR, const char* path = dev_path) { fd = ::open(path, flags); }
  ~Cam() {
    for (auto& [p, len] : maps) munmap(p, len);
    if (fd >= 0) ::close(fd);
  }
  Cam(const Cam&) = delete;
  Cam& operator=(const Cam&) = delete;

  // Returns the plain ioctl result and leaves errno for the caller. A driver may adjust the format
  // it is asked for, and that answer stays in the local struct, so callers ask for sizes the
  // device is expected to offer.
  int set_format(uint32_t fourcc, uint32_t w, uint32_t h) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.width = w;
    f.fmt.pix.height = h;
    return ioctl(fd, VIDIOC_S_FMT, &f);
  }
  // REQBUFS, QUERYBUF, mmap and QBUF of every buffer, STREAMON; returns the count.
  int start(uint32_t count = 4) {
    v4l2_requestbuffers r{};
    r.count = count;
    r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    r.memory = V4L2_MEMORY_MMAP;
    // The driver writes the number it granted back into r.count, and the loop and the return value
    // use that number. With FAKE_V4L2_GRANT_BUFFERS=1, start(8) maps one buffer and returns 1.
    // Each failure path returns -1 straight after the failing call, so errno still describes that
    // call.
    if (ioctl(fd, VIDIOC_REQBUFS, &r) != 0) return -1;
    for (uint32_t i = 0; i < r.count; ++i) {
      v4l2_buffer b = buffer();
      b.index = i;
      // QUERYBUF fills in the length and the offset that mmap needs. The same struct is then
      // queued, with its index already set.
      if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return -1;
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
      if (p == MAP_FAILED) return -1;
      // Recorded before the QBUF, so the destructor unmaps this buffer even if queuing it fails.
      maps.emplace_back(p, b.length);
      if (ioctl(fd, VIDIOC_QBUF, &b) != 0) return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_STREAMON, &type) != 0) return -1;
    return static_cast<int>(r.count);
  }
  // A zeroed request with the two fields each buffer ioctl needs. The index is 0 until the caller
  // or the driver sets it.
  static v4l2_buffer buffer() {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return b;
  }
  int dqbuf(v4l2_buffer* b) {
    *b = buffer();
    // The struct was reset just above, so callers may pass an uninitialised v4l2_buffer. On a
    // blocking descriptor this waits until a frame is ready or the stream stops.
    return ioctl(fd, VIDIOC_DQBUF, b);
  }
  int qbuf(const v4l2_buffer& b) {
    // Queuing works on a copy because the driver writes into the struct. The caller's b keeps the
    // index, size and flags of the frame it dequeued.
    v4l2_buffer copy = b;
    return ioctl(fd, VIDIOC_QBUF, &copy);
  }
  // Works only for buffers that this Cam mapped in start(). The bytes are stable between dqbuf()
  // and qbuf(); after that the device may fill the buffer again.
  const uint8_t* data(const v4l2_buffer& b) const { return static_cast<const uint8_t*>(maps[b.index].first); }
  bool readable(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // A wakeup with POLLERR alone counts as not readable, as do a timeout and a failed poll.
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
  }
};

// YUYV stores two pixels as Y0 U Y1 V, so the luma samples are the even bytes. Rows are taken as
// tightly packed, 2 * w bytes each.
std::vector<uint8_t> luma_of_yuyv(const uint8_t* data, int w, int h) {
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < y.size(); ++i) y[i] = data[2 * i];
  return y;
}

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id keeps test processes that run at the same time apart. Within one process, each
// caller must use a different name.
std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/fakecam-" + std::to_string(getpid()) + "-" + name;
}

// How many times `text` occurs in `haystack`.
size_t occurrences(const std::string& haystack, const std::string& text) {
  size_t n = 0;
  for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++n;
  return n;
}

// Waits, woken by inotify, until the file at `path` (which exists) holds `text`
// `times` times, or the deadline passes.
bool wait_for_text(const std::string& path, const std::string& text, size_t times = 1, int timeout_ms = 10000) {
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || inotify_add_watch(watch, path.c_str(), IN_MODIFY) < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool found = false;
  while (!(found = occurrences(read_file(path), text) >= times)) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char events[4096];
    while (::read(watch, events, sizeof events) > 0) {
    }
  }
  ::close(watch);
  return found;
}

// The names in a directory, through opendir and readdir, with their types.
std::map<std::string, unsigned char> listing(const char* dir) {
  std::map<std::string, unsigned char> names;
  DIR* d = opendir(dir);
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) names[e->d_name] = e->d_type;
  closedir(d);
  return names;
}

std::string link_of(const std::string& path) {
  char target[256];
  ssize_t n = readlink(path.c_str(), target, sizeof target);
  return n < 0 ? "" : std::string(target, static_cast<size_t>(n));
}

// --- grammar ---

TEST(Formats, Grammar) {
  std::string error;
  // Four entries but three formats, because YUYV appears twice. The interval part takes three
  // forms: a comma list is discrete, min-max is continuous, and min-max:step is stepwise.
  auto f = fakecam::parse_formats("YUYV:352x288=1/15,1/30;MJPG:640x480=1/30-1/5;H264:1920x1080=1/30-1/5:1/30;"
                                  "YUYV:640x480=1/30",
                                  &error);
  ASSERT_TRUE(f) << error;
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ(fakecam::fourcc_text((*f)[0].fourcc), "YUYV");
  ASSERT_EQ((*f)[0].sizes.size(), 2u);  // repeated code adds a size
  EXPECT_EQ((*f)[0].sizes[0].intervals.discrete.size(), 2u);
  EXPECT_EQ((*f)[1].sizes[0].intervals.kind, fakecam::IntervalSet::Kind::continuous);
  EXPECT_EQ((*f)[2].sizes[0].intervals.kind, fakecam::IntervalSet::Kind::stepwise);
  // The maximum is the longest interval, not the highest rate: of 1/30 and 1/5 it is 1/5, hence a
  // denominator of 5.
  EXPECT_EQ((*f)[2].sizes[0].intervals.max.den, 5u);

  // Among the rejected strings are an unknown code, an odd width, a zero denominator, a size
  // without intervals, swapped separators, a range without an end and a malformed step.
  for (const char* bad : {"XXXX:352x288=1/30", "YUYV:351x288=1/30", "YUYV:352x288=1/0", "YUYV:352x288",
                          "YUYV=352x288:1/30", "YUYV:352x288=1/30-", "YUYV:352x288=1/30:1-2", ""})
    EXPECT_FALSE(fakecam::parse_formats(bad, &error)) << bad;
}

TEST(Faults, Grammar) {
  std::string error;
  // The form is call=error, then an optional *count and an optional @skip. So mmap=EIO*2@5 lets
  // five calls through and then fails two. Without a count, remaining is -1 and the fault does not
  // wear off.
  auto f = fakecam::parse_faults("VIDIOC_S_FMT=EINVAL,VIDIOC_DQBUF=EAGAIN*3,open=13,mmap=EIO*2@5", &error);
  ASSERT_TRUE(f) << error;
  ASSERT_EQ(f->size(), 4u);
  EXPECT_EQ((*f)[0].remaining, -1);
  EXPECT_EQ((*f)[0].skip, 0);
  EXPECT_EQ((*f)[1].error, EAGAIN);
  EXPECT_EQ((*f)[1].remaining, 3);
  // The error may also be given as a number: 13 is EACCES on Linux.
  EXPECT_EQ((*f)[2].error, EACCES);
  EXPECT_EQ((*f)[3].remaining, 2);
  EXPECT_EQ((*f)[3].skip, 5);
  for (const char* bad : {"open", "open=ENOPE", "open=EIO*x", "=EIO", "open=EIO@", "open=EIO@-1"})
    EXPECT_FALSE(fakecam::parse_faults(bad, &error)) << bad;
  EXPECT_FALSE(fakecam::parse_caps_removed("-zoom", &error));
}

TEST(Formats, SizeRangesAndRepeatedCodes) {
  std::string error;
  auto f = fakecam::parse_formats("YU12:32x32-2592x1944/2x2=1/90-1/1;NV12:640x360=1/30;NV12:640x360=1/30;"
                                  "NV12:320x180=1/30;YUYV:640x480=1/30;YUYV:32x32-640x480/4x2=1/30",
                                  &error);
  ASSERT_TRUE(f) << error;
  ASSERT_EQ(f->size(), 5u);
  const fakecam::FrameSize& range = (*f)[0].sizes[0];
  EXPECT_TRUE(range.stepwise);
  EXPECT_EQ(std::vector<uint32_t>({range.width, range.height, range.max_width, range.max_height, range.step_width,
                                   range.step_height}),
            std::vector<uint32_t>({32, 32, 2592, 1944, 2, 2}));
  EXPECT_EQ(range.intervals.kind, fakecam::IntervalSet::Kind::continuous);
  // A size its format lists already starts a second format of the code; a new size
  // joins the last one. A range cannot share a format with other sizes.
  EXPECT_EQ((*f)[1].sizes.size(), 1u);
  EXPECT_EQ((*f)[2].sizes.size(), 2u);
  EXPECT_EQ((*f)[3].sizes.size(), 1u);
  EXPECT_TRUE((*f)[4].sizes[0].stepwise);
  for (const char* code : {"GREY", "NV12", "NV21", "YVYU", "VYUY", "RGBP", "JPEG"})
    EXPECT_TRUE(fakecam::parse_formats(std::string(code) + ":64x48=1/30", &error)) << code;
  for (const char* bad : {"YU12:32x32-2592x1944=1/30", "YU12:32x32-2592x1944/3x2=1/30", "YU12:64x64-32x32/2x2=1/30",
                          "YU12:32x32-38x32/4x2=1/30", "YU12:32x32-x/2x2=1/30", "YU12:33x32-65x32/2x2=1/30"})
    EXPECT_FALSE(fakecam::parse_formats(bad, &error)) << bad;
}

TEST(Quirks, Grammar) {
  std::string error;
  auto q = fakecam::parse_quirks("nodht,noparams,trailing=7,truncate=3,error=4,empty=5,slow=2,tsjump=6,tsback=7,"
                                 "corrupt_first=8,ignore_sparm,stall=9:250",
                                 &error);
  ASSERT_TRUE(q) << error;
  EXPECT_TRUE(q->no_dht && q->no_params && q->ignore_sparm);
  EXPECT_EQ(std::vector<uint32_t>({q->trailing, q->truncate, q->error, q->empty, q->slow, q->tsjump, q->tsback,
                                   q->corrupt_first, q->stall_after, q->stall_ms}),
            std::vector<uint32_t>({7, 3, 4, 5, 2, 6, 7, 8, 9, 250}));
  for (const char* bad : {"nodht=1", "truncate", "truncate=0", "truncate=x", "slow=0", "stall=3", "stall=3:0",
                          "stall=:5", "wobble", "error=-1"}) {
    error.clear();
    EXPECT_FALSE(fakecam::parse_quirks(bad, &error)) << bad;
    EXPECT_NE(error.find("stall=K:MS"), std::string::npos) << "the message lists the quirks: " << error;
  }
}

TEST(Quirks, UnplugGrammar) {
  const struct {
    const char* text;
    uint32_t after, ms, times;
    const char* replug_path;
  } good[] = {
      {"unplug=20:500", 20, 500, 1, ""},
      {"unplug=0:1*100", 0, 1, 100, ""},
      {"unplug=3:250,replug_path=/dev/video4", 3, 250, 1, "/dev/video4"},
  };
  for (const auto& c : good) {
    std::string error;
    auto q = fakecam::parse_quirks(c.text, &error);
    ASSERT_TRUE(q) << c.text << ": " << error;
    EXPECT_EQ(std::vector<uint32_t>({q->unplug_after, q->unplug_ms, q->unplug_times}),
              std::vector<uint32_t>({c.after, c.ms, c.times}))
        << c.text;
    EXPECT_EQ(q->replug_path, c.replug_path) << c.text;
  }
  for (const char* bad : {"unplug=3", "unplug=3:0", "unplug=:5", "unplug=3:5*0", "unplug=3:5*", "unplug=3:5*x",
                          "unplug=1000001:5", "unplug=3:3600001", "replug_path=", "replug_path=video4",
                          "replug_path=/dev/"}) {
    std::string error;
    EXPECT_FALSE(fakecam::parse_quirks(bad, &error)) << bad;
    EXPECT_NE(error.find("unplug=K:MS[*N]"), std::string::npos) << "the message lists the quirks: " << error;
  }
}

TEST(Quirks, ControlGrammar) {
  const struct {
    const char* text;
    const char* name;
    int32_t value;
    uint32_t at, times;
  } good[] = {
      {"control=brightness:200@30", "brightness", 200, 30, 1},
      {"control=pan_absolute:-3600@1*1000000", "pan_absolute", -3600, 1, 1000000},
  };
  for (const auto& c : good) {
    std::string error;
    auto q = fakecam::parse_quirks(c.text, &error);
    ASSERT_TRUE(q) << c.text << ": " << error;
    EXPECT_EQ(q->control_name, c.name);
    EXPECT_EQ(q->control_value, c.value) << c.text;
    EXPECT_EQ(std::vector<uint32_t>({q->control_at, q->control_times}), std::vector<uint32_t>({c.at, c.times}));
  }
  for (const char* bad : {"control=brightness", "control=brightness:200", "control=:200@1", "control=brightness:@1",
                          "control=brightness:x@1", "control=brightness:200@0", "control=brightness:200@1*0",
                          "control=brightness:200@", "control=brightness:4294967296@1", "control=brightness:1*2@3"}) {
    std::string error;
    EXPECT_FALSE(fakecam::parse_quirks(bad, &error)) << bad;
    EXPECT_NE(error.find("control=NAME:VALUE@K[*N]"), std::string::npos) << "the message lists the quirks: " << error;
  }
}

TEST(Names, ByIdLinks) {
  EXPECT_EQ(fakecam::by_id_name(3), "usb-fakecam_Fake_Camera_3-video-index0");
  const struct {
    const char* path;
    std::optional<size_t> index;
  } cases[] = {
      {"/dev/v4l/by-id/usb-fakecam_Fake_Camera_0-video-index0", 0},
      {"/dev/v4l/by-id/usb-fakecam_Fake_Camera_12-video-index0", 12},
      {"/dev/v4l/by-id/usb-fakecam_Fake_Camera_01-video-index0", std::nullopt},
      {"/dev/v4l/by-id/usb-fakecam_Fake_Camera_-video-index0", std::nullopt},
      {"/dev/v4l/by-id/usb-fakecam_Fake_Camera_0-video-index1", std::nullopt},
      {"/dev/v4l/by-path/usb-fakecam_Fake_Camera_0-video-index0", std::nullopt},
      {"/dev/v4l/by-id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fakecam::by_id_index(c.path), c.index) << c.path;
  EXPECT_EQ(fakecam::link_target("/dev/video2"), "../../video2");
  EXPECT_EQ(fakecam::link_target("/tmp/cams/video3"), "/tmp/cams/video3");
  EXPECT_EQ(fakecam::directory_of("/dev/v4l/"), fakecam::Directory::v4l);
  EXPECT_EQ(fakecam::directory_of("/dev/v4l/by-id"), fakecam::Directory::by_id);
  EXPECT_EQ(fakecam::directory_of("/dev/v4l/by-path"), fakecam::Directory::none);
}

TEST(Devices, EachTakesItsOwnValue) {
  for (const char* name : all_vars) unsetenv(name);
  setenv("FAKE_V4L2_DEVICE", "/dev/video0,/dev/video2", 1);
  setenv("FAKE_V4L2_FORMATS", "MJPG:352x288=1/30|H264:352x288=1/30", 1);
  setenv("FAKE_V4L2_CAPS", "-timeperframe", 1);  // one value: every device's
  setenv("FAKE_V4L2_QUIRKS", "|empty=2", 1);
  std::string error;
  fakecam::Config first = fakecam::load_config(0, &error), second = fakecam::load_config(1, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(first.device, "/dev/video0");
  EXPECT_EQ(second.device, "/dev/video2");
  EXPECT_EQ(second.minor, 2u);
  EXPECT_EQ(first.formats[0].fourcc, V4L2_PIX_FMT_MJPEG);
  EXPECT_EQ(second.formats[0].fourcc, V4L2_PIX_FMT_H264);
  EXPECT_EQ(first.caps_removed, second.caps_removed);
  EXPECT_EQ(first.quirks.empty, 0u);
  EXPECT_EQ(second.quirks.empty, 2u);
  const std::pair<const char*, const char*> bad[] = {
      {"FAKE_V4L2_FAIL", "open=EIO|open=EIO|open=EIO"},
      {"FAKE_V4L2_DEVICE", "/dev/video0,/dev/video0"},
      {"FAKE_V4L2_DEVICE", "/dev/video0,"},
      {"FAKE_V4L2_QUIRKS", "wobble|"},
  };
  for (const auto& [name, value] : bad) {
    const char* kept = std::getenv(name);
    std::string old = kept ? kept : "";
    setenv(name, value, 1);
    error.clear();
    fakecam::load_config(0, &error);
    EXPECT_EQ(error.rfind(name, 0), 0u) << value << ": " << error;
    setenv(name, old.c_str(), 1);
  }
  for (const char* name : all_vars) unsetenv(name);
}

// --- pattern ---

TEST(Pattern, RoundTripsAtEverySize) {
  const std::pair<int, int> sizes[] = {{352, 288}, {640, 480}, {1280, 720}, {1920, 1080}, {320, 240}, {176, 144}};
  for (auto [w, h] : sizes)
    for (uint32_t index : {0u, 1u, 63u, 64u, 4095u, 65535u}) {
      // The chroma planes are subsampled by two both ways, so each holds a quarter of the luma
      // samples.
      std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
      fakecam::draw_pattern(y.data(), u.data(), v.data(), w, h, index, index % 2 == 1);
      // The last argument is the row stride, equal to the width here because the planes have no
      // padding. Indexes up to 65535 are checked, far beyond the 0 to 63 that the device's loop
      // uses.
      auto read = read_sequence(y.data(), w, h, w);
      ASSERT_TRUE(read) << w << "x" << h << " #" << index;
      EXPECT_EQ(*read, index);
    }
}

TEST(Pattern, RejectsOtherPictures) {
  std::vector<uint8_t> grey(640 * 480, 128), black(640 * 480, 16);
  EXPECT_FALSE(read_sequence(grey.data(), 640, 480, 640));
  EXPECT_FALSE(read_sequence(black.data(), 640, 480, 640));
  std::vector<uint8_t> y(640 * 480), u(y.size() / 4), v(y.size() / 4);
  fakecam::draw_pattern(y.data(), u.data(), v.data(), 640, 480, 5, false);
  // The flipped cell is 16 pixels square, at columns 48 to 63 of the top rows. XOR with 0xff turns
  // dark into bright and back, so the reader sees a clear but wrong bit.
  for (int row = 0; row < 16; ++row)  // flip one data bit: parity no longer holds
    for (int col = 3 * 16; col < 4 * 16; ++col) y[row * 640 + col] ^= 0xff;
  EXPECT_FALSE(read_sequence(y.data(), 640, 480, 640));
}

// --- the device ---

TEST_F(Device, PathIsACharacterDeviceAndOtherPathsPassThrough) {
  struct stat st {};
  ASSERT_EQ(stat(dev_path, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(major(st.st_rdev), 81u);
  // Paths other than the emulated one reach the real system, so this expects a machine that has no
  // /dev/video9.
  EXPECT_NE(stat("/dev/video9", &st), 0);
  Cam cam;
  ASSERT_GE(cam.fd, 0);
  ASSERT_EQ(fstat(cam.fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  std::string uevent = read_file("/sys/dev/char/81:0/uevent");
  EXPECT_NE(uevent.find("DEVNAME=video0"), std::string::npos);
}

TEST_F(Device, EnumeratesTheConfiguredFormats) {
  setenv("FAKE_V4L2_FORMATS", "MJPG:640x480=1/30-1/5:1/30;H264:1920x1080=1/30", 1);
  Cam cam;
  ASSERT_GE(cam.fd, 0);
  v4l2_fmtdesc d{};
  d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FMT, &d), 0);
  EXPECT_EQ(d.pixelformat, V4L2_PIX_FMT_MJPEG);
  EXPECT_TRUE(d.flags & V4L2_FMT_FLAG_COMPRESSED);
  // Two formats are configured, at indexes 0 and 1, so index 2 is the first past the end. An
  // application's enumeration loop stops on this failure.
  d.index = 2;
  EXPECT_NE(ioctl(cam.fd, VIDIOC_ENUM_FMT, &d), 0);
  v4l2_frmivalenum iv{};
  iv.pixel_format = V4L2_PIX_FMT_MJPEG;
  iv.width = 640;
  iv.height = 480;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
  EXPECT_EQ(iv.type, static_cast<uint32_t>(V4L2_FRMIVAL_TYPE_STEPWISE));
  // Stepwise 1/30 .. 6/30: 1/11 is nearest to 3/30 = 1/10.
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  p.parm.capture.timeperframe = {1, 11};
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_PARM, &p), 0);
  // Cross-multiplying accepts any spelling of a tenth, such as 1/10 or 3/30. The neighbouring step
  // 2/30 is about 0.024 s away from 1/11, while 3/30 is about 0.009 s away.
  EXPECT_EQ(p.parm.capture.timeperframe.numerator * 10, p.parm.capture.timeperframe.denominator);
}

TEST_F(Device, FramesCarryTheirSequenceInOrder) {
  Cam cam;
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 640, 480), 0);
  ASSERT_GT(cam.start(), 0);
  // Seventy frames go past the end of the 64-frame loop: frame 64 has sequence 64 but shows
  // picture 0 again, which tells the two counters apart.
  for (uint32_t expected = 0; expected < 70; ++expected) {
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(b.sequence, expected);
    EXPECT_FALSE(b.flags & V4L2_BUF_FLAG_DONE);
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
    EXPECT_EQ(b.bytesused, 640u * 480 * 2);
    auto y = luma_of_yuyv(cam.data(b), 640, 480);
    auto index = read_sequence(y.data(), 640, 480, 640);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, expected % 64);  // the index within the 64-frame loop
    // Without requeuing, the device would run out of its few buffers and the blocking dqbuf()
    // would wait forever.
    ASSERT_EQ(cam.qbuf(b), 0);
  }
}

TEST_F(Device, CompressedFramesAreRealStreams) {
  setenv("FAKE_V4L2_FORMATS", "MJPG:352x288=1/30;H264:352x288=1/30", 1);
  for (uint32_t fourcc : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_H264}) {
    // A new open for each format, because the destructor at the end of the round releases the
    // buffers and the queue before the next set_format().
    Cam cam;
    ASSERT_EQ(cam.set_format(fourcc, 352, 288), 0);
    ASSERT_GT(cam.start(), 0);
    // Seventeen frames cover one whole group of 16 and the IDR frame that opens the next one, at i
    // = 16.
    for (int i = 0; i < 17; ++i) {
      v4l2_buffer b;
      ASSERT_EQ(cam.dqbuf(&b), 0);
      const uint8_t* p = cam.data(b);
      if (fourcc == V4L2_PIX_FMT_MJPEG) {
        // A JPEG begins with the SOI marker FF D8 and ends with EOI, FF D9. Finding EOI in the
        // last two bytes also shows that bytesused is exact.
        EXPECT_TRUE(p[0] == 0xff && p[1] == 0xd8 && p[b.bytesused - 2] == 0xff && p[b.bytesused - 1] == 0xd9);
      } else {
        ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
        bool idr = i % 16 == 0;  // groups of 16 open with SPS, PPS, IDR
        // After the four-byte start code, the low five bits of the next byte are the NAL unit
        // type. Type 7 is an SPS, which must appear at the start of a group and nowhere else.
        EXPECT_EQ((p[4] & 0x1f) == 7, idr) << i;
        EXPECT_EQ(bool(b.flags & V4L2_BUF_FLAG_KEYFRAME), idr) << i;
      }
      ASSERT_EQ(cam.qbuf(b), 0);
    }
  }
}

// The chroma sampling factors of a JPEG's first frame header, component by component.
std::vector<std::pair<int, int>> jpeg_sampling(const uint8_t* jpeg, size_t size) {
  // Searches byte by byte for FF C0, the baseline frame header, starting after the two-byte SOI.
  // From the marker at i, the component count is at i + 9 and each component takes three bytes
  // from i + 10: id, sampling, table number. A sampling byte of 0x21 gives {2, 1}. The result is
  // empty if there is no such header.
  for (size_t i = 2; i + 10 < size; ++i) {
    if (jpeg[i] != 0xff || jpeg[i + 1] != 0xc0) continue;
    std::vector<std::pair<int, int>> factors;
    for (int k = 0; k < jpeg[i + 9] && i + 12 + 3 * k < size; ++k)
      factors.emplace_back(jpeg[i + 11 + 3 * k] >> 4, jpeg[i + 11 + 3 * k] & 15);
    return factors;
  }
  return {};
}

TEST_F(Device, WebcamMjpegIsFourTwoTwoOverATexturedPicture) {
  setenv("FAKE_V4L2_FORMATS", "MJPG:1280x720=1/30", 1);
  // Luma factors of {2, 2} over {1, 1} chroma mean 4:2:0, and {2, 1} means 4:2:2, which keeps full
  // vertical chroma resolution.
  const struct {
    const char* webcam;
    std::vector<std::pair<int, int>> sampling;
  } cases[] = {{"0", {{2, 2}, {1, 1}, {1, 1}}}, {"1", {{2, 1}, {1, 1}, {1, 1}}}};
  std::vector<uint32_t> sizes;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.webcam);
    setenv("FAKE_V4L2_MJPEG_WEBCAM", k.webcam, 1);
    Cam cam;
    ASSERT_GT(cam.start(2), 0);
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(jpeg_sampling(cam.data(b), b.bytesused), k.sampling);
    sizes.push_back(b.bytesused);
  }
  // The sizes are in the order of the cases, so sizes[0] is the plain picture and sizes[1] the
  // textured one.
  EXPECT_GT(sizes[1], 4 * sizes[0]) << "a textured picture costs what a real scene costs";
}

TEST_F(Device, LargeH264IdrExceeds64KiB) {
  setenv("FAKE_V4L2_FORMATS", "H264:1920x1080=1/30", 1);
  setenv("FAKE_V4L2_H264_LARGE", "1", 1);
  Cam cam;
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_H264, 1920, 1080), 0);
  ASSERT_GT(cam.start(2), 0);
  v4l2_buffer b;
  ASSERT_EQ(cam.dqbuf(&b), 0);
  // 65535 is the largest value a 16-bit length can hold, so this frame does not fit in one. The
  // first frame of a stream opens a group and is therefore the IDR.
  EXPECT_GT(b.bytesused, 65535u);
}

TEST_F(Device, PollSeesFilledBuffersAndStopAfterEndsDelivery) {
  setenv("FAKE_V4L2_STOP_AFTER", "3", 1);
  // Non-blocking, so that the last dqbuf() returns EAGAIN. On a blocking descriptor it would wait
  // for a fourth frame that does not come.
  Cam cam(O_RDWR | O_NONBLOCK);
  pollfd p{cam.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLERR);  // not streaming yet, as a real device
  ASSERT_GT(cam.start(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cam.readable(5000));
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    // Each buffer goes back to the device, so the silence that follows comes from the frame limit
    // and not from a lack of free buffers.
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  EXPECT_FALSE(cam.readable(200));  // the device stays open but sends nothing
  v4l2_buffer b;
  EXPECT_EQ(cam.dqbuf(&b), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Device, StreamoffWakesABlockedDqbuf) {
  // With a limit of zero no frame arrives, so only STREAMOFF can end the reader's wait.
  setenv("FAKE_V4L2_STOP_AFTER", "0", 1);
  Cam cam;
  ASSERT_GT(cam.start(), 0);
  int result = 0, error = 0;
  std::thread reader([&] {
    v4l2_buffer b;
    result = cam.dqbuf(&b);
    // errno belongs to the thread, so the reader has to save it. The main thread looks at both
    // results only after join().
    error = errno;
  });
  // The reader may or may not be waiting yet: either way it must come back.
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_STREAMOFF, &type), 0);
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINVAL);
}

// One configuration with the steps that should meet its fault. The steps return -1 when things go
// some other way, which matches no expected value because errno values are positive.
struct FaultCase {
  const char* name;
  const char* variable;
  const char* value;
  // Runs the steps up to the failing one; returns errno of the failure, 0 if none.
  int (*steps)(Cam&);
  int expected;
};

// Depends on being called directly after the Cam is constructed, while errno still belongs to its
// open.
int open_step(Cam& cam) { return cam.fd < 0 ? errno : 0; }
int s_fmt_step(Cam& cam) { return cam.set_format(V4L2_PIX_FMT_YUYV, 352, 288) ? errno : 0; }
int start_step(Cam& cam) { return cam.start() < 0 ? errno : 0; }
int granted_step(Cam& cam) { return cam.start(8) == 1 ? 0 : -1; }
// Both calls are checked, and EAGAIN is returned only if the first failed with it and the second
// delivered a frame. The descriptor is blocking, so merely having no frame ready would not give
// EAGAIN.
int dqbuf_twice_step(Cam& cam) {
  if (cam.start() < 0) return -1;
  v4l2_buffer b;
  int first = cam.dqbuf(&b) ? errno : 0;  // EAGAIN*1: only the first call fails
  int second = cam.dqbuf(&b) ? errno : 0;
  return first == EAGAIN && second == 0 ? EAGAIN : -1;
}
int caps_step(Cam& cam) {
  v4l2_capability cap{};
  if (ioctl(cam.fd, VIDIOC_QUERYCAP, &cap)) return -1;
  v4l2_streamparm p{};
  p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ioctl(cam.fd, VIDIOC_G_PARM, &p)) return -1;
  bool removed = !(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) && !(cap.device_caps & V4L2_CAP_STREAMING) &&
                 !(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);
  // The stream is tried only after the flags are seen to be gone. Its errno is then the result, so
  // the capabilities must be missing from the answers and refused in use.
  return removed && cam.start() < 0 ? errno : -1;
}

TEST_F(Device, FaultsTakeEffect) {
  const FaultCase cases[] = {
      {"open fails", "FAKE_V4L2_FAIL", "open=EACCES", open_step, EACCES},
      {"S_FMT fails", "FAKE_V4L2_FAIL", "VIDIOC_S_FMT=EINVAL", s_fmt_step, EINVAL},
      {"mmap fails", "FAKE_V4L2_FAIL", "mmap=ENOMEM", start_step, ENOMEM},
      {"counted DQBUF failure", "FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN*1", dqbuf_twice_step, EAGAIN},
      {"REQBUFS grants fewer", "FAKE_V4L2_GRANT_BUFFERS", "1", granted_step, 0},
      {"capabilities taken away", "FAKE_V4L2_CAPS", "-capture,-streaming,-timeperframe", caps_step, EINVAL},
  };
  for (const auto& c : cases) {
    // Called by hand to remove the variable of the previous case; the framework runs it just once
    // per test.
    SetUp();
    setenv(c.variable, c.value, 1);
    Cam cam;
    EXPECT_EQ(c.steps(cam), c.expected) << c.name;
  }
}

TEST_F(Device, TraceRecordsWhatWasAsked) {
  std::string path = temp_path("trace");
  // Removes a leftover from an earlier process that had the same id, so the checks below see this
  // run's lines only.
  unlink(path.c_str());
  setenv("FAKE_V4L2_TRACE", path.c_str(), 1);
  {
    // The inner scope closes the device before the trace is read; the check for the close line
    // depends on it.
    Cam cam;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, 25};
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_PARM, &p), 0);
    ASSERT_NE(ioctl(cam.fd, 0xc0de5601u, nullptr), 0);
  }
  std::string trace = read_file(path);
  unlink(path.c_str());
  // 0x2 is O_RDWR, the default of Cam.
  EXPECT_NE(trace.find("open /dev/video0 flags=0x2 = "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" VIDIOC_S_PARM 1/25 -> 1/30 = 0\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" 0xc0de5601 = -1 ENOTTY\n"), std::string::npos) << trace;
  // The test made no S_FMT call, so a line for one would mean that the trace holds things the
  // application did not ask for.
  EXPECT_EQ(trace.find("VIDIOC_S_FMT"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\nclose "), std::string::npos) << trace;
}

TEST_F(Device, BadArgumentsFailAsInTheKernel) {
  Cam cam;
  errno = 0;
  // Address 16 is not mapped. The emulation must answer EFAULT as a system call would, where
  // reading it directly would crash the process.
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_QUERYCAP, reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, EFAULT);
  v4l2_capability cap{};
  // The high half of a sign-extended request number is ignored.
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_QUERYCAP | 0xffffffff00000000ul, &cap), 0);
  // The request is unknown and the pointer is bad as well. ENOTTY has to win, so the request
  // number is judged before the argument is touched.
  EXPECT_EQ(ioctl(cam.fd, _IOWR('V', 250, int), reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, ENOTTY);
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 352, 288), 0);
  ASSERT_GT(cam.start(2), 0);
  v4l2_buffer b = Cam::buffer();
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, cam.fd, 0), MAP_FAILED);  // shared only
  // An offset of 5 << 24, or 83886080, belongs to neither of the two buffers.
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, cam.fd, 5 << 24), MAP_FAILED);
  b.index = 0;
  // start() queued both buffers and none has been dequeued since, so buffer 0 still belongs to the
  // device.
  EXPECT_EQ(cam.qbuf(b), -1);  // already queued
}

TEST_F(Device, CopiesOfTheDescriptorReachTheSameDevice) {
  Cam cam;
  // Three ways of copying: dup takes the lowest free number, F_DUPFD_CLOEXEC the first free one
  // from 100 up, and dup2 exactly 200.
  int copies[] = {dup(cam.fd), fcntl(cam.fd, F_DUPFD_CLOEXEC, 100), dup2(cam.fd, 200)};
  ASSERT_GT(cam.start(), 0);
  ::close(cam.fd);  // the original goes first; the copies keep the device
  // Stops the destructor from closing a number that is already closed.
  cam.fd = -1;
  for (int fd : copies) {
    v4l2_buffer b = Cam::buffer();
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(ioctl(fd, VIDIOC_DQBUF, &b), 0) << fd;
    ASSERT_EQ(ioctl(fd, VIDIOC_QBUF, &b), 0) << fd;
  }
  for (int fd : copies) ::close(fd);
  struct stat st {};
  EXPECT_EQ(fstat(copies[0], &st), -1);  // really closed
}

TEST_F(Device, ReopenStartsAfresh) {
  // Each round switches to MJPEG, so from the second round on, finding YUYV and sequence 0 again
  // shows that nothing was carried over from the previous open.
  for (int round = 0; round < 3; ++round) {
    Cam cam;
    ASSERT_GE(cam.fd, 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_MJPEG, 640, 480), 0);
    ASSERT_GT(cam.start(), 0);
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(b.sequence, 0u);
    // Closed while streaming and with buffers mapped: the next open must not care.
  }
}

TEST_F(Device, SeveralReadersShareOneQueue) {
  Cam first, second;
  ASSERT_GT(first.start(), 0);
  v4l2_requestbuffers r{};
  r.count = 2;
  r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  r.memory = V4L2_MEMORY_MMAP;
  // first allocated the buffers and so owns the queue. Another open file may not replace them
  // while it does.
  EXPECT_EQ(ioctl(second.fd, VIDIOC_REQBUFS, &r), -1);  // the queue has an owner
  EXPECT_EQ(errno, EBUSY);
  std::vector<std::thread> readers;
  std::atomic<int> frames{0};
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        v4l2_buffer b;
        // The picture is decoded before the buffer is requeued, because the device may overwrite
        // it after that. No format was set, so the size is the default 352x288. A dequeued buffer
        // belongs to one thread alone, so two readers of 20 frames each must reach 40.
        if (first.dqbuf(&b) == 0 && read_sequence(luma_of_yuyv(first.data(b), 352, 288).data(), 352, 288, 352)) {
          ++frames;
          first.qbuf(b);
        }
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(frames.load(), 40);
  ::close(first.fd);
  // As the owner is closed by hand, the destructor must skip the close. It still unmaps the
  // buffers, which outlive the descriptor.
  first.fd = -1;
  EXPECT_GT(second.start(), 0);  // free again once the owner is gone
  v4l2_buffer b;
  EXPECT_EQ(second.dqbuf(&b), 0);
}

// PipeWire's V4L2 source hands buffers to its clients as exported descriptors
// (VIDIOC_EXPBUF); without them it cannot serve a client in another process at all.
TEST_F(Device, ExportedBuffersHoldTheDeliveredFrames) {
  Cam cam, other;
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 352, 288), 0);
  ASSERT_EQ(cam.start(4), 4);
  // Returns the new descriptor, or the negated errno, so one value can be checked for both success
  // and the exact error.
  auto exported = [](int fd, uint32_t index, uint32_t flags) {
    v4l2_exportbuffer e{};
    e.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    e.index = index;
    e.flags = flags;
    return ioctl(fd, VIDIOC_EXPBUF, &e) == 0 ? static_cast<int>(e.fd) : -errno;
  };
  std::vector<int> fds;
  std::vector<const uint8_t*> views;
  for (uint32_t i = 0; i < 4; ++i) {
    int fd = exported(cam.fd, i, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    // O_CLOEXEC in the export request has to arrive as the close-on-exec flag of the descriptor
    // itself.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // Read-only as asked: a writable mapping is refused, as for a read-only DMA-BUF.
    EXPECT_EQ(mmap(nullptr, cam.maps[i].second, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
    EXPECT_EQ(errno, EACCES);
    // A second mapping of the same memory, made through the exported descriptor as a client in
    // another process would make it.
    void* p = mmap(nullptr, cam.maps[i].second, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    views.push_back(static_cast<const uint8_t*>(p));
  }
  // The valid indexes are 0 to 3. The next check is refused for its flags, as O_APPEND is not
  // something an export accepts.
  EXPECT_EQ(exported(cam.fd, 4, O_RDONLY), -EINVAL);
  EXPECT_EQ(exported(cam.fd, 0, O_RDONLY | O_APPEND), -EINVAL);
  EXPECT_EQ(exported(other.fd, 0, O_RDONLY), -EBUSY);  // the queue has an owner

  v4l2_buffer b;
  for (uint32_t expected = 0; expected < 10; ++expected) {
    ASSERT_EQ(cam.dqbuf(&b), 0);
    EXPECT_EQ(std::memcmp(views[b.index], cam.data(b), b.bytesused), 0);
    auto index = read_sequence(luma_of_yuyv(views[b.index], 352, 288).data(), 352, 288, 352);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, expected);
    // The tenth frame, picture 9, is deliberately not requeued. Its buffer keeps that picture and
    // b keeps its index, which the check after the release relies on.
    if (expected < 9) {
      ASSERT_EQ(cam.qbuf(b), 0);
    }
  }
  // The descriptor keeps the memory after the queue has let go of it.
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_STREAMOFF, &type), 0);
  v4l2_requestbuffers none{};
  none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  none.memory = V4L2_MEMORY_MMAP;
  // A count of zero frees the queue's buffers. The stream is stopped first, and the exported
  // descriptors and existing mappings hold on to the memory.
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_REQBUFS, &none), 0);
  void* again = mmap(nullptr, cam.maps[b.index].second, PROT_READ, MAP_SHARED, fds[b.index], 0);
  ASSERT_NE(again, MAP_FAILED);
  auto last = read_sequence(luma_of_yuyv(static_cast<const uint8_t*>(again), 352, 288).data(), 352, 288, 352);
  // Comparing with an optional also fails cleanly when no picture can be read.
  EXPECT_EQ(last, std::optional<uint32_t>(9));
  munmap(again, cam.maps[b.index].second);
  for (size_t i = 0; i < fds.size(); ++i) {
    // The views were mapped with the lengths in cam.maps, so the same lengths unmap them. The
    // Cam's own mappings of this memory are left to its destructor.
    munmap(const_cast<uint8_t*>(views[i]), cam.maps[i].second);
    ::close(fds[i]);
  }
}

TEST_F(Device, DumpedFramesAreTheDeliveredOnes) {
  std::string dir = temp_path("dump");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  setenv("FAKE_V4L2_FORMATS", "H264:640x480=1/30", 1);
  setenv("FAKE_V4L2_DUMP_DIR", dir.c_str(), 1);
  Cam cam;
  ASSERT_GT(cam.start(), 0);
  for (int i = 0; i < 3; ++i) {
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    char name[64];
    // Dump files are numbered by loop frame. For the first 64 frames of an undisturbed stream that
    // equals the sequence number, so sequence 2 is in H264-640x480-00002.h264.
    std::snprintf(name, sizeof name, "/H264-640x480-%05u.h264", b.sequence);
    std::string expected = read_file(dir + name);
    // The length comes from bytesused, so a wrong size fails as well as wrong bytes. A missing
    // dump reads as empty and fails too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cam.data(b)), b.bytesused), expected);
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// --- the encoder's controls ---

// The controls listed through QUERYCTRL with NEXT_CTRL, in order; *error is set when
// the listing itself fails (ENOTTY: a camera without controls).
std::vector<uint32_t> listed_controls(int fd, int* error) {
  std::vector<uint32_t> ids;
  v4l2_queryctrl q{};
  // With this flag the driver returns the first control whose id is greater than the one given.
  // Starting from 0 gives the lowest, and each round sets the flag again on the id just returned.
  q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  *error = 0;
  while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
    ids.push_back(q.id);
    q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  // Reaching the end of a list also fails the ioctl and sets errno, so the error is reported only
  // when nothing was listed.
  if (ids.empty()) *error = errno;
  return ids;
}

// G/S/TRY_EXT_CTRLS on `list`; the error index lands in *error_idx.
int ext_ctrls(int fd, unsigned long request, uint32_t which, std::vector<v4l2_ext_control>& list,
              uint32_t* error_idx = nullptr) {
  v4l2_ext_controls cs{};
  // A value of 0 means the current values of controls from any class; otherwise it is the class
  // that the controls must belong to.
  cs.which = which;
  cs.count = static_cast<uint32_t>(list.size());
  // The ioctl works on the caller's vector, so values read with G_EXT_CTRLS land in the list that
  // was passed in.
  cs.controls = list.data();
  int result = ioctl(fd, request, &cs);
  if (error_idx) *error_idx = cs.error_idx;
  return result;
}

v4l2_ext_control ext_control(uint32_t id, int32_t value = 0) {
  v4l2_ext_control c{};
  c.id = id;
  c.value = value;
  return c;
}

// Returns -1 if the read fails, which cannot be mistaken for a bitrate because the minimum is
// 64000.
int32_t bitrate_of(int fd) {
  v4l2_control c{V4L2_CID_MPEG_VIDEO_BITRATE, 0};
  return ioctl(fd, VIDIOC_G_CTRL, &c) == 0 ? c.value : -1;
}

// The NAL unit types of an Annex-B access unit, in order.
std::vector<int> nal_types(const uint8_t* p, size_t n) {
  std::vector<int> types;
  // Looking for 00 00 01 finds three-byte and four-byte start codes alike. In 00 00 00 01 67 it
  // matches at the second zero, and 0x67 & 0x1f gives 7, an SPS. The jump then skips the code and
  // the header byte. H.264 escapes this pattern inside a NAL unit, so payload does not match.
  for (size_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      types.push_back(p[i + 3] & 0x1f);
      i += 3;
    }
  return types;
}

TEST_F(Device, EncoderControlsComeWithAnH264Format) {
  // Controls are listed by ascending id, so the class header comes first. It is listed only while
  // the class still has a control in it.
  constexpr uint32_t codec = V4L2_CID_CODEC_CLASS, bitrate = V4L2_CID_MPEG_VIDEO_BITRATE,
                     keyframe = V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME;
  struct Case {
    const char* name;
    const char* formats;
    const char* caps;
    std::vector<uint32_t> listed;
  };
  const Case cases[] = {
      {"a webcam without H264", "YUYV:352x288=1/30;MJPG:352x288=1/30", "", {}},
      {"H264 as a second format", "YUYV:352x288=1/30;H264:352x288=1/30", "", {codec, bitrate, keyframe}},
      {"keyframe taken away", "H264:352x288=1/30", "-keyframe", {codec, bitrate}},
      {"bitrate taken away", "H264:352x288=1/30", "-bitrate", {codec, keyframe}},
      {"both taken away", "H264:352x288=1/30", "-bitrate,-keyframe", {}},
  };
  for (const auto& c : cases) {
    SetUp();
    setenv("FAKE_V4L2_FORMATS", c.formats, 1);
    setenv("FAKE_V4L2_CAPS", c.caps, 1);
    Cam cam;
    int error = 0;
    EXPECT_EQ(listed_controls(cam.fd, &error), c.listed) << c.name;
    v4l2_control ctrl{V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1};
    const bool keyframe_offered = std::find(c.listed.begin(), c.listed.end(), keyframe) != c.listed.end();
    EXPECT_EQ(ioctl(cam.fd, VIDIOC_S_CTRL, &ctrl), keyframe_offered ? 0 : -1) << c.name;
    // Two different refusals: a device without any controls does not know the ioctl and gives
    // ENOTTY, while one that has others but lacks this one gives EINVAL. The errno checked below
    // comes from the S_CTRL above.
    if (c.listed.empty()) {
      EXPECT_EQ(error, ENOTTY) << c.name;
    } else if (!keyframe_offered) {
      EXPECT_EQ(errno, EINVAL) << c.name;
    }
  }
}

TEST_F(Device, BitrateIsKeptAndAValueOutOfRangeIsRefused) {
  setenv("FAKE_V4L2_FORMATS", "H264:352x288=1/30", 1);
  constexpr int32_t plugged_in = 2000000;
  {
    Cam cam;
    v4l2_queryctrl q{};
    q.id = V4L2_CID_MPEG_VIDEO_BITRATE;
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.name)), "Video Bitrate");
    EXPECT_EQ(q.minimum, 64000);
    EXPECT_EQ(q.maximum, 20000000);
    EXPECT_EQ(q.step, 1);
    EXPECT_EQ(q.default_value, plugged_in);
    v4l2_control button{V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 0};
    EXPECT_EQ(ioctl(cam.fd, VIDIOC_G_CTRL, &button), -1);  // a button has no value to read
    EXPECT_EQ(errno, EACCES);
  }
  // S_CTRL alone; the EXT_CTRLS forms with the button first, so a refused bitrate
  // shows where the error index points.
  enum class Via { s_ctrl, s_ext, try_ext };
  struct Case {
    const char* name;
    Via via;
    int32_t value;
    int error;
    // An index equal to the count, 2 here, names no single control. S_EXT_CTRLS uses it for a
    // refusal before anything was written, and a successful call reports it too. TRY_EXT_CTRLS
    // names the culprit: the bitrate is second in the list, so 1.
    uint32_t error_idx;  // for the EXT_CTRLS forms
    int32_t after;
  };
  const Case cases[] = {
      {"S_CTRL", Via::s_ctrl, 4000000, 0, 0, 4000000},
      {"S_CTRL below the range", Via::s_ctrl, 63999, ERANGE, 0, plugged_in},
      {"S_CTRL above the range", Via::s_ctrl, 20000001, ERANGE, 0, plugged_in},
      {"S_EXT_CTRLS at the minimum", Via::s_ext, 64000, 0, 2, 64000},
      {"S_EXT_CTRLS above: nothing written", Via::s_ext, 20000001, ERANGE, 2, plugged_in},
      {"TRY_EXT_CTRLS writes nothing", Via::try_ext, 20000000, 0, 2, plugged_in},
      {"TRY_EXT_CTRLS below: points at the bitrate", Via::try_ext, -1, ERANGE, 1, plugged_in},
  };
  for (const auto& c : cases) {
    Cam cam;  // each a fresh first open: the bitrate is back to its default
    int result = 0;
    uint32_t error_idx = 0;
    if (c.via == Via::s_ctrl) {
      v4l2_control ctrl{V4L2_CID_MPEG_VIDEO_BITRATE, c.value};
      result = ioctl(cam.fd, VIDIOC_S_CTRL, &ctrl);
    } else {
      std::vector<v4l2_ext_control> list = {ext_control(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME),
                                            ext_control(V4L2_CID_MPEG_VIDEO_BITRATE, c.value)};
      result = ext_ctrls(cam.fd, c.via == Via::s_ext ? VIDIOC_S_EXT_CTRLS : VIDIOC_TRY_EXT_CTRLS,
                         V4L2_CTRL_CLASS_CODEC, list, &error_idx);
      EXPECT_EQ(error_idx, c.error_idx) << c.name;
    }
    EXPECT_EQ(result, c.error ? -1 : 0) << c.name;
    if (c.error) {
      EXPECT_EQ(errno, c.error) << c.name;
    }
    EXPECT_EQ(bitrate_of(cam.fd), c.after) << c.name;
    // The value is read back through the extended interface as well, so both ways of reading must
    // agree.
    std::vector<v4l2_ext_control> read = {ext_control(V4L2_CID_MPEG_VIDEO_BITRATE)};
    ASSERT_EQ(ext_ctrls(cam.fd, VIDIOC_G_EXT_CTRLS, 0, read), 0) << c.name;
    EXPECT_EQ(read[0].value, c.after) << c.name;
  }
}

// A reader subscribed to a control hears of another's change through POLLPRI (poll
// and select) and DQEVENT; the writer, which did not ask for feedback, does not.
TEST_F(Device, ASubscribedReaderHearsOfAChange) {
  setenv("FAKE_V4L2_FORMATS", "H264:352x288=1/30", 1);
  Cam reader, writer;
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_MPEG_VIDEO_BITRATE;
  // Queues one event with the current value at once, so each subscriber starts out knowing the
  // state.
  sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
  ASSERT_EQ(ioctl(reader.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  // The writer subscribes without V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK, so its own changes are not
  // reported back to it.
  ASSERT_EQ(ioctl(writer.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  const auto event_waits = [](int fd, int timeout_ms) {
    pollfd p{fd, POLLPRI, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLPRI);
  };
  for (Cam* cam : {&reader, &writer}) {  // the initial state
    ASSERT_TRUE(event_waits(cam->fd, 0));
    v4l2_event ev{};
    ASSERT_EQ(ioctl(cam->fd, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS));
    EXPECT_EQ(ev.u.ctrl.value, 2000000);
    // The single initial event has been taken, so the descriptor must stop signalling POLLPRI.
    EXPECT_FALSE(event_waits(cam->fd, 0));
  }
  // Two changes before the reader looks: one event, with the latest value.
  for (int32_t value : {3000000, 5000000}) {
    v4l2_control ctrl{V4L2_CID_MPEG_VIDEO_BITRATE, value};
    ASSERT_EQ(ioctl(writer.fd, VIDIOC_S_CTRL, &ctrl), 0);
  }
  fd_set excepts;
  FD_ZERO(&excepts);
  FD_SET(reader.fd, &excepts);
  timeval timeout{5, 0};
  // The except set is how select() reports what poll() calls POLLPRI. The count is the highest
  // descriptor plus one, and the result is the number of descriptors that are ready.
  ASSERT_EQ(select(reader.fd + 1, nullptr, nullptr, &excepts, &timeout), 1);
  EXPECT_TRUE(FD_ISSET(reader.fd, &excepts));
  v4l2_event ev{};
  ASSERT_EQ(ioctl(reader.fd, VIDIOC_DQEVENT, &ev), 0);
  EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_MPEG_VIDEO_BITRATE));
  EXPECT_EQ(ev.u.ctrl.value, 5000000);
  // Nothing is left behind this event: the change to 3000000 was merged into the one to 5000000
  // and not queued separately.
  EXPECT_EQ(ev.pending, 0u);
  EXPECT_EQ(ioctl(reader.fd, VIDIOC_DQEVENT, &ev), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(event_waits(writer.fd, 0));
}

double mean_luma_of_next_frame(Cam& cam, int w, int h) {
  v4l2_buffer b{};
  if (!cam.readable(5000) || cam.dqbuf(&b) != 0) return -1;
  const std::vector<uint8_t> y = luma_of_yuyv(cam.data(b), w, h);
  double sum = 0;
  for (uint8_t v : y) sum += v;
  cam.qbuf(b);
  return sum / static_cast<double>(y.size());
}

// A webcam's controls: brightness lifts the raw picture's luma by its distance from the
// default; a manual control is inactive while its automatic one runs, and its
// subscribers hear when that changes; a menu lists only its items.
TEST_F(Device, WebcamControlsActOnThePictureAndOnEachOther) {
  setenv("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30", 1);
  setenv("FAKE_V4L2_WEBCAM_CONTROLS", "1", 1);
  Cam cam, watcher;
  ASSERT_EQ(cam.start(2), 2);
  const double plain = mean_luma_of_next_frame(cam, 352, 288);
  v4l2_control brighter{V4L2_CID_BRIGHTNESS, 128 + 40};
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_CTRL, &brighter), 0);
  // Each of the two buffers may have been filled before the change: both come first.
  for (int filled_before = 0; filled_before < 2; ++filled_before) mean_luma_of_next_frame(cam, 352, 288);
  const double lifted = mean_luma_of_next_frame(cam, 352, 288);
  EXPECT_NEAR(lifted - plain, 40, 8) << plain << " -> " << lifted;

  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_WHITE_BALANCE_TEMPERATURE;
  ASSERT_EQ(ioctl(watcher.fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  const auto inactive = [&] {
    v4l2_queryctrl q{};
    q.id = V4L2_CID_WHITE_BALANCE_TEMPERATURE;
    return ioctl(cam.fd, VIDIOC_QUERYCTRL, &q) == 0 && (q.flags & V4L2_CTRL_FLAG_INACTIVE);
  };
  EXPECT_TRUE(inactive());
  v4l2_control manual{V4L2_CID_AUTO_WHITE_BALANCE, 0};
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_CTRL, &manual), 0);
  EXPECT_FALSE(inactive());
  v4l2_event ev{};
  ASSERT_EQ(ioctl(watcher.fd, VIDIOC_DQEVENT, &ev), 0);
  EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_WHITE_BALANCE_TEMPERATURE));
  EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_FLAGS));
  EXPECT_EQ(ev.u.ctrl.flags & V4L2_CTRL_FLAG_INACTIVE, 0u);

  v4l2_querymenu item{};
  item.id = V4L2_CID_EXPOSURE_AUTO;
  item.index = V4L2_EXPOSURE_AUTO;  // a UVC camera has no full auto
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_QUERYMENU, &item), -1);
  v4l2_control full_auto{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO};
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_S_CTRL, &full_auto), -1);
  EXPECT_EQ(errno, EINVAL);
  item.id = V4L2_CID_POWER_LINE_FREQUENCY;
  item.index = V4L2_CID_POWER_LINE_FREQUENCY_50HZ;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_QUERYMENU, &item), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(item.name), "50 Hz");
}

// Another program's write, at the quirk's frame: every subscribed open file hears of
// it (the one streaming too: the writer is none of them), reads the new value, and
// the picture follows. A value or control the camera would refuse is a bad setting.
TEST_F(Device, AChangeFromOutsideReachesEverySubscriber) {
  setenv("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30", 1);
  setenv("FAKE_V4L2_WEBCAM_CONTROLS", "1", 1);
  // One buffer: frame n + 1 is made only once frame n's buffer is queued again.
  setenv("FAKE_V4L2_GRANT_BUFFERS", "1", 1);
  for (const char* refused : {"control=brightness:256@3", "control=nosuch:1@3", "control=user_controls:0@3",
                              "control=auto_exposure:0@3"}) {
    setenv("FAKE_V4L2_QUIRKS", refused, 1);
    Cam cam;
    EXPECT_EQ(cam.fd, -1) << refused;
    EXPECT_EQ(errno, EINVAL) << refused;
  }
  const std::string trace = temp_path("outside-trace");
  std::remove(trace.c_str());
  setenv("FAKE_V4L2_TRACE", trace.c_str(), 1);
  setenv("FAKE_V4L2_QUIRKS", "control=brightness:200@3", 1);
  Cam cam, watcher;
  v4l2_event_subscription sub{};
  sub.type = V4L2_EVENT_CTRL;
  sub.id = V4L2_CID_BRIGHTNESS;
  for (Cam* c : {&cam, &watcher}) ASSERT_EQ(ioctl(c->fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  const auto event_waits = [](int fd) {
    pollfd p{fd, POLLPRI, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
  };
  ASSERT_EQ(cam.start(1), 1);
  const double plain = mean_luma_of_next_frame(cam, 352, 288);
  EXPECT_FALSE(event_waits(cam.fd) || event_waits(watcher.fd)) << "before the quirk's frame";
  mean_luma_of_next_frame(cam, 352, 288);
  const double lifted = mean_luma_of_next_frame(cam, 352, 288);
  EXPECT_NEAR(lifted - plain, 72, 12) << plain << " -> " << lifted;
  for (Cam* c : {&cam, &watcher}) {
    ASSERT_TRUE(event_waits(c->fd));
    v4l2_event ev{};
    ASSERT_EQ(ioctl(c->fd, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.id, static_cast<uint32_t>(V4L2_CID_BRIGHTNESS));
    EXPECT_EQ(ev.u.ctrl.changes, static_cast<uint32_t>(V4L2_EVENT_CTRL_CH_VALUE));
    EXPECT_EQ(ev.u.ctrl.value, 200);
    v4l2_control ctrl{V4L2_CID_BRIGHTNESS, 0};
    ASSERT_EQ(ioctl(c->fd, VIDIOC_G_CTRL, &ctrl), 0);
    EXPECT_EQ(ctrl.value, 200);
  }
  mean_luma_of_next_frame(cam, 352, 288);
  EXPECT_FALSE(event_waits(watcher.fd)) << "once, without a count";
  const std::string calls = read_file(trace);
  EXPECT_EQ(occurrences(calls, "quirk control brightness=200\n"), 1u) << calls;
  EXPECT_EQ(occurrences(calls, " quirk=control"), 1u) << calls;
  std::remove(trace.c_str());
}

// With a count the control flips between the quirk's value and its default at every
// Kth frame, each strike a change, and stops after the last.
TEST_F(Device, ARepeatedChangeFromOutsideFlipsTheControl) {
  setenv("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30", 1);
  setenv("FAKE_V4L2_WEBCAM_CONTROLS", "1", 1);
  setenv("FAKE_V4L2_GRANT_BUFFERS", "1", 1);
  setenv("FAKE_V4L2_QUIRKS", "control=gain:9@2*3", 1);
  Cam cam;
  ASSERT_EQ(cam.start(1), 1);
  std::vector<int32_t> gains;
  for (int n = 1; n <= 9; ++n) {
    v4l2_buffer b{};
    ASSERT_TRUE(cam.readable(5000));
    ASSERT_EQ(cam.dqbuf(&b), 0);
    // Read before the buffer goes back, so frame n + 1 is not made yet.
    v4l2_control ctrl{V4L2_CID_GAIN, -1};
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_G_CTRL, &ctrl), 0);
    gains.push_back(ctrl.value);
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  EXPECT_EQ(gains, (std::vector<int32_t>{0, 9, 9, 0, 0, 9, 9, 9, 9}));
}

// An application asks for a keyframe at chosen moments, each way V4L2 allows; with
// one buffer, the frame after each request is the first the camera makes after it.
TEST_F(Device, AskedKeyframeComesNextAndTheStreamStaysWhole) {
  const std::string dir = temp_path("keyframe");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  setenv("FAKE_V4L2_FORMATS", "H264:352x288=1/30", 1);
  setenv("FAKE_V4L2_GRANT_BUFFERS", "1", 1);
  setenv("FAKE_V4L2_DUMP_DIR", dir.c_str(), 1);
  setenv("FAKE_V4L2_TRACE", (dir + "/trace").c_str(), 1);
  const auto by_s_ctrl = [](int fd) {
    v4l2_control ctrl{V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1};
    return ioctl(fd, VIDIOC_S_CTRL, &ctrl);
  };
  const auto by_ext_class = [](int fd) {
    std::vector<v4l2_ext_control> list = {ext_control(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, 1)};
    return ext_ctrls(fd, VIDIOC_S_EXT_CTRLS, V4L2_CTRL_CLASS_CODEC, list);
  };
  const auto with_bitrate = [](int fd) {
    // The button travels with another control and with value 0. It still triggers, since writing a
    // button is what counts and not the value.
    std::vector<v4l2_ext_control> list = {ext_control(V4L2_CID_MPEG_VIDEO_BITRATE, 1000000),
                                          ext_control(V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME)};
    return ext_ctrls(fd, VIDIOC_S_EXT_CTRLS, 0, list);
  };
  // Each request, by the number of the delivered frame it follows.
  const std::map<uint32_t, int (*)(int)> requests = {
      {4, by_s_ctrl},       // mid-group
      {5, by_ext_class},    // right after the IDR it brought: IDRs back to back
      {21, with_bitrate},   // the next frame opens a group anyway: nothing skipped
      {30, by_s_ctrl},      // mid-group in the loop's last group: the loop wraps
  };
  // The stream wraps to loop frame 0 at n = 31 and ends on loop frame 8, so some frames after the
  // last request are checked too.
  constexpr uint32_t frames = 40;
  std::string stream;
  std::vector<uint32_t> flags;
  {
    Cam cam;
    ASSERT_EQ(cam.start(), 1);
    for (uint32_t n = 0; n < frames; ++n) {
      v4l2_buffer b;
      ASSERT_EQ(cam.dqbuf(&b), 0);
      EXPECT_EQ(b.sequence, n) << "nothing was dropped";
      stream.append(reinterpret_cast<const char*>(cam.data(b)), b.bytesused);
      flags.push_back(b.flags);
      if (auto r = requests.find(n); r != requests.end()) {
        // The request is made while the application holds the only buffer. The next frame can be
        // made only after the requeue below, so it must already honour the request. In the other
        // order it might have been filled first.
        ASSERT_EQ(r->second(cam.fd), 0) << n;
      }
      ASSERT_EQ(cam.qbuf(b), 0);
    }
  }
  const std::string trace = read_file(dir + "/trace");
  EXPECT_NE(trace.find(" VIDIOC_S_CTRL force_key_frame = 0\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" VIDIOC_S_EXT_CTRLS video_bitrate=1000000 force_key_frame = 0\n"), std::string::npos);
  // The trace names the loop frame each buffer held; the bytes are that frame's.
  std::vector<uint32_t> loop;
  // Collects the number after each " loop=", which is six characters long; stoul stops at the
  // first character that is not a digit. The count below must match, one entry per delivered
  // frame.
  for (size_t at = trace.find(" loop="); at != std::string::npos; at = trace.find(" loop=", at + 1))
    loop.push_back(static_cast<uint32_t>(std::stoul(trace.substr(at + 6))));
  ASSERT_EQ(loop.size(), frames);
  size_t offset = 0;
  for (uint32_t n = 0; n < frames; ++n) {
    const bool asked = n > 0 && requests.count(n - 1) != 0;
    // Starting from 63 makes the rule below give (63 + 1) % 64 = 0 for the first frame.
    const uint32_t previous = n > 0 ? loop[n - 1] : 63;
    // Asked for, the next group's IDR; else the loop's next frame.
    EXPECT_EQ(loop[n], asked ? (previous / 16 + 1) * 16 % 64 : (previous + 1) % 64) << n;
    char name[48];
    std::snprintf(name, sizeof name, "/H264-352x288-%05u.h264", loop[n]);
    const std::string frame = read_file(dir + name);
    // Compares the stream piece by piece at a running offset. A missing dump file would match here
    // as an empty piece, but the check of its NAL types below would then fail.
    ASSERT_EQ(stream.compare(offset, frame.size(), frame), 0) << n;
    const bool idr = loop[n] % 16 == 0;
    std::vector<int> types = nal_types(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    std::erase(types, 6);  // the encoder's SEI may ride along
    // A group opens with SPS (7), PPS (8) and one IDR slice (5); other frames are a single non-IDR
    // slice (1).
    const std::vector<int> expected = idr ? std::vector<int>{7, 8, 5} : std::vector<int>{1};
    EXPECT_EQ(types, expected) << n;
    EXPECT_EQ(flags[n] & (V4L2_BUF_FLAG_KEYFRAME | V4L2_BUF_FLAG_PFRAME),
              idr ? V4L2_BUF_FLAG_KEYFRAME : V4L2_BUF_FLAG_PFRAME)
        << n;
    EXPECT_TRUE(!asked || idr) << n;
    offset += frame.size();
  }
  // The frames must account for the whole stream, with no bytes left over.
  EXPECT_EQ(offset, stream.size());
  // A decoder takes the stream without a word, and each picture carries its loop index.
  std::ofstream(dir + "/stream.h264", std::ios::binary) << stream;
  // Needs ffmpeg and timeout on the PATH. At this log level only errors are written, so an empty
  // log means the decoder found nothing wrong even where groups were cut short.
  const std::string decode = "timeout 60 ffmpeg -nostdin -v error -f h264 -i '" + dir +
                             "/stream.h264' -f rawvideo -pix_fmt yuv420p '" + dir + "/decoded.yuv' 2>'" + dir +
                             "/ffmpeg.log'";
  ASSERT_EQ(std::system(decode.c_str()), 0) << read_file(dir + "/ffmpeg.log");
  EXPECT_EQ(read_file(dir + "/ffmpeg.log"), "");
  const std::string yuv = read_file(dir + "/decoded.yuv");
  constexpr size_t picture = 352 * 288 * 3 / 2;
  // A 4:2:0 picture is 352 * 288 * 3 / 2 = 152064 bytes. The exact total shows that the decoder
  // returned each of the 40 pictures, none dropped or repeated.
  ASSERT_EQ(yuv.size(), picture * frames);
  for (uint32_t n = 0; n < frames; ++n) {
    // The luma plane comes first in each decoded picture, so the index can be read straight from
    // the start of the picture.
    auto index = read_sequence(reinterpret_cast<const uint8_t*>(yuv.data()) + n * picture, 352, 288, 352);
    ASSERT_TRUE(index) << n;
    EXPECT_EQ(*index, loop[n]) << n;
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// --- formats, sizes and devices of real cameras ---

// The first frame the device delivers in a format, from a fresh first open.
std::string first_frame(uint32_t fourcc, uint32_t w, uint32_t h) {
  Cam cam;
  if (cam.set_format(fourcc, w, h) != 0 || cam.start(2) <= 0) return {};
  v4l2_buffer b;
  if (cam.dqbuf(&b) != 0) return {};
  return std::string(reinterpret_cast<const char*>(cam.data(b)), b.bytesused);
}

// Each new layout is an older one repacked: the same picture, so the same barcode,
// with its chroma where that layout puts it.
TEST_F(Device, NewLayoutsAreTheOldOnesRepacked) {
  constexpr uint32_t w = 352, h = 288, luma = w * h;
  setenv("FAKE_V4L2_FORMATS",
         "YU12:352x288=1/30;YUYV:352x288=1/30;RGB3:352x288=1/30;GREY:352x288=1/30;NV12:352x288=1/30;"
         "NV21:352x288=1/30;YVYU:352x288=1/30;VYUY:352x288=1/30;RGBP:352x288=1/30",
         1);
  const std::string yu12 = first_frame(V4L2_PIX_FMT_YUV420, w, h), yuyv = first_frame(V4L2_PIX_FMT_YUYV, w, h),
                    rgb3 = first_frame(V4L2_PIX_FMT_RGB24, w, h);
  ASSERT_EQ(yu12.size(), luma * 3 / 2);
  const auto semi_planar = [&](bool u_first) {
    std::string out = yu12.substr(0, luma);
    for (uint32_t i = 0; i < luma / 4; ++i) {
      char u = yu12[luma + i], v = yu12[luma + luma / 4 + i];
      out += u_first ? u : v;
      out += u_first ? v : u;
    }
    return out;
  };
  const auto packed = [&](std::array<int, 4> order) {  // byte k of a YVYU-like pair is yuyv[order[k]]
    std::string out(yuyv.size(), '\0');
    for (size_t i = 0; i < yuyv.size(); i += 4)
      for (int k = 0; k < 4; ++k) out[i + k] = yuyv[i + order[k]];
    return out;
  };
  std::string rgbp;
  for (size_t i = 0; i + 2 < rgb3.size(); i += 3) {
    const auto r = static_cast<uint8_t>(rgb3[i]), g = static_cast<uint8_t>(rgb3[i + 1]),
               b = static_cast<uint8_t>(rgb3[i + 2]);
    const unsigned pixel = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    rgbp += static_cast<char>(pixel & 0xff);
    rgbp += static_cast<char>(pixel >> 8);
  }
  const std::pair<uint32_t, std::string> cases[] = {
      {V4L2_PIX_FMT_GREY, yu12.substr(0, luma)},
      {V4L2_PIX_FMT_NV12, semi_planar(true)},
      {V4L2_PIX_FMT_NV21, semi_planar(false)},
      {V4L2_PIX_FMT_YVYU, packed({0, 3, 2, 1})},
      {V4L2_PIX_FMT_VYUY, packed({3, 0, 1, 2})},
      {V4L2_PIX_FMT_RGB565, rgbp},
  };
  for (const auto& [fourcc, expected] : cases) {
    const std::string got = first_frame(fourcc, w, h);
    EXPECT_TRUE(got == expected) << fakecam::fourcc_text(fourcc) << ": " << got.size() << " bytes";
  }
  EXPECT_EQ(read_sequence(reinterpret_cast<const uint8_t*>(yu12.data()), w, h, w), std::optional<uint32_t>(0));
  // JPEG is what some drivers call MJPG: the same frames.
  setenv("FAKE_V4L2_FORMATS", "MJPG:352x288=1/30;JPEG:352x288=1/30", 1);
  const std::string mjpg = first_frame(V4L2_PIX_FMT_MJPEG, w, h);
  ASSERT_GT(mjpg.size(), 2u);
  EXPECT_TRUE(first_frame(V4L2_PIX_FMT_JPEG, w, h) == mjpg);
}

TEST_F(Device, StepwiseSizesAndContinuousIntervals) {
  setenv("FAKE_V4L2_FORMATS", "YU12:32x32-2592x1944/2x2=1/90-1/1;YUYV:32x32-640x480/16x8=1/30", 1);
  Cam cam;
  v4l2_frmsizeenum fs{};
  fs.pixel_format = V4L2_PIX_FMT_YUV420;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &fs), 0);
  EXPECT_EQ(fs.type, static_cast<uint32_t>(V4L2_FRMSIZE_TYPE_STEPWISE));
  EXPECT_EQ(std::vector<uint32_t>({fs.stepwise.min_width, fs.stepwise.max_width, fs.stepwise.step_width,
                                   fs.stepwise.min_height, fs.stepwise.max_height, fs.stepwise.step_height}),
            std::vector<uint32_t>({32, 2592, 2, 32, 1944, 2}));
  fs.index = 1;
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FRAMESIZES, &fs), -1);  // a range is one entry
  const struct {
    uint32_t fourcc, w, h, got_w, got_h;
  } sizes[] = {
      {V4L2_PIX_FMT_YUV420, 640, 480, 640, 480},     {V4L2_PIX_FMT_YUV420, 641, 479, 642, 480},
      {V4L2_PIX_FMT_YUV420, 8, 8, 32, 32},           {V4L2_PIX_FMT_YUV420, 4000, 3000, 2592, 1944},
      {V4L2_PIX_FMT_YUYV, 100, 100, 96, 104},        {V4L2_PIX_FMT_YUYV, 1920, 1080, 640, 480},
  };
  for (const auto& k : sizes) {
    ASSERT_EQ(cam.set_format(k.fourcc, k.w, k.h), 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(std::make_pair(f.fmt.pix.width, f.fmt.pix.height), std::make_pair(k.got_w, k.got_h))
        << k.w << "x" << k.h;
    EXPECT_EQ(f.fmt.pix.sizeimage, fakecam::fourcc_text(k.fourcc) == "YU12" ? k.got_w * k.got_h * 3 / 2
                                                                              : k.got_w * k.got_h * 2);
  }
  v4l2_frmivalenum iv{};
  iv.pixel_format = V4L2_PIX_FMT_YUV420;
  iv.width = 642;
  iv.height = 480;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), 0);
  EXPECT_EQ(iv.type, static_cast<uint32_t>(V4L2_FRMIVAL_TYPE_CONTINUOUS));
  EXPECT_EQ(iv.stepwise.min.denominator, 90u);
  iv.width = 643;  // off the grid
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv), -1);
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUV420, 642, 480), 0);
  const std::pair<v4l2_fract, v4l2_fract> intervals[] = {
      {{1, 7}, {1, 7}}, {{2, 45}, {2, 45}}, {{1, 200}, {1, 90}}, {{3, 1}, {1, 1}}};
  for (const auto& [asked, granted] : intervals) {
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = asked;
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.numerator, granted.numerator) << asked.numerator << "/" << asked.denominator;
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, granted.denominator);
  }
  ASSERT_GT(cam.start(2), 0);
  v4l2_buffer b;
  ASSERT_EQ(cam.dqbuf(&b), 0);
  EXPECT_EQ(b.bytesused, 642u * 480 * 3 / 2);
  EXPECT_EQ(read_sequence(cam.data(b), 642, 480, 642), std::optional<uint32_t>(0));
}

// A device's list as ENUM_FMT, ENUM_FRAMESIZES and ENUM_FRAMEINTERVALS give it, written
// in FAKE_V4L2_FORMATS' grammar.
std::string enumerated_formats(int fd) {
  const auto fraction = [](const v4l2_fract& f) {
    return std::to_string(f.numerator) + "/" + std::to_string(f.denominator);
  };
  std::string text;
  v4l2_fmtdesc d{};
  d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (; ioctl(fd, VIDIOC_ENUM_FMT, &d) == 0; ++d.index) {
    v4l2_frmsizeenum fs{};
    fs.pixel_format = d.pixelformat;
    for (; ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; ++fs.index) {
      text += (text.empty() ? "" : ";") + fakecam::fourcc_text(d.pixelformat) + ":";
      v4l2_frmivalenum iv{};
      iv.pixel_format = d.pixelformat;
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        iv.width = fs.discrete.width;
        iv.height = fs.discrete.height;
        text += std::to_string(iv.width) + "x" + std::to_string(iv.height) + "=";
      } else {
        const auto& r = fs.stepwise;
        iv.width = r.min_width;
        iv.height = r.min_height;
        text += std::to_string(r.min_width) + "x" + std::to_string(r.min_height) + "-" + std::to_string(r.max_width) +
                "x" + std::to_string(r.max_height) + "/" + std::to_string(r.step_width) + "x" +
                std::to_string(r.step_height) + "=";
      }
      for (; ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; ++iv.index) {
        if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
          text += (iv.index ? "," : "") + fraction(iv.discrete);
        } else {
          text += fraction(iv.stepwise.min) + "-" + fraction(iv.stepwise.max);
          if (iv.type == V4L2_FRMIVAL_TYPE_STEPWISE) text += ":" + fraction(iv.stepwise.step);
        }
      }
    }
  }
  return text;
}

struct Camera {
  std::string name, formats;
  size_t devices;
};

// Rows of cameras.tsv: lists real cameras give, with where each came from.
std::vector<Camera> cameras() {
  std::ifstream in(FAKECAM_CAMERAS);
  std::vector<Camera> rows;
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cells_in(line);
    for (std::string cell; std::getline(cells_in, cell, '\t');) cells.push_back(cell);
    if (cells.size() >= 4) rows.push_back(Camera{cells[0], cells[3], std::stoul(cells[2])});
  }
  return rows;
}

// Every list a real camera gives is taken, and enumerated back as it was written,
// device by device.
TEST_F(Device, RealCamerasListsEnumerateAsWritten) {
  const std::vector<Camera> rows = cameras();
  ASSERT_GE(rows.size(), 8u) << FAKECAM_CAMERAS;
  for (const Camera& camera : rows) {
    std::vector<std::string> paths, lists;
    std::stringstream in(camera.formats);
    for (std::string list; std::getline(in, list, '|');) lists.push_back(list);
    ASSERT_EQ(lists.size(), camera.devices) << camera.name;
    std::string devices;
    for (size_t i = 0; i < camera.devices; ++i) {
      paths.push_back("/dev/video" + std::to_string(i));
      devices += (i ? "," : "") + paths.back();
    }
    setenv("FAKE_V4L2_DEVICE", devices.c_str(), 1);
    setenv("FAKE_V4L2_FORMATS", camera.formats.c_str(), 1);
    for (size_t i = 0; i < paths.size(); ++i) {
      Cam cam(O_RDWR, paths[i].c_str());
      ASSERT_GE(cam.fd, 0) << camera.name << " " << paths[i];
      EXPECT_EQ(enumerated_formats(cam.fd), lists[i]) << camera.name << " " << paths[i];
    }
  }
}

// Two nodes of one camera, each with its own formats, faults and quirks, streaming at
// once; the trace they share names each line's node.
TEST_F(Device, SeveralDevicesAtOnce) {
  const std::string trace_path = temp_path("devices-trace");
  unlink(trace_path.c_str());
  setenv("FAKE_V4L2_DEVICE", "/dev/video0,/dev/video2", 1);
  setenv("FAKE_V4L2_FORMATS", "MJPG:352x288=1/30|H264:352x288=1/30", 1);
  setenv("FAKE_V4L2_FAIL", "|open=EACCES*1", 1);
  setenv("FAKE_V4L2_QUIRKS", "empty=2|", 1);
  setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
  struct stat st {};
  ASSERT_EQ(stat("/dev/video2", &st), 0);
  EXPECT_EQ(minor(st.st_rdev), 2u);
  EXPECT_NE(stat("/dev/video1", &st), 0);
  EXPECT_NE(read_file("/sys/dev/char/81:2/uevent").find("DEVNAME=video2"), std::string::npos);
  {
    Cam refused(O_RDWR, "/dev/video2");
    EXPECT_LT(refused.fd, 0);  // the second node's one fault
  }
  Cam mjpeg(O_RDWR, "/dev/video0"), h264(O_RDWR, "/dev/video2");
  ASSERT_GE(mjpeg.fd, 0);
  ASSERT_GE(h264.fd, 0);
  ASSERT_EQ(fstat(h264.fd, &st), 0);
  EXPECT_EQ(minor(st.st_rdev), 2u);
  EXPECT_EQ(enumerated_formats(mjpeg.fd), "MJPG:352x288=1/30");
  EXPECT_EQ(enumerated_formats(h264.fd), "H264:352x288=1/30");
  ASSERT_GT(mjpeg.start(2), 0);
  ASSERT_GT(h264.start(2), 0);
  for (uint32_t n = 1; n <= 4; ++n) {
    v4l2_buffer a, b;
    ASSERT_EQ(mjpeg.dqbuf(&a), 0);
    ASSERT_EQ(h264.dqbuf(&b), 0);
    EXPECT_EQ(a.bytesused == 0, n % 2 == 0) << n;  // the first node's quirk only
    EXPECT_GT(b.bytesused, 0u);
    EXPECT_EQ(bool(b.flags & V4L2_BUF_FLAG_KEYFRAME), n == 1);
    ASSERT_EQ(mjpeg.qbuf(a), 0);
    ASSERT_EQ(h264.qbuf(b), 0);
  }
  const std::string trace = read_file(trace_path);
  unlink(trace_path.c_str());
  EXPECT_NE(trace.find("/dev/video2: open /dev/video2 flags=0x2 = -1 EACCES\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("/dev/video0: ioctl " + std::to_string(mjpeg.fd) + " VIDIOC_DQBUF index="),
            std::string::npos);
  EXPECT_NE(trace.find(" loop=1 quirk=empty = 0\n"), std::string::npos) << trace;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.rfind("/dev/video0: ", 0) == 0 || line.rfind("/dev/video2: ", 0) == 0) << line;
}

// --- quirks ---

struct Delivered {
  std::string bytes;
  uint32_t flags = 0, sequence = 0;
  int64_t stamp_us = 0;
  std::string quirks;  // the trace's quirk= on its DQBUF line
};

// `count` frames of the first format at full pace, with the trace's word on each.
std::vector<Delivered> capture(const char* formats, const char* quirks, int count) {
  const std::string trace_path = temp_path("quirks-trace");
  unlink(trace_path.c_str());
  setenv("FAKE_V4L2_FORMATS", formats, 1);
  setenv("FAKE_V4L2_QUIRKS", quirks, 1);
  setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
  std::vector<Delivered> frames;
  {
    Cam cam;
    if (cam.start(2) <= 0) return frames;
    for (int n = 0; n < count; ++n) {
      v4l2_buffer b;
      if (cam.dqbuf(&b) != 0) return frames;
      frames.push_back(Delivered{std::string(reinterpret_cast<const char*>(cam.data(b)), b.bytesused), b.flags,
                                 b.sequence, b.timestamp.tv_sec * 1000000ll + b.timestamp.tv_usec, ""});
      cam.qbuf(b);
    }
  }
  std::istringstream lines(read_file(trace_path));
  unlink(trace_path.c_str());
  size_t n = 0;
  for (std::string line; std::getline(lines, line) && n < frames.size();) {
    if (line.find(" VIDIOC_DQBUF ") == std::string::npos) continue;
    size_t at = line.find(" quirk=");
    if (at != std::string::npos) frames[n].quirks = line.substr(at + 7, line.find(' ', at + 7) - at - 7);
    ++n;
  }
  return frames;
}

bool has_dht(const std::string& jpeg) {
  const size_t sos = jpeg.find("\xff\xda");
  return jpeg.find("\xff\xc4") < sos;
}

TEST_F(Device, QuirksReachTheFrames) {
  constexpr const char* mjpg = "MJPG:352x288=1/30";
  constexpr const char* h264 = "H264:352x288=1/30";
  constexpr const char* yuyv = "YUYV:352x288=1/30";
  // Each row checks frame n (from 1) against the same frame sent without quirks.
  using Check = void (*)(int n, const Delivered& got, const Delivered& plain, const Delivered* before);
  const struct {
    const char* name;
    const char* formats;
    const char* quirks;
    const char* (*marked)(int n);  // the trace's quirk= for frame n
    Check check;
  } cases[] = {
      {"every third MJPEG frame cut in half", mjpg, "truncate=3",
       [](int n) { return n % 3 ? "" : "truncate"; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_TRUE(got.bytes == (n % 3 ? plain.bytes : plain.bytes.substr(0, plain.bytes.size() / 2)));
       }},
      {"every fourth H.264 access unit cut in half", h264, "truncate=4",
       [](int n) { return n % 4 ? "" : "truncate"; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_TRUE(got.bytes == (n % 4 ? plain.bytes : plain.bytes.substr(0, plain.bytes.size() / 2)));
       }},
      {"every second buffer an error with half its data", yuyv, "error=2",
       [](int n) { return n % 2 ? "" : "error"; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_EQ(bool(got.flags & V4L2_BUF_FLAG_ERROR), n % 2 == 0);
         EXPECT_TRUE(got.bytes == (n % 2 ? plain.bytes : plain.bytes.substr(0, plain.bytes.size() / 2)));
       }},
      {"every third buffer empty", h264, "empty=3", [](int n) { return n % 3 ? "" : "empty"; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_TRUE(got.bytes == (n % 3 ? plain.bytes : ""));
       }},
      {"MJPEG without its Huffman tables", mjpg, "nodht", [](int) { return "nodht"; },
       [](int, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_TRUE(has_dht(plain.bytes));
         EXPECT_FALSE(has_dht(got.bytes));
         EXPECT_EQ(got.bytes.substr(0, 2), "\xff\xd8");
         EXPECT_EQ(got.bytes.substr(got.bytes.find("\xff\xda")), plain.bytes.substr(plain.bytes.find("\xff\xda")));
       }},
      {"garbage after the end marker, and the tables gone too", mjpg, "trailing=7,nodht,truncate=5",
       [](int n) { return n % 5 ? "nodht,trailing" : "nodht,trailing,truncate"; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         if (n % 5 == 0) return;
         EXPECT_EQ(got.bytes.size(), plain.bytes.size() - (plain.bytes.find("\xff\xda") - got.bytes.find("\xff\xda")) + 7);
         EXPECT_EQ(got.bytes.substr(got.bytes.size() - 9, 2), "\xff\xd9");
       }},
      {"raw noise first, then the loop goes on", yuyv, "corrupt_first=3",
       [](int n) { return n <= 3 ? "corrupt_first" : ""; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_EQ(got.bytes.size(), plain.bytes.size());
         auto index = read_sequence(luma_of_yuyv(reinterpret_cast<const uint8_t*>(got.bytes.data()), 352, 288).data(),
                                    352, 288, 352);
         EXPECT_EQ(index, n <= 3 ? std::nullopt : std::optional<uint32_t>(n - 1));
       }},
      {"H.264 noise first, then an IDR", h264, "corrupt_first=2",
       [](int n) { return n <= 2 ? "corrupt_first" : ""; },
       [](int n, const Delivered& got, const Delivered& plain, const Delivered*) {
         EXPECT_NE(got.bytes, plain.bytes) << "the noise, then the next group: the stream does not start mid-group";
         EXPECT_EQ(bool(got.flags & V4L2_BUF_FLAG_KEYFRAME), n == 3);
         if (n >= 3) {
           const auto types = nal_types(reinterpret_cast<const uint8_t*>(got.bytes.data()), got.bytes.size());
           ASSERT_FALSE(types.empty());
           EXPECT_EQ(types.front(), n == 3 ? 7 : 1);
         }
       }},
      {"every third stamp a second later, and all after it", yuyv, "tsjump=3",
       [](int n) { return n % 3 ? "" : "tsjump"; },
       [](int n, const Delivered& got, const Delivered&, const Delivered* before) {
         if (before == nullptr) return;
         const int64_t step = got.stamp_us - before->stamp_us;
         EXPECT_GE(step, n % 3 ? 0 : 1000000) << n;
       }},
      {"every third stamp half a second before the one ahead", yuyv, "tsback=3",
       [](int n) { return n % 3 ? "" : "tsback"; },
       [](int n, const Delivered& got, const Delivered&, const Delivered* before) {
         if (before == nullptr) return;
         if (n % 3 == 0) {
           EXPECT_EQ(got.stamp_us, before->stamp_us - 500000) << n;
         } else {
           EXPECT_GT(got.stamp_us, before->stamp_us) << n;
         }
       }},
  };
  constexpr int count = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const std::vector<Delivered> plain = capture(c.formats, "", count), got = capture(c.formats, c.quirks, count);
    ASSERT_EQ(plain.size(), size_t{count});
    ASSERT_EQ(got.size(), size_t{count});
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      EXPECT_EQ(got[n - 1].quirks, c.marked(n));
      EXPECT_EQ(got[n - 1].sequence, static_cast<uint32_t>(n - 1));
      c.check(n, got[n - 1], plain[n - 1], n > 1 ? &got[n - 2] : nullptr);
    }
  }
}

// Quirks of timing, judged by the camera's own stamps: frame s of a stream is stamped
// no earlier than its slot, so stamps s_i and s_j of frames k intervals apart lie at
// least (k - 1) intervals apart however late the reader; one more interval is spare.
TEST_F(Device, TimingQuirksShowInTheStamps) {
  setenv("FAKE_V4L2_PACE", "real", 1);
  const struct {
    const char* name;
    const char* formats;
    const char* quirks;
    v4l2_fract asked;
    int64_t interval_us;  // what the frames really come at
    const char* marked;
  } cases[] = {
      {"frames at ten times the interval", "YUYV:160x120=1/100", "slow=10", {1, 100}, 100000, "slow"},
      {"S_PARM said yes and changed nothing", "YUYV:160x120=1/10,1/100", "ignore_sparm", {1, 100}, 100000,
       "ignore_sparm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace_path = temp_path("timing-trace");
    unlink(trace_path.c_str());
    setenv("FAKE_V4L2_FORMATS", c.formats, 1);
    setenv("FAKE_V4L2_QUIRKS", c.quirks, 1);
    setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
    Cam cam;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = c.asked;
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, c.asked.denominator) << "the camera says it runs as asked";
    ASSERT_GT(cam.start(4), 0);
    v4l2_buffer first, last;
    ASSERT_EQ(cam.dqbuf(&first), 0);
    ASSERT_EQ(cam.qbuf(first), 0);
    for (int n = 0; n < 5; ++n) {
      ASSERT_EQ(cam.dqbuf(&last), 0);
      ASSERT_EQ(cam.qbuf(last), 0);
    }
    const auto us = [](const v4l2_buffer& b) { return b.timestamp.tv_sec * 1000000ll + b.timestamp.tv_usec; };
    const int64_t slots = last.sequence - first.sequence;
    ASSERT_GE(slots, 5);
    EXPECT_GE(us(last) - us(first), (slots - 2) * c.interval_us);
    const std::string trace = read_file(trace_path);
    unlink(trace_path.c_str());
    EXPECT_NE(trace.find(std::string(" quirk=") + c.marked + " = 0\n"), std::string::npos) << trace;
  }
  // A stall: after the second frame nothing for 300 ms, then frames again, their
  // sequence going on as if nothing had happened.
  setenv("FAKE_V4L2_FORMATS", "YUYV:160x120=1/100", 1);
  setenv("FAKE_V4L2_QUIRKS", "stall=2:300", 1);
  Cam cam;
  ASSERT_GT(cam.start(4), 0);
  std::vector<v4l2_buffer> frames(3);
  for (auto& b : frames) {
    ASSERT_EQ(cam.dqbuf(&b), 0);
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  const auto us = [](const v4l2_buffer& b) { return b.timestamp.tv_sec * 1000000ll + b.timestamp.tv_usec; };
  EXPECT_GE(us(frames[2]) - us(frames[1]), 300000);
  EXPECT_EQ(frames[2].sequence, frames[1].sequence + 1);
}

TEST_F(Device, ByIdLinkLeadsToTheNode) {
  setenv("FAKE_V4L2_DEVICE", "/dev/video0,/dev/video2", 1);
  const std::string link = std::string(fakecam::by_id_dir) + "/" + fakecam::by_id_name(1);
  EXPECT_EQ(link_of(link), "../../video2");
  EXPECT_EQ(link_of(std::string(fakecam::by_id_dir) + "/" + fakecam::by_id_name(0)), "../../video0");
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(link.c_str(), resolved), nullptr);
  EXPECT_STREQ(resolved, "/dev/video2");
  char* canonical = canonicalize_file_name(link.c_str());
  ASSERT_NE(canonical, nullptr);
  EXPECT_STREQ(canonical, "/dev/video2");
  free(canonical);
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, static_cast<off_t>(std::strlen("../../video2")));
  ASSERT_EQ(stat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(minor(st.st_rdev), 2u);
  struct statx sx {};
  ASSERT_EQ(statx(AT_FDCWD, link.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx), 0);
  EXPECT_TRUE(S_ISLNK(sx.stx_mode));
  ASSERT_EQ(stat("/dev/v4l/by-id", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(listing("/dev/v4l/by-id"),
            (std::map<std::string, unsigned char>{{".", DT_DIR},
                                                  {"..", DT_DIR},
                                                  {fakecam::by_id_name(0), DT_LNK},
                                                  {fakecam::by_id_name(1), DT_LNK}}));
  EXPECT_EQ(listing("/dev/v4l").count("by-id"), 1u);
  {
    Cam cam(O_RDWR, link.c_str());
    ASSERT_GE(cam.fd, 0) << std::strerror(errno);
    ASSERT_EQ(fstat(cam.fd, &st), 0);
    EXPECT_EQ(minor(st.st_rdev), 2u) << "the link opens the node it leads to";
    ASSERT_GT(cam.start(), 0);
    v4l2_buffer b;
    EXPECT_EQ(cam.dqbuf(&b), 0);
  }
  EXPECT_EQ(::open(link.c_str(), O_RDWR | O_NOFOLLOW), -1);
  EXPECT_EQ(errno, ELOOP);
  // A camera that is not there has no link, and other paths are the C library's.
  const std::string third = std::string(fakecam::by_id_dir) + "/" + fakecam::by_id_name(2);
  EXPECT_EQ(readlink(third.c_str(), resolved, sizeof resolved), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_GT(readlink("/proc/self/exe", resolved, sizeof resolved), 0);
  ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_FALSE(listing("/proc/self").empty());
}

// uvcvideo on a disconnect: the open file is dead for good, the node and its link
// are gone for a while, then a fresh camera appears there; *N does it again.
TEST_F(Device, UnpluggedCameraIsGoneThenFreshAgain) {
  setenv("FAKE_V4L2_PACE", "real", 1);
  setenv("FAKE_V4L2_FORMATS", "YUYV:160x120=1/10", 1);
  setenv("FAKE_V4L2_QUIRKS", "unplug=2:300*2", 1);
  const std::string trace_path = temp_path("unplug-trace");
  unlink(trace_path.c_str());
  setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
  const std::string link = std::string(fakecam::by_id_dir) + "/" + fakecam::by_id_name(0);

  Cam first(O_RDWR | O_NONBLOCK);
  ASSERT_GT(first.start(), 0);
  // After two frames the poll waits for a third, which never comes: the unplug wakes it.
  int frames = 0;
  pollfd p{first.fd, POLLIN | POLLPRI, 0};
  while (true) {
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the unplug wakes the poll";
    if (p.revents & POLLERR) break;
    v4l2_buffer b;
    ASSERT_EQ(first.dqbuf(&b), 0);
    ASSERT_EQ(first.qbuf(b), 0);
    ++frames;
  }
  EXPECT_LE(frames, 2);
  EXPECT_EQ(p.revents, POLLERR | POLLHUP | POLLPRI);
  fd_set reads, excepts;
  FD_ZERO(&reads);
  FD_ZERO(&excepts);
  FD_SET(first.fd, &reads);
  FD_SET(first.fd, &excepts);
  timeval forever_enough{10, 0};
  EXPECT_EQ(select(first.fd + 1, &reads, nullptr, &excepts, &forever_enough), 2) << "ready at once";
  v4l2_buffer b;
  EXPECT_EQ(first.dqbuf(&b), -1);
  EXPECT_EQ(errno, ENODEV);
  v4l2_capability cap{};
  EXPECT_EQ(ioctl(first.fd, VIDIOC_QUERYCAP, &cap), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, first.fd, 0), MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  // A mapping held stays valid: this read does not fault.
  uint8_t held = static_cast<const volatile uint8_t*>(first.maps[0].first)[0];
  (void)held;
  // The gap: the node and the link are gone, and the directory with its last link.
  struct stat st {};
  EXPECT_EQ(stat(dev_path, &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::open(dev_path, O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(link_of(link), "");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(opendir("/dev/v4l/by-id"), nullptr);
  ASSERT_TRUE(wait_for_text(trace_path, "replug /dev/video0\n")) << read_file(trace_path);

  // A fresh camera: frames from 0 again; a blocked DQBUF wakes at its own unplug.
  EXPECT_EQ(link_of(link), "../../video0");
  {
    Cam second;
    ASSERT_GE(second.fd, 0) << std::strerror(errno);
    ASSERT_GT(second.start(), 0);
    std::vector<uint32_t> sequences;
    int error = 0;
    while (true) {
      if (second.dqbuf(&b) != 0) {
        error = errno;
        break;
      }
      sequences.push_back(b.sequence);
      ASSERT_EQ(second.qbuf(b), 0);
    }
    EXPECT_EQ(error, ENODEV);
    ASSERT_FALSE(sequences.empty());
    EXPECT_EQ(sequences.front(), 0u);
    EXPECT_EQ(ioctl(first.fd, VIDIOC_QUERYCAP, &cap), -1) << "the first open file stays dead";
    EXPECT_EQ(errno, ENODEV);
  }
  ASSERT_TRUE(wait_for_text(trace_path, "replug /dev/video0\n", 2)) << read_file(trace_path);
  // Two unplugs in all: the third camera streams on.
  Cam third;
  ASSERT_GT(third.start(), 0);
  for (uint32_t n = 0; n < 4; ++n) {
    ASSERT_EQ(third.dqbuf(&b), 0) << n;
    ASSERT_EQ(third.qbuf(b), 0);
  }
  const std::string trace = read_file(trace_path);
  unlink(trace_path.c_str());
  EXPECT_EQ(occurrences(trace, "unplug /dev/video0 for 300 ms\n"), 2u) << trace;
  EXPECT_NE(trace.find("VIDIOC_DQBUF = -1 ENODEV"), std::string::npos) << trace;
}

TEST_F(Device, AHundredUnplugsInOneProcess) {
  setenv("FAKE_V4L2_QUIRKS", "unplug=1:1*100", 1);
  const std::string trace_path = temp_path("hundred-trace");
  unlink(trace_path.c_str());
  setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
  for (size_t cycle = 1; cycle <= 100; ++cycle) {
    Cam cam;
    ASSERT_GE(cam.fd, 0) << "cycle " << cycle << ": " << std::strerror(errno);
    ASSERT_GT(cam.start(), 0) << cycle;
    v4l2_buffer b;
    while (cam.dqbuf(&b) == 0) ASSERT_EQ(cam.qbuf(b), 0);
    ASSERT_EQ(errno, ENODEV) << cycle;
    ASSERT_TRUE(wait_for_text(trace_path, "replug /dev/video0\n", cycle)) << cycle;
  }
  Cam last;
  ASSERT_GT(last.start(), 0);
  v4l2_buffer b;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(last.dqbuf(&b), 0) << "the hundred are used up";
    ASSERT_EQ(last.qbuf(b), 0);
  }
  unlink(trace_path.c_str());
}

TEST_F(Device, ReplugElsewhereLeavesTheOldPathGone) {
  setenv("FAKE_V4L2_QUIRKS", "unplug=1:50,replug_path=/dev/video7", 1);
  const std::string trace_path = temp_path("replug-trace");
  unlink(trace_path.c_str());
  setenv("FAKE_V4L2_TRACE", trace_path.c_str(), 1);
  {
    Cam cam(O_RDWR | O_NONBLOCK);
    ASSERT_GT(cam.start(), 0);
    pollfd p{cam.fd, POLLIN, 0};
    for (int n = 0; n < 10 && !(p.revents & POLLERR); ++n) {
      ASSERT_EQ(::poll(&p, 1, 10000), 1);
      v4l2_buffer b;
      if (cam.dqbuf(&b) == 0) {
        ASSERT_EQ(cam.qbuf(b), 0);
      }
    }
    ASSERT_TRUE(p.revents & POLLERR);
  }
  ASSERT_TRUE(wait_for_text(trace_path, "replug /dev/video7\n")) << read_file(trace_path);
  unlink(trace_path.c_str());
  struct stat st {};
  EXPECT_EQ(stat(dev_path, &st), -1) << "the old path stays gone";
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(stat("/dev/video7", &st), 0);
  EXPECT_EQ(minor(st.st_rdev), 7u);
  EXPECT_EQ(link_of(std::string(fakecam::by_id_dir) + "/" + fakecam::by_id_name(0)), "../../video7");
  EXPECT_NE(read_file("/sys/dev/char/81:7/uevent").find("DEVNAME=video7"), std::string::npos);
  Cam moved(O_RDWR, "/dev/video7");
  ASSERT_GT(moved.start(), 0);
  v4l2_buffer b;
  EXPECT_EQ(moved.dqbuf(&b), 0);
}

}  // namespace
