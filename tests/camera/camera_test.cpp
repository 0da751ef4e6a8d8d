// SPDX-License-Identifier: MIT
// The camera code against the emulated camera (preloaded for the whole process).
// Each case runs in a forked child with its own FAKE_V4L2_* settings, its own
// descriptors 1, 2 and 3 and its own exit status, so fatal paths can be watched from
// outside exactly as the parent program sees them.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "base/diag.h"
#include "camera/camera.h"
#include "camera/device.h"
#include "base/settings.h"

namespace {

using env_list = std::vector<std::pair<std::string, std::string>>;

// Tests look at `finished` first. It turns true when all three pipes reached their end within the
// deadline and the child exited by itself. A child ended by a signal keeps status -1, and after a
// timeout the captured text may be partial.
struct child_result {
  bool finished = false;
  int status = -1;  // exit status
  std::string out, err;
  std::vector<std::uint8_t> events;  // what the child wrote on descriptor 3
  std::string trace;                 // the emulated camera's call trace
};

// Monotonic, so a change of the wall clock neither stretches nor cuts a deadline computed from it.
double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a missing
// trace shows up as a failed expectation on its text.
std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    std::fclose(f);
  }
  return text;
}

// Runs `body` in a child with `env` added and the camera trace on; the child's exit
// status is what `body` returns, or what errno_exit ends it with.
child_result run_child(const env_list& env, const std::function<int()>& body) {
  child_result result;
  char trace_path[] = "/tmp/camtap-camera-trace-XXXXXX";
  // mkstemp both picks a unique name and creates the file. The name is all that is needed here:
  // the child gets it through its environment, and the parent reads the file back after the child
  // has ended.
  const int trace_fd = mkstemp(trace_path);
  if (trace_fd == -1) return result;
  close(trace_fd);

  // One pipe each for standard output, standard error and descriptor 3, in that order. The child
  // writes to [1] and the parent reads from [0]; `sinks` and `fds` below use the same index.
  int pipes[3][2];
  for (auto& p : pipes) {
    // Close-on-exec covers these original ends. The copies dup2 makes at 1, 2 and 3 do not carry
    // the flag, so they would stay open in a program the child starts.
    if (pipe2(p, O_CLOEXEC) == -1) return result;
  }
  // Text still in stdio buffers would be copied by fork and written a second time by the child,
  // into the captured output that some tests compare exactly.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so one case's settings never reach the parent or the next case. An
    // existing value is replaced, and when a name is listed twice the later entry wins.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    setenv("FAKE_V4L2_TRACE", trace_path, 1);
    dup2(pipes[0][1], STDOUT_FILENO);
    dup2(pipes[1][1], STDERR_FILENO);
    dup2(pipes[2][1], 3);
    const int code = body();
    // _exit skips the exit handlers and static destructors the child inherited from the test
    // program, and with them the stdio flush, so the flush has to be done by hand first.
    std::fflush(nullptr);
    _exit(code);
  }
  // The null third entry sends the bytes of descriptor 3 to `events`, since they are binary and
  // not text.
  std::string* sinks[3] = {&result.out, &result.err, nullptr};
  pollfd fds[3];
  for (int i = 0; i < 3; ++i) {
    // The parent must give up its copies of the write ends. While it held one, read would never
    // report the end of the pipe and each run would last until the deadline.
    close(pipes[i][1]);
    fds[i] = {pipes[i][0], POLLIN, 0};
  }
  // One limit of 60 seconds for the whole child, not for each wait: the time left is worked out
  // anew on every round.
  const double deadline = now_seconds() + 60;
  int open_pipes = 3;
  while (open_pipes > 0) {
    const double left = deadline - now_seconds();
    // The added millisecond rounds up. With 0.0004 s left the product truncates to 0, and poll
    // would return at once and spin; it waits 1 ms instead. A timeout returns 0, finds nothing to
    // read below, and the next round ends the loop.
    if (left <= 0 || poll(fds, 3, static_cast<int>(left * 1000) + 1) < 0) break;
    for (int i = 0; i < 3; ++i) {
      // Any event leads to a read, a hang-up included, so data still in the pipe is drained before
      // the read that returns 0 closes it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (sinks[i]) {
          sinks[i]->append(chunk, static_cast<size_t>(n));
        } else {
          result.events.insert(result.events.end(), chunk, chunk + n);
        }
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the array keeps its size and the index
        // still matches `sinks`.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // Anything still open here was left by a timeout or a failed poll.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // A child that still holds a pipe open is killed outright, as waitpid below has no time limit of
  // its own.
  if (open_pipes > 0) kill(pid, SIGKILL);
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.finished = open_pipes == 0 && WIFEXITED(wait_status);
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  // Read after waitpid, when the child can add nothing more to its trace.
  result.trace = read_file(trace_path);
  unlink(trace_path);
  return result;
}

