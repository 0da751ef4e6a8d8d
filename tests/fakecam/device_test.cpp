// The emulated device as a V4L2 application sees it: this binary links
// libfakecam, so its own open/ioctl/mmap/poll calls reach the emulation.
#include "config.h"
#include "pattern.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* dev_path = "/dev/video0";

const char* const all_vars[] = {"FAKE_V4L2_DEVICE", "FAKE_V4L2_FORMATS", "FAKE_V4L2_PACE",
                                "FAKE_V4L2_STOP_AFTER", "FAKE_V4L2_FAIL", "FAKE_V4L2_GRANT_BUFFERS",
                                "FAKE_V4L2_CAPS", "FAKE_V4L2_TRACE", "FAKE_V4L2_H264_LARGE",
                                "FAKE_V4L2_LOOP", "FAKE_V4L2_DUMP_DIR", "FAKE_V4L2_LOOP_CACHE"};

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : all_vars) unsetenv(name);
    setenv("FAKE_V4L2_PACE", "max", 1);
  }
  void TearDown() override {
    for (const char* name : all_vars) unsetenv(name);
  }
};

// One open of the device, with the steps of a capture application.
struct Cam {
  int fd = -1;
  std::vector<std::pair<void*, size_t>> maps;

  explicit Cam(int flags = O_RDWR) { fd = ::open(dev_path, flags); }
  ~Cam() {
    for (auto& [p, len] : maps) munmap(p, len);
    if (fd >= 0) ::close(fd);
  }
  Cam(const Cam&) = delete;
  Cam& operator=(const Cam&) = delete;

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
    if (ioctl(fd, VIDIOC_REQBUFS, &r) != 0) return -1;
    for (uint32_t i = 0; i < r.count; ++i) {
      v4l2_buffer b = buffer();
      b.index = i;
      if (ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) return -1;
      void* p = mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
      if (p == MAP_FAILED) return -1;
      maps.emplace_back(p, b.length);
      if (ioctl(fd, VIDIOC_QBUF, &b) != 0) return -1;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (ioctl(fd, VIDIOC_STREAMON, &type) != 0) return -1;
    return static_cast<int>(r.count);
  }
  static v4l2_buffer buffer() {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return b;
  }
  int dqbuf(v4l2_buffer* b) {
    *b = buffer();
    return ioctl(fd, VIDIOC_DQBUF, b);
  }
  int qbuf(const v4l2_buffer& b) {
    v4l2_buffer copy = b;
    return ioctl(fd, VIDIOC_QBUF, &copy);
  }
  const uint8_t* data(const v4l2_buffer& b) const { return static_cast<const uint8_t*>(maps[b.index].first); }
  bool readable(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
  }
};

std::vector<uint8_t> luma_of_yuyv(const uint8_t* data, int w, int h) {
  std::vector<uint8_t> y(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < y.size(); ++i) y[i] = data[2 * i];
  return y;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/fakecam-" + std::to_string(getpid()) + "-" + name;
}

// --- grammar ---

TEST(Formats, Grammar) {
  std::string error;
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
  EXPECT_EQ((*f)[2].sizes[0].intervals.max.den, 5u);

  for (const char* bad : {"XXXX:352x288=1/30", "YUYV:351x288=1/30", "YUYV:352x288=1/0", "YUYV:352x288",
                          "YUYV=352x288:1/30", "YUYV:352x288=1/30-", "YUYV:352x288=1/30:1-2", ""})
    EXPECT_FALSE(fakecam::parse_formats(bad, &error)) << bad;
}

TEST(Faults, Grammar) {
  std::string error;
  auto f = fakecam::parse_faults("VIDIOC_S_FMT=EINVAL,VIDIOC_DQBUF=EAGAIN*3,open=13,mmap=EIO*2@5", &error);
  ASSERT_TRUE(f) << error;
  ASSERT_EQ(f->size(), 4u);
  EXPECT_EQ((*f)[0].remaining, -1);
  EXPECT_EQ((*f)[0].skip, 0);
  EXPECT_EQ((*f)[1].error, EAGAIN);
  EXPECT_EQ((*f)[1].remaining, 3);
  EXPECT_EQ((*f)[2].error, EACCES);
  EXPECT_EQ((*f)[3].remaining, 2);
  EXPECT_EQ((*f)[3].skip, 5);
  for (const char* bad : {"open", "open=ENOPE", "open=EIO*x", "=EIO", "open=EIO@", "open=EIO@-1"})
    EXPECT_FALSE(fakecam::parse_faults(bad, &error)) << bad;
  EXPECT_FALSE(fakecam::parse_caps_removed("-zoom", &error));
}

