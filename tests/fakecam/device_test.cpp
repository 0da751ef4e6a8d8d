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
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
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

// A variable that a test sets must also be listed here. Otherwise its value survives into later
// tests in the same process and changes the device they see.
const char* const all_vars[] = {"FAKE_V4L2_DEVICE", "FAKE_V4L2_FORMATS", "FAKE_V4L2_PACE",
                                "FAKE_V4L2_STOP_AFTER", "FAKE_V4L2_FAIL", "FAKE_V4L2_GRANT_BUFFERS",
                                "FAKE_V4L2_CAPS", "FAKE_V4L2_TRACE", "FAKE_V4L2_H264_LARGE", "FAKE_V4L2_MJPEG_WEBCAM",
                                "FAKE_V4L2_LOOP", "FAKE_V4L2_DUMP_DIR", "FAKE_V4L2_LOOP_CACHE"};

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

  // A failed open is not reported here. The test checks fd, and open_step reads the errno that the
  // open left behind.
  explicit Cam(int flags = O_RDWR) { fd = ::open(dev_path, flags); }
  // Unmaps the buffers and closes without VIDIOC_STREAMOFF, so tests that were still capturing
  // also exercise closing a running stream.
  ~Cam() {
    for (auto& [p, len] : maps) munmap(p, len);
    if (fd >= 0) ::close(fd);
  }
  // A copy would unmap the same buffers and close the same descriptor number a second time,
  // perhaps after that number was reused.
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

}  // namespace