// One READER_INPUT_FATAL on descriptor 3: type 12, payload_length at 2, param1 at 4,
// param2 at 12, then the text and its NUL.
struct fatal_message {
  // Stays false when a check in parse_fatal fails. The two params may be filled in by then, so a
  // test must check this before it relies on the other fields.
  bool well_formed = false;
  std::string text;
  std::uint64_t param1 = 0, param2 = 0;
};

// Accepts exactly one message and nothing after it. For "mmap error 12, Cannot allocate memory\n"
// the text has 38 characters, the length field holds 39 with the NUL, and the whole must be 20 +
// 39 = 59 bytes. A second message behind the first makes the size wrong, so the tests also prove
// that a failure is reported once.
fatal_message parse_fatal(const std::vector<std::uint8_t>& bytes) {
  fatal_message message;
  // The size is tested first, so the header reads below stay inside the vector.
  if (bytes.size() < 20 || bytes[0] != 12) return message;
  std::uint16_t length;
  // Copied rather than read through a cast pointer, because the fields need not be aligned in the
  // byte vector.
  std::memcpy(&length, &bytes[2], 2);
  std::memcpy(&message.param1, &bytes[4], 8);
  std::memcpy(&message.param2, &bytes[12], 8);
  // A length of 0 is refused before `length - 1u` is used, where it would wrap round to a huge
  // count.
  if (length == 0 || bytes.size() != 20u + length || bytes.back() != 0) return message;
  message.text.assign(reinterpret_cast<const char*>(&bytes[20]), length - 1u);
  message.well_formed = true;
  return message;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --- what a child does ---

// The start-up probe, and the camera's own H.264 set at the asked size and rate where
// the probe allows it, as camtap's start-up does when its road decision takes it.
void init_device(camera_device& camera, bool enableH264, bool allow_native, int width, int height, int rate_num,
                 int rate_den, camera_flags* flags) {
  *flags = probe_device(camera, allow_native, width, height, rate_num, rate_den);
  // Both conditions matter: the probe may report the camera's H.264 although the caller did not
  // enable it, and then no format is set and no buffer is mapped. The last argument is a frame
  // interval, so the rate goes in upside down: 15/1 frames per second becomes {1, 15}.
  if (enableH264 && flags->camera_h264)
    set_h264_format(camera, width, height, {static_cast<__u32>(rate_den), static_cast<__u32>(rate_num)});
}

// The defaults fit the size and the first interval of `h264_camera`, so `probe({})` there goes
// through the whole native set-up.
struct probe_request {
  int enableH264 = 1, allow_native = 1;
  int width = 640, height = 480, rate_num = 30, rate_den = 1;
};

// The start-up probe as the capture code calls it; prints the four flags and the
// number of mapped buffers.
int probe(const probe_request& r) {
  camera_device camera;
  open_device(camera, "/dev/video0", true);
  camera_flags flags;
  init_device(camera, r.enableH264, r.allow_native, r.width, r.height, r.rate_num, r.rate_den, &flags);
  // The tests search for this line word for word; its wording and the strings in the case tables
  // must change together. buffers=0 shows that the H.264 set-up was not run.
  std::printf("flags h264=%d mjpeg=%d raw_rate=%d mjpeg_rate=%d buffers=%u\n", flags.camera_h264,
              flags.camera_mjpeg, flags.raw_rate_ok, flags.mjpeg_rate_ok, camera.n_buffers);
  return 0;
}

// `user` is the vector given to GetCapturedFrame. One entry per delivered frame lets the caller
// count frames by its size.
void count_frame(const void*, size_t size, const v4l2_buffer&, void* user) {
  static_cast<std::vector<size_t>*>(user)->push_back(size);
}

// The native road from probe to shutdown, taking `frames` frames in between.
int native_road(const char* device, int frames) {
  // This feeder is not attached to a pipeline; the road calls it directly for its frames. The loop
  // below goes by the frames recorded, not by the calls made, so a call that delivers none is
  // simply repeated.
  camera_feeder feeder(-1);
  camera_device& camera = feeder.device;
  open_device(camera, device, false);
  camera_flags flags;
  init_device(camera, true, true, 640, 480, 30, 1, &flags);
  start_capturing(camera);
  std::vector<size_t> sizes;
  while (static_cast<int>(sizes.size()) < frames) feeder.GetCapturedFrame(count_frame, &sizes);
  // The reverse of the set-up: streaming stops before the buffers are unmapped, and the descriptor
  // closes last. The STREAMOFF and close cases of the fatal table depend on getting this far.
  stop_capturing(camera);
  uninit_device(camera);
  close_device(camera);
  return 0;
}

// It lists H.264 alone, at 30 and 15 frames per second, which is why the raw and MJPEG flags are 0
// in the tests built on it.
const env_list h264_camera = {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30,1/15"}};

// `more` goes behind `base`, and run_child sets the variables in order, so a case can override a
// variable of the base camera by naming it again.
env_list with(env_list base, const env_list& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// --- the probe ---

struct format_case {
  // The request is written in the order of probe_request: enableH264, allow_native, width, height,
  // rate numerator, rate denominator.
  const char* what;
  const char* formats;
  probe_request request;
  const char* flags;
  std::vector<const char*> lines;  // each on standard output
};

TEST(CameraProbe, FlagsFollowTheFormatList) {
  // Each row fixes one rule of the probe. With YUYV at 1/15 and UYVY at 1/30, a request for 15/1
  // matches the first and not the second, and raw_rate must still be 1: a later format that does
  // not match may not clear the flag. A size that is not listed gives no matching rate, so its
  // flag stays 0.
  const format_case cases[] = {
      {"YUYV and MJPG, both offering the rate",
       "YUYV:352x288=1/30,1/15;MJPG:352x288=1/15",
       {1, 1, 352, 288, 15, 1},
       "flags h264=0 mjpeg=1 raw_rate=1 mjpeg_rate=1 buffers=0",
       {"Image format #0 : YUYV (", "Image format #1 : MJPG (", " 1/30\n 1/15\n",
        "Raw format supports frame_rate_numerator=15  frame_rate_denominator=1 \n",
        "MJPEG supports frame_rate_numerator=15  frame_rate_denominator=1 \nWebcam Supports MJPEG\n"}},
      {"a rate neither format offers",
       "YUYV:352x288=1/30,1/15;MJPG:352x288=1/30",
       {1, 1, 352, 288, 25, 1},
       "flags h264=0 mjpeg=1 raw_rate=0 mjpeg_rate=0 buffers=0",
       {"Raw format do not support frame_rate_numerator=25  frame_rate_denominator=1 \n",
        "MJPEG do not support"}},
      {"a size the camera does not offer", "YUYV:640x480=1/30", {1, 1, 352, 288, 30, 1},
       "flags h264=0 mjpeg=0 raw_rate=0 mjpeg_rate=0 buffers=0", {"Raw format do not support"}},
      {"a later raw format after one matched", "YUYV:352x288=1/15;UYVY:352x288=1/30",
       {1, 1, 352, 288, 15, 1}, "flags h264=0 mjpeg=0 raw_rate=1 mjpeg_rate=0 buffers=0",
       {"Image format #1 : UYVY", "Raw format supports frame_rate_numerator=15"}},
      {"H264 listed, native H.264 not allowed", "YUYV:640x480=1/30;H264:640x480=1/30",
       {1, 0, 640, 480, 30, 1}, "flags h264=0 mjpeg=0 raw_rate=1 mjpeg_rate=0 buffers=0",
       {"Webcam Supports H264, allow_nativeH264format = 0\n"}},
      {"native H.264 allowed, H.264 not enabled", "YUYV:640x480=1/30;H264:640x480=1/30",
       {0, 1, 640, 480, 30, 1}, "flags h264=1 mjpeg=0 raw_rate=1 mjpeg_rate=0 buffers=0",
       {"Webcam Supports H264, allow_nativeH264format = 1\n"}},
  };
  for (const format_case& c : cases) {
    SCOPED_TRACE(c.what);
    const probe_request request = c.request;
    // The lambda may hold `request` by reference because run_child calls it before returning, in
    // the child's copy of the memory.
    child_result r = run_child({{"FAKE_V4L2_FORMATS", c.formats}}, [&] { return probe(request); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.flags)) << r.out;
    // Each line is looked for on its own, so their order relative to one another is not checked.
    for (const char* line : c.lines) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
    // In none of these rows is H.264 listed, allowed and enabled at once, so probing may ask the
    // camera questions but must not change its format.
    EXPECT_FALSE(contains(r.trace, "VIDIOC_S_FMT")) << r.trace;
    EXPECT_TRUE(r.events.empty());
  }
}

TEST(CameraProbe, NativeH264SetsFormatRateAndMapsBuffers) {
  // The rate asked for is 15, not the 30 the camera reports at first, so the change can be seen
  // both in the trace and in the printed intervals.
  child_result r = run_child(h264_camera, [] { return probe({1, 1, 640, 480, 15, 1}); });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "flags h264=1 mjpeg=0 raw_rate=0 mjpeg_rate=0 buffers=4")) << r.out;
  EXPECT_TRUE(contains(r.trace, "VIDIOC_S_FMT H264 640x480 = 0")) << r.trace;
  // The interval asked for is the inverse of the rate.
  EXPECT_TRUE(contains(r.trace, "VIDIOC_S_PARM 1/15 -> 1/15 = 0")) << r.trace;
  // This is the camera's interval as read before the new one is set, hence still 1/30.
  EXPECT_TRUE(contains(r.out, "Get Frame Interval frame_interval_num = 1 frame_interval_den = 30\n"));
  EXPECT_TRUE(contains(r.out, "V4L2_CAP_TIMEPERFRAME is supported\n"
                              "Set Frame Interval frame_interval_num = 1 frame_interval_den = 15\n"))
      << r.out;
  // "mmap " does not occur inside "munmap ", so unmappings would not be counted here.
  EXPECT_EQ(count_of(r.trace, "mmap "), 4) << r.trace;
}

// A camera that will not take the rate keeps its own; the set-up goes on.
TEST(CameraProbe, RateFailuresAreOnlyPrinted) {
  struct rate_case {
    const char* what;
    env_list env;
    const char* line;
  };
  // The rows break the three steps of setting a rate in turn: reading the parameters, finding the
  // capability, writing the new interval. Errors 5 and 22 are EIO and EINVAL.
  const rate_case cases[] = {
      {"G_PARM fails", {{"FAKE_V4L2_FAIL", "VIDIOC_G_PARM=EIO"}},
       "VIDIOC_G_PARM failed error 5, Input/output error\n"},
      {"no time-per-frame capability", {{"FAKE_V4L2_CAPS", "-timeperframe"}},
       "V4L2_CAP_TIMEPERFRAME is not supported\n"},
      {"S_PARM fails", {{"FAKE_V4L2_FAIL", "VIDIOC_S_PARM=EINVAL"}},
       "Failed to set frame rate on H264 Webcam  error 22, Invalid argument\n"},
  };
  for (const rate_case& c : cases) {
    SCOPED_TRACE(c.what);
    child_result r = run_child(with(h264_camera, c.env), [] { return probe({}); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, c.line)) << r.out;
    // Mapped buffers prove that the set-up went on past the rate step that failed.
    EXPECT_TRUE(contains(r.out, "buffers=4")) << r.out;
  }
}

struct interval_case {
  const char* what;
  const char* intervals;  // of YUYV at 640x480
  int rate_num, rate_den;
  int flag;
  const char* listing;
};

// A range offers every interval between its ends (a stepwise one those on its grid),
// as a camera like the Raspberry Pi's (1/90-1/1) takes them.
TEST(CameraProbe, FrameIntervalMatchesAListedOneOrOneInsideARange) {
  // A rate matches through its inverse. 15/1 asks for 1/15 = 2/30 s, on the grid of 1/30 steps;
  // 12/1 asks for 1/12 = 2.5/30 s, off it though inside the range. 60/1 is shorter than the 1/30
  // end and 2/1 longer than the 1/5 end. 30/1 is 1000/30000 s, which is not the listed 1001/30000:
  // the comparison is exact, without tolerance.
  const interval_case cases[] = {
      {"continuous range, its highest rate", "1/30-1/5", 30, 1, 1, " 1/30-1/5\n"},
      {"continuous range, a rate inside it", "1/30-1/5", 15, 1, 1, " 1/30-1/5\n"},
      {"continuous range, a rate above it", "1/30-1/5", 60, 1, 0, " 1/30-1/5\n"},
      {"continuous range, a rate below it", "1/30-1/5", 2, 1, 0, " 1/30-1/5\n"},
      {"stepwise range, its highest rate", "1/30-1/5:1/30", 30, 1, 1, " 1/30-1/5step1/30\n"},
      {"stepwise range, a rate on its grid", "1/30-1/5:1/30", 15, 1, 1, " 1/30-1/5step1/30\n"},
      {"stepwise range, a rate off its grid", "1/30-1/5:1/30", 12, 1, 0, " 1/30-1/5step1/30\n"},
      {"a later discrete entry", "1/15,1/30", 30, 1, 1, " 1/15\n 1/30\n"},
      {"NTSC rate against its interval", "1001/30000", 30000, 1001, 1, " 1001/30000\n"},
      {"30/1 against the NTSC interval", "1001/30000", 30, 1, 0, " 1001/30000\n"},
  };
  for (const interval_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string formats = std::string("YUYV:640x480=") + c.intervals;
    child_result r = run_child({{"FAKE_V4L2_FORMATS", formats}}, [&] {
      camera_device camera;
      open_device(camera, "/dev/video0", true);
      // Starts at 0, so the rows that expect no match also hold when the probe leaves the flag
      // untouched.
      guint8 flag = 0;
      probe_frame_interval(camera, v4l2_fourcc('Y', 'U', 'Y', 'V'), 640, 480, c.rate_num, c.rate_den,
                           &flag);
      std::printf("flag=%d\n", flag);
      return 0;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole output is compared, not a part of it: an interval listed twice, or an extra
    // message, fails the test.
    EXPECT_EQ(r.out, std::string(c.listing) + "flag=" + std::to_string(c.flag) + "\n");
  }
}

// --- every fatal failure, as the parent sees it ---

struct fatal_case {
  // One row is one failure on the native road. The texts for standard error and for descriptor 3
  // are separate fields, because they differ in wording and the first may be empty.
  const char* what;
  env_list env;
  const char* device;
  const char* stderr_line;  // "" when none
  const char* name;         // the text errno_exit got
  int error;                // -1: the errno is whatever the last call left
};

TEST(CameraFatal, EachFailureReportsAndExitsOne) {
  // The rows follow the road: identify and open, check capabilities, set the format, get and map
  // buffers, start, take frames, stop, close. Each injected failure has to get past the steps
  // before it, which is why every row builds on the working `h264_camera`.
  const fatal_case cases[] = {
      {"stat fails", {}, "/nonexistent/video7",
       "Cannot identify '/nonexistent/video7': 2, No such file or directory\n",
       "Cannot identify '/nonexistent/video7'", ENOENT},
      {"a regular file", {}, "/proc/self/status", "/proc/self/status is not a character device\n",
       "/proc/self/status is not a character device", -1},
      {"open fails", {{"FAKE_V4L2_FAIL", "open=EACCES"}}, "/dev/video0",
       "Cannot open '/dev/video0': 13, Permission denied\n", "Cannot open '/dev/video0': ", EACCES},
      {"QUERYCAP says not V4L2", {{"FAKE_V4L2_FAIL", "VIDIOC_QUERYCAP=EINVAL"}}, "/dev/video0",
       "/dev/video0 is not a V4L2 device\n", "/dev/video0 is not a V4L2 device", EINVAL},
      {"QUERYCAP fails otherwise", {{"FAKE_V4L2_FAIL", "VIDIOC_QUERYCAP=EIO"}}, "/dev/video0", "",
       "VIDIOC_QUERYCAP", EIO},
      {"no capture capability", {{"FAKE_V4L2_CAPS", "-capture"}}, "/dev/video0",
       "/dev/video0 is no video capture device\n", "/dev/video0 is not a video capture device ",
       -1},
      {"a camera's metadata node", {{"FAKE_V4L2_CAPS", "-node-capture"}}, "/dev/video0",
       "/dev/video0 is no video capture device\n", "/dev/video0 is not a video capture device ",
       -1},
      {"S_FMT fails", {{"FAKE_V4L2_FAIL", "VIDIOC_S_FMT=EINVAL"}}, "/dev/video0", "",
       "VIDIOC_S_FMT", EINVAL},
      {"REQBUFS says no mapping", {{"FAKE_V4L2_FAIL", "VIDIOC_REQBUFS=EINVAL"}}, "/dev/video0",
       "/dev/video0 does not support memory mapping\n", "/dev/video0 does not support memory mapping",
       EINVAL},
      {"REQBUFS fails otherwise", {{"FAKE_V4L2_FAIL", "VIDIOC_REQBUFS=ENOMEM"}}, "/dev/video0", "",
       "VIDIOC_REQBUFS", ENOMEM},
      {"one buffer granted", {{"FAKE_V4L2_GRANT_BUFFERS", "1"}}, "/dev/video0",
       "Insufficient buffer memory on /dev/video0\n", "Insufficient buffer memory on /dev/video0",
       -1},
      {"QUERYBUF fails", {{"FAKE_V4L2_FAIL", "VIDIOC_QUERYBUF=EINVAL"}}, "/dev/video0", "",
       "VIDIOC_QUERYBUF", EINVAL},
      {"mmap fails", {{"FAKE_V4L2_FAIL", "mmap=ENOMEM"}}, "/dev/video0", "", "mmap", ENOMEM},
      {"QBUF fails", {{"FAKE_V4L2_FAIL", "VIDIOC_QBUF=EINVAL"}}, "/dev/video0", "", "VIDIOC_QBUF",
       EINVAL},
      {"STREAMON fails", {{"FAKE_V4L2_FAIL", "VIDIOC_STREAMON=EIO"}}, "/dev/video0",
       "camtap: the camera refused VIDIOC_STREAMON (Input/output error), usually because the camera did not answer "
       "(a loose cable, a hub short of power, a camera that needs replugging)\n",
       "VIDIOC_STREAMON", EIO},
      {"DQBUF fails", {{"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO"}}, "/dev/video0", "", "VIDIOC_DQBUF",
       EIO},
      {"the camera stops delivering", {{"FAKE_V4L2_STOP_AFTER", "1"}}, "/dev/video0",
       "select timeout\ncamtap: the camera sent no frame for 2 s\n", "select timeout", -1},
      {"STREAMOFF fails", {{"FAKE_V4L2_FAIL", "VIDIOC_STREAMOFF=EIO"}}, "/dev/video0", "",
       "VIDIOC_STREAMOFF", EIO},
      {"close fails", {{"FAKE_V4L2_FAIL", "close=EIO"}}, "/dev/video0", "", "close", EIO},
  };
  for (const fatal_case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* device = c.device;
    // Two frames are asked for so that the camera that stops after one is caught waiting for the
    // second; with one frame that row would run to a normal end.
    child_result r = run_child(with(h264_camera, c.env), [device] { return native_road(device, 2); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 1);
    // An exact comparison, so an empty string in the table means that nothing at all was written
    // on standard error.
    EXPECT_EQ(r.err, c.stderr_line);
    const fatal_message m = parse_fatal(r.events);
    ASSERT_TRUE(m.well_formed) << r.events.size() << " bytes on descriptor 3";
    EXPECT_EQ(m.param1, 0u);
    EXPECT_EQ(m.param2, 1u);
    // For the S_FMT row this builds "VIDIOC_S_FMT error ", and the full text must be "VIDIOC_S_FMT
    // error 22, Invalid argument\n".
    const std::string prefix = std::string(c.name) + " error ";
    if (c.error >= 0) {
      EXPECT_EQ(m.text, prefix + std::to_string(c.error) + ", " + std::strerror(c.error) + "\n");
    } else {
      // rfind with position 0 can match at the very start alone, so this is a starts-with test.
      // The number after the prefix is left open because no particular errno belongs to these
      // failures.
      EXPECT_EQ(m.text.rfind(prefix, 0), 0u) << m.text;
    }
  }
}

TEST(CameraCapture, NativeRoadRunsToACleanShutdown) {
  child_result r = run_child(h264_camera, [] { return native_road("/dev/video0", 6); });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.events.empty());
  // Every frame taken went back to the driver: 4 at the start, then one per frame.
  EXPECT_EQ(count_of(r.trace, "VIDIOC_QBUF index="), 4 + 6) << r.trace;
  // As many unmappings as the four buffers mapped at the start.
  EXPECT_EQ(count_of(r.trace, "munmap "), 4) << r.trace;
  EXPECT_TRUE(contains(r.trace, "VIDIOC_STREAMOFF")) << r.trace;
}

// --- the feeder of "appsrc_webcam" ---

struct element_unref {
  // Lets a unique_ptr drop a GStreamer reference; GStreamer objects are counted and must not be
  // deleted.
  void operator()(gpointer element) const { gst_object_unref(element); }
};
using element_ptr = std::unique_ptr<GstElement, element_unref>;

// appsrc_webcam ! mysink, the camera road's pipeline.
element_ptr feeder_pipeline(camera_feeder& feeder) {
  element_ptr pipeline(gst_pipeline_new("videocapture"));
  // The pipeline takes over both elements when they are added, so these pointers need no unref.
  // The instance names are how the sink, and later the source, are found again.
  GstElement* source = gst_element_factory_make("appsrc", "appsrc_webcam");
  GstElement* sink = gst_element_factory_make("appsink", "mysink");
  GstCaps* caps = gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream");
  g_object_set(source, "caps", caps, nullptr);
  // The source keeps its own reference to the caps, so the local one is dropped.
  gst_caps_unref(caps);
  // Without clock synchronisation the sink hands over buffers as they come instead of waiting for
  // their time.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, sink, nullptr);
  gst_element_link(source, sink);
  // Attached while the pipeline is still stopped, so the feeder is in place before start_feeder
  // sets it playing.
  feeder.install(GST_APP_SRC(source));
  return pipeline;
}

GstAppSink* sink_of(GstElement* pipeline) {
  // The look-up returns a new reference, which the caller must release with gst_object_unref.
  return GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "mysink"));
}

// Opens the camera at 640x480, starts it streaming and sets the feeder pipeline playing.
element_ptr start_feeder(camera_feeder& feeder) {
  open_device(feeder.device, "/dev/video0", false);
  camera_flags flags;
  init_device(feeder.device, true, true, 640, 480, 30, 1, &flags);
  // The camera streams before the pipeline plays, so the source's first request for data already
  // finds a running device.
  start_capturing(feeder.device);
  element_ptr pipeline = feeder_pipeline(feeder);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  return pipeline;
}

// Opens the camera on the native road, runs the feeder until end of stream or until
// `stop_after` buffers arrived, and prints what the sink received.
int feed(int num_buffers, int stop_after) {
  // Initialised inside the child: fork carries over the calling thread alone, so threads GStreamer
  // had started earlier would be missing here.
  gst_init(nullptr, nullptr);
  // Declared before the pipeline and therefore destroyed after it, so the pipeline never outlives
  // the feeder it calls.
  camera_feeder feeder(num_buffers);
  set_console_gates(false, true);  // a refused push would show
  element_ptr pipeline = start_feeder(feeder);
  GstAppSink* sink = sink_of(pipeline.get());
  int received = 0;
  while (received < stop_after) {
    // Null means end of stream or ten seconds without a buffer; the `eos` value printed at the end
    // tells the two apart.
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND);
    if (!sample) break;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_READ);
    // The size is tested before the bytes are read. The four bytes 0, 0, 0, 1 are the start code
    // of an H.264 byte stream, the format set in the caps.
    const bool start_code = map.size > 4 && map.data[0] == 0 && map.data[1] == 0 &&
                            map.data[2] == 0 && map.data[3] == 1;
    std::printf("buffer bytes=%zu start_code=%d\n", map.size, start_code);
    // The buffer belongs to the sample, so it is unmapped before the sample is released.
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    ++received;
  }
  std::printf("received=%d eos=%d\n", received, gst_app_sink_is_eos(sink) ? 1 : 0);
  std::fflush(stdout);
  gst_object_unref(sink);
  // GStreamer wants an element back in the NULL state before its last reference goes; this also
  // stops the streaming thread while the feeder still exists.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return 0;
}