// --- pattern ---

TEST(Pattern, RoundTripsAtEverySize) {
  const std::pair<int, int> sizes[] = {{352, 288}, {640, 480}, {1280, 720}, {1920, 1080}, {320, 240}, {176, 144}};
  for (auto [w, h] : sizes)
    for (uint32_t index : {0u, 1u, 63u, 64u, 4095u, 65535u}) {
      std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
      fakecam::draw_pattern(y.data(), u.data(), v.data(), w, h, index, index % 2 == 1);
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
  EXPECT_EQ(p.parm.capture.timeperframe.numerator * 10, p.parm.capture.timeperframe.denominator);
}

TEST_F(Device, FramesCarryTheirSequenceInOrder) {
  Cam cam;
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 640, 480), 0);
  ASSERT_GT(cam.start(), 0);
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
    ASSERT_EQ(cam.qbuf(b), 0);
  }
}

TEST_F(Device, CompressedFramesAreRealStreams) {
  setenv("FAKE_V4L2_FORMATS", "MJPG:352x288=1/30;H264:352x288=1/30", 1);
  for (uint32_t fourcc : {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_H264}) {
    Cam cam;
    ASSERT_EQ(cam.set_format(fourcc, 352, 288), 0);
    ASSERT_GT(cam.start(), 0);
    for (int i = 0; i < 17; ++i) {
      v4l2_buffer b;
      ASSERT_EQ(cam.dqbuf(&b), 0);
      const uint8_t* p = cam.data(b);
      if (fourcc == V4L2_PIX_FMT_MJPEG) {
        EXPECT_TRUE(p[0] == 0xff && p[1] == 0xd8 && p[b.bytesused - 2] == 0xff && p[b.bytesused - 1] == 0xd9);
      } else {
        ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
        bool idr = i % 16 == 0;  // groups of 16 open with SPS, PPS, IDR
        EXPECT_EQ((p[4] & 0x1f) == 7, idr) << i;
        EXPECT_EQ(bool(b.flags & V4L2_BUF_FLAG_KEYFRAME), idr) << i;
      }
      ASSERT_EQ(cam.qbuf(b), 0);
    }
  }
}

TEST_F(Device, LargeH264IdrExceeds64KiB) {
  setenv("FAKE_V4L2_FORMATS", "H264:1920x1080=1/30", 1);
  setenv("FAKE_V4L2_H264_LARGE", "1", 1);
  Cam cam;
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_H264, 1920, 1080), 0);
  ASSERT_GT(cam.start(2), 0);
  v4l2_buffer b;
  ASSERT_EQ(cam.dqbuf(&b), 0);
  EXPECT_GT(b.bytesused, 65535u);
}

TEST_F(Device, PollSeesFilledBuffersAndStopAfterEndsDelivery) {
  setenv("FAKE_V4L2_STOP_AFTER", "3", 1);
  Cam cam(O_RDWR | O_NONBLOCK);
  pollfd p{cam.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLERR);  // not streaming yet, as a real device
  ASSERT_GT(cam.start(), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cam.readable(5000));
    v4l2_buffer b;
    ASSERT_EQ(cam.dqbuf(&b), 0);
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  EXPECT_FALSE(cam.readable(200));  // the device stays open but sends nothing
  v4l2_buffer b;
  EXPECT_EQ(cam.dqbuf(&b), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Device, StreamoffWakesABlockedDqbuf) {
  setenv("FAKE_V4L2_STOP_AFTER", "0", 1);
  Cam cam;
  ASSERT_GT(cam.start(), 0);
  int result = 0, error = 0;
  std::thread reader([&] {
    v4l2_buffer b;
    result = cam.dqbuf(&b);
    error = errno;
  });
  // The reader may or may not be waiting yet: either way it must come back.
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(ioctl(cam.fd, VIDIOC_STREAMOFF, &type), 0);
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EINVAL);
}