// The frame sizes the driver handed out, in order, from the trace.
std::string dequeued_sizes(const std::string& trace) {
  // Rebuilds the lines `feed` should have printed: a trace entry with "bytes=812 " becomes "buffer
  // bytes=812 start_code=1". Dequeues that failed are traced without "index=" and are passed over,
  // so they add no line.
  std::string sizes;
  for (size_t at = trace.find("VIDIOC_DQBUF index="); at != std::string::npos;
       at = trace.find("VIDIOC_DQBUF index=", at + 1)) {
    const size_t bytes = trace.find("bytes=", at);
    const size_t end = trace.find(' ', bytes);
    sizes += "buffer " + trace.substr(bytes, end - bytes) + " start_code=1\n";
  }
  return sizes;
}

TEST(CameraFeeder, PushesExactlyTheLimitThenEndsTheStream) {
  struct feed_case {
    const char* what;
    env_list env;
    int eagain;  // DQBUF calls that found no frame
  };
  const feed_case cases[] = {
      {"every wait yields a frame", {}, 0},
      // select said readable, DQBUF found nothing: wait again, push nothing for it.
      {"one wait finds no frame", {{"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN*1"}}, 1},
  };
  for (const feed_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit is 3 buffers and the reader would take 100, so it is the end of the stream that
    // has to stop the reading.
    child_result r = run_child(with(h264_camera, c.env), [] { return feed(3, 100); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "received=3 eos=1\n")) << r.out;
    // Each pushed buffer is one whole frame, copied at its driver-reported size.
    EXPECT_EQ(r.out, dequeued_sizes(r.trace) + "received=3 eos=1\n") << r.trace;
    // Confirms that the injected empty wait really took place in the second row and that none
    // occurred in the first.
    EXPECT_EQ(count_of(r.trace, "VIDIOC_DQBUF = -1 EAGAIN"), c.eagain) << r.trace;
  }
}

TEST(CameraFeeder, WithoutALimitNeverEndsTheStream) {
  // Both values mean no limit. The reader stops by its own count of 5, and the stream must not
  // have ended by then.
  for (int num_buffers : {-1, 0}) {
    SCOPED_TRACE(num_buffers);
    child_result r = run_child(h264_camera, [num_buffers] { return feed(num_buffers, 5); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "received=5 eos=0\n")) << r.out;
  }
}

// A push refused because the pipeline is stopping shuts the device down; once the
// pipeline plays again, the next call ends the stream without touching the device.
TEST(CameraFeeder, RefusedPushShutsDownAndALaterCallEndsTheStream) {
  child_result r = run_child(h264_camera, [] {
    gst_init(nullptr, nullptr);
    set_console_gates(false, true);
    camera_feeder feeder(-1);
    element_ptr pipeline = start_feeder(feeder);
    GstAppSink* sink = sink_of(pipeline.get());
    // Waiting for a first buffer makes sure that frames were flowing before the pipeline is
    // stopped.
    if (GstSample* first = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND)) {
      gst_sample_unref(first);
    }
    // The streaming thread may have been pushing when the source began flushing; if it
    // was not, the next call finds the source flushing.
    gst_element_set_state(pipeline.get(), GST_STATE_READY);
    // fd is -1 when the streaming thread already met the refused push and closed the device.
    // Otherwise the callback is called by hand, which does not race with that thread because the
    // move to READY has stopped it. Both ways lead to exactly one refused push, the count checked
    // below.
    if (feeder.device.fd != -1) {
      GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline.get()), "appsrc_webcam");
      camera_feeder::cb_webcam_need_data(GST_APP_SRC(source), 0, &feeder);
      gst_object_unref(source);
    }
    std::printf("fd=%d buffers=%u\n", feeder.device.fd, feeder.device.n_buffers);
    std::fflush(stdout);

    // The source starts again and asks for data, but the device is closed: the feeder has to
    // answer with the end of the stream, seen as no sample and eos=1.
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 10 * GST_SECOND);
    std::printf("sample=%d eos=%d\n", sample ? 1 : 0, gst_app_sink_is_eos(sink) ? 1 : 0);
    if (sample) gst_sample_unref(sample);
    gst_object_unref(sink);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return 0;
  });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.events.empty());
  // Taken from the enum, so the expected text does not hold a number copied from a GStreamer
  // header.
  const std::string flushing = std::to_string(static_cast<int>(GST_FLOW_FLUSHING));
  EXPECT_EQ(count_of(r.out, "push buffer returned " + flushing + " for "), 1) << r.out;
  EXPECT_TRUE(contains(r.out, "fd=-1 buffers=0\nsample=0 eos=1\n")) << r.out;
  // Nothing reaches the device after its close.
  EXPECT_EQ(r.trace.substr(r.trace.find("VIDIOC_STREAMOFF")).find("VIDIOC_DQBUF"),
            std::string::npos) << r.trace;
  // Four and not eight: the second call, after the restart, must not release the buffers again.
  EXPECT_EQ(count_of(r.trace, "munmap "), 4) << r.trace;
}

}  // namespace