struct FaultCase {
  const char* name;
  const char* variable;
  const char* value;
  // Runs the steps up to the failing one; returns errno of the failure, 0 if none.
  int (*steps)(Cam&);
  int expected;
};

int open_step(Cam& cam) { return cam.fd < 0 ? errno : 0; }
int s_fmt_step(Cam& cam) { return cam.set_format(V4L2_PIX_FMT_YUYV, 352, 288) ? errno : 0; }
int start_step(Cam& cam) { return cam.start() < 0 ? errno : 0; }
int granted_step(Cam& cam) { return cam.start(8) == 1 ? 0 : -1; }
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
    SetUp();
    setenv(c.variable, c.value, 1);
    Cam cam;
    EXPECT_EQ(c.steps(cam), c.expected) << c.name;
  }
}

TEST_F(Device, TraceRecordsWhatWasAsked) {
  std::string path = temp_path("trace");
  unlink(path.c_str());
  setenv("FAKE_V4L2_TRACE", path.c_str(), 1);
  {
    Cam cam;
    v4l2_streamparm p{};
    p.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    p.parm.capture.timeperframe = {1, 25};
    ASSERT_EQ(ioctl(cam.fd, VIDIOC_S_PARM, &p), 0);
    ASSERT_NE(ioctl(cam.fd, 0xc0de5601u, nullptr), 0);
  }
  std::string trace = read_file(path);
  unlink(path.c_str());
  EXPECT_NE(trace.find("open /dev/video0 flags=0x2 = "), std::string::npos) << trace;
  EXPECT_NE(trace.find(" VIDIOC_S_PARM 1/25 -> 1/30 = 0\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" 0xc0de5601 = -1 ENOTTY\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("VIDIOC_S_FMT"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\nclose "), std::string::npos) << trace;
}

TEST_F(Device, BadArgumentsFailAsInTheKernel) {
  Cam cam;
  errno = 0;
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_QUERYCAP, reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, EFAULT);
  v4l2_capability cap{};
  // The high half of a sign-extended request number is ignored.
  EXPECT_EQ(ioctl(cam.fd, VIDIOC_QUERYCAP | 0xffffffff00000000ul, &cap), 0);
  EXPECT_EQ(ioctl(cam.fd, _IOWR('V', 250, int), reinterpret_cast<void*>(16)), -1);
  EXPECT_EQ(errno, ENOTTY);
  ASSERT_EQ(cam.set_format(V4L2_PIX_FMT_YUYV, 352, 288), 0);
  ASSERT_GT(cam.start(2), 0);
  v4l2_buffer b = Cam::buffer();
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, cam.fd, 0), MAP_FAILED);  // shared only
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, cam.fd, 5 << 24), MAP_FAILED);
  b.index = 0;
  EXPECT_EQ(cam.qbuf(b), -1);  // already queued
}

TEST_F(Device, CopiesOfTheDescriptorReachTheSameDevice) {
  Cam cam;
  int copies[] = {dup(cam.fd), fcntl(cam.fd, F_DUPFD_CLOEXEC, 100), dup2(cam.fd, 200)};
  ASSERT_GT(cam.start(), 0);
  ::close(cam.fd);  // the original goes first; the copies keep the device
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
  EXPECT_EQ(ioctl(second.fd, VIDIOC_REQBUFS, &r), -1);  // the queue has an owner
  EXPECT_EQ(errno, EBUSY);
  std::vector<std::thread> readers;
  std::atomic<int> frames{0};
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        v4l2_buffer b;
        if (first.dqbuf(&b) == 0 && read_sequence(luma_of_yuyv(first.data(b), 352, 288).data(), 352, 288, 352)) {
          ++frames;
          first.qbuf(b);
        }
      }
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(frames.load(), 40);
  ::close(first.fd);
  first.fd = -1;
  EXPECT_GT(second.start(), 0);  // free again once the owner is gone
  v4l2_buffer b;
  EXPECT_EQ(second.dqbuf(&b), 0);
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
    std::snprintf(name, sizeof name, "/H264-640x480-%05u.h264", b.sequence);
    std::string expected = read_file(dir + name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cam.data(b)), b.bytesused), expected);
    ASSERT_EQ(cam.qbuf(b), 0);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

}  // namespace
