// SPDX-License-Identifier: MIT
// The emulated camera as programs nobody here wrote see it: v4l2-compliance,
// gst-launch-1.0 with v4l2src, ffmpeg and ffprobe, each started with the library
// preloaded. Decoded frames are read back through the pattern's barcode.
#include "pattern.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Checks an emulated V4L2 camera from outside by starting command-line tools as child processes
// and judging them by exit code, output and the files they leave. Each test makes a Scratch
// folder, builds an argument list with split, and hands both to run with the FAKE_V4L2_ settings
// that shape the camera. Those settings exist only in the child's environment, so successive runs
// share nothing but the files in the folder. Decoded pictures are checked by barcode, encoded ones
// byte for byte or by frame count.
extern char** environ;

namespace {

struct Result {
  int status = -1;  // exit code, or -1 when killed or not started
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so callers for whom a missing file
// matters have to check for emptiness themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns one temporary folder for as long as the object lives. A failed ASSERT returns from the
// test, so the destructor still clears up.
class Scratch {
 public:
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp ? tmp : "/tmp") + "/fakecam-tools-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data()) ? buf.data() : "";
  }
  ~Scratch() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (!path_.empty() && std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a program with the camera preloaded and `env` added; kills it at the deadline.
Result run(const Scratch& dir, std::vector<std::string> argv, std::vector<std::string> env, int timeout_s = 60) {
  Result result;
  // The tools' own leaks are not the camera's.
  std::vector<std::string> environment = {std::string("LD_PRELOAD=") + FAKECAM_LIB,
                                          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
  // Added ahead of the inherited variables because getenv returns the first match when a name
  // occurs twice.
  for (auto& e : env) environment.push_back(e);
  // Camera settings, preloads and sanitizer options from the caller's shell are dropped, so they
  // cannot change what a test sees. The rest, such as PATH, passes through.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("FAKE_V4L2_", 0) != 0 && std::string(*e).rfind("LD_PRELOAD=", 0) != 0 &&
        std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0)
      environment.push_back(*e);
  // These arrays point into the strings of `environment` and `argv`, neither of which may change
  // from here until the spawn.
  std::vector<char*> envp, args;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Files rather than pipes: a child can write any amount without blocking on a parent that reads
  // only after it has ended.
  std::string out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and 0 on success. On failure there is no child
  // to wait for, hence the early return.
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  // A pidfd becomes readable when the process ends, which gives the wait a timeout that waitpid
  // does not have.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  // Anything but one ready descriptor counts as not exited: a timeout (60 s becomes 60000 ms), a
  // poll error, or no pidfd at all. The child is then killed, so the waitpid below cannot hang.
  bool exited = pidfd >= 0 && poll(&p, 1, timeout_s * 1000) == 1;
  if (!exited) kill(pid, SIGKILL);
  int status = 0;
  // Needed after a kill too, to reap the child. Until this call its pid cannot be reused, so the
  // kill above reaches the right process.
  waitpid(pid, &status, 0);
  if (pidfd >= 0) close(pidfd);
  if (exited && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

// Splits at whitespace only. Quotes have no effect, so no argument, including a path, may contain
// a space.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The formats column of a row of cameras.tsv, the lists real cameras give.
std::string camera_formats(const std::string& name) {
  std::ifstream in(FAKECAM_CAMERAS);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + "\t", 0) == 0) {
      std::vector<std::string> cells;
      std::istringstream cells_in(line);
      for (std::string cell; std::getline(cells_in, cell, '\t');) cells.push_back(cell);
      return cells.size() > 3 ? cells[3] : "";
    }
  return "";
}

// The loop indices read from the barcodes of I420 frames back to back.
std::vector<int> barcodes(const std::string& yuv, int width, int height) {
  const size_t frame_size = static_cast<size_t>(width) * height * 3 / 2;
  std::vector<int> indices;
  for (size_t at = 0; at + frame_size <= yuv.size(); at += frame_size) {
    auto index = read_sequence(reinterpret_cast<const uint8_t*>(yuv.data()) + at, width, height, width);
    indices.push_back(index ? static_cast<int>(*index) : -1);
  }
  return indices;
}

TEST(Compliance, PassesEveryTest) {
  Scratch dir;
  // The default webcam has no controls; one that streams H.264 has the encoder's. That
  // one runs at full pace: real-time pace is the webcam's part, and a frame is never
  // lost at full pace however starved of CPU the reader is.
  // A stepwise camera and the H.264 node of a two-node one come from real cameras' lists.
  const std::string stepwise = camera_formats("raspberry-pi-camera-bcm2835"),
                    two_nodes = camera_formats("elp-h264-usb-camera");
  ASSERT_FALSE(stepwise.empty() || two_nodes.empty()) << FAKECAM_CAMERAS;
  const struct {
    const char* camera;
    const char* device;
    std::vector<std::string> env;
    const char* controls;  // v4l2-compliance's count; null for none
  } cameras[] = {
      {"webcam", "/dev/video0", {}, nullptr},
      {"webcam with its controls", "/dev/video0", {"FAKE_V4L2_WEBCAM_CONTROLS=1"},
       "Standard Controls: 17 Private Controls: 0"},
      {"H.264 webcam", "/dev/video0", {"FAKE_V4L2_FORMATS=H264:640x480=1/30;YUYV:640x480=1/30", "FAKE_V4L2_PACE=max"},
       "Standard Controls: 3 Private Controls: 0"},
      {"stepwise sizes and continuous intervals", "/dev/video0",
       {"FAKE_V4L2_FORMATS=" + stepwise, "FAKE_V4L2_PACE=max"}, "Standard Controls: 3 Private Controls: 0"},
      {"the H.264 node of two", "/dev/video1",
       {"FAKE_V4L2_DEVICE=/dev/video0,/dev/video1", "FAKE_V4L2_FORMATS=" + two_nodes, "FAKE_V4L2_PACE=max"},
       "Standard Controls: 3 Private Controls: 0"},
  };
  for (const auto& [camera, device, env, controls] : cameras)
    for (const char* options : {"", "-s"}) {
      auto argv = split(std::string("v4l2-compliance -d ") + device + " " + options);
      Result r = run(dir, argv, env);
      EXPECT_EQ(r.status, 0) << camera << " " << options << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(", Failed: 0, Warnings: 0"), std::string::npos) << camera << " " << options << "\n" << r.out;
      if (controls) {
        EXPECT_NE(r.out.find(controls), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("test VIDIOC_(UN)SUBSCRIBE_EVENT/DQEVENT: OK\n"), std::string::npos) << r.out;
      }
    }
}

TEST(V4l2Ctl, ListsAndSetsTheEncoderControls) {
  Scratch dir;
  const std::vector<std::string> env = {"FAKE_V4L2_FORMATS=H264:640x480=1/30", "FAKE_V4L2_TRACE=" + dir / "trace"};
  // One process: the camera's settings live as long as the process that opened it.
  Result r = run(dir, split("v4l2-ctl -d /dev/video0 --set-ctrl video_bitrate=4000000,force_key_frame=1 -l"), env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A value that differs from the default shows that the setting took effect before the listing in
  // the same process.
  EXPECT_NE(r.out.find("video_bitrate 0x009909cf (int)    : min=64000 max=20000000 step=1 default=2000000 "
                       "value=4000000\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("force_key_frame 0x009909e5 (button) : value=0 flags=write-only, execute-on-write\n"),
            std::string::npos)
      << r.out;
  // Both controls must arrive in a single call, not one call each.
  EXPECT_NE(read_file(dir / "trace").find(" VIDIOC_S_EXT_CTRLS video_bitrate=4000000 force_key_frame = 0\n"),
            std::string::npos);
  // One above the maximum of 20000000, so the smallest value that has to be refused. The text is
  // the C library's message for ERANGE.
  r = run(dir, split("v4l2-ctl -d /dev/video0 --set-ctrl video_bitrate=20000001"), env);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Numerical result out of range"), std::string::npos) << r.err;
}

TEST(V4l2Ctl, ListsAndSetsTheWebcamControls) {
  Scratch dir;
  const std::vector<std::string> env = {"FAKE_V4L2_WEBCAM_CONTROLS=1", "FAKE_V4L2_TRACE=" + dir / "trace"};
  Result r = run(dir, split("v4l2-ctl -d /dev/video0 --set-ctrl power_line_frequency=1,white_balance_automatic=0 -L"),
                 env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {
           "power_line_frequency 0x00980918 (menu)   : min=0 max=3 default=2 value=1 (50 Hz)\n",
           "\t\t\t\t3: Auto\n",
           // No longer inactive: white balance is manual now.
           "white_balance_temperature 0x0098091a (int)    : min=2000 max=6500 step=1 default=4000 value=4000\n",
           "exposure_time_absolute 0x009a0902 (int)    : min=3 max=2047 step=1 default=250 value=250 flags=inactive\n",
       })
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_NE(read_file(dir / "trace").find(" VIDIOC_S_EXT_CTRLS power_line_frequency=1 white_balance_automatic=0 = 0\n"),
            std::string::npos);
}

struct GstCase {
  const char* name;
  std::vector<std::string> env;
  const char* source;  // caps and decoder between v4l2src and the conversion to I420
  int width, height;
};

TEST(Gstreamer, DecodedFramesArriveInOrder) {
  const std::string stepwise = "FAKE_V4L2_FORMATS=" + camera_formats("raspberry-pi-camera-bcm2835");
  const std::string infrared = "FAKE_V4L2_FORMATS=" + camera_formats("hp-ir-camera");
  const GstCase cases[] = {
      {"NV12 at a size and rate from ranges", {stepwise},
       "video/x-raw,format=NV12,width=640,height=480,framerate=30/1", 640, 480},
      {"JPEG through jpegdec", {stepwise}, "image/jpeg,width=320,height=240,framerate=30/1 ! jpegdec", 320, 240},
      {"YVYU", {stepwise}, "video/x-raw,format=YVYU,width=320,height=240", 320, 240},
      {"GREY of an infrared node", {infrared}, "video/x-raw,format=GRAY8,width=640,height=360,framerate=30/1", 640,
       360},
      {"RGBP as RGB16", {"FAKE_V4L2_FORMATS=RGBP:320x240=1/30"}, "video/x-raw,format=RGB16", 320, 240},
      // elgato-cam-link-4k's list (NV12 twice, then YU12) at a size a loop can afford.
      {"NV12 listed twice", {"FAKE_V4L2_FORMATS=NV12:640x360=1/30;NV12:640x360=1/30;YU12:640x360=1/30"},
       "video/x-raw,format=NV12", 640, 360},
      {"YUYV 352x288 at 15/1", {}, "video/x-raw,format=YUY2,width=352,height=288,framerate=15/1", 352, 288},
      {"YUYV 640x480 at 30/1", {}, "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1", 640, 480},
      {"MJPG through jpegdec", {}, "image/jpeg,width=640,height=480,framerate=30/1 ! jpegdec", 640, 480},
      {"H264 through avdec_h264",
       {"FAKE_V4L2_FORMATS=YUYV:352x288=1/30;H264:640x480=1/30"},
       "video/x-h264,width=640,height=480 ! h264parse ! avdec_h264",
       640,
       480},
      {"RGB3 through libv4l2",
       {"GST_V4L2_USE_LIBV4L2=1", "FAKE_V4L2_FORMATS=RGB3:320x240=1/30"},
       "video/x-raw,format=RGB,width=320,height=240",
       320,
       240},
  };
  constexpr int frames = 60;
  for (const auto& c : cases) {
    Scratch dir;
    std::string out = dir / "frames.yuv";
    auto argv = split(std::string("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=") +
                      std::to_string(frames) + " ! " + c.source +
                      " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" + out);
    // At full pace the camera waits for each buffer, so none is lost however slowly
    // the pipeline takes them.
    auto env = c.env;
    env.push_back("FAKE_V4L2_PACE=max");
    Result r = run(dir, argv, env);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    std::string yuv = read_file(out);
    const size_t frame_size = static_cast<size_t>(c.width) * c.height * 3 / 2;
    ASSERT_EQ(yuv.size(), frame_size * frames) << c.name;
    for (int i = 0; i < frames; ++i) {
      auto index = read_sequence(reinterpret_cast<const uint8_t*>(yuv.data()) + i * frame_size, c.width,
                                 c.height, c.width);
      ASSERT_TRUE(index) << c.name << " frame " << i;
      // None lost: frame i is loop index i.
      ASSERT_EQ(*index, static_cast<uint32_t>(i % 64)) << c.name;
    }
  }
}

// elp-h264-usb-camera: MJPEG on one node, H.264 on the other, both read by one pipeline.
TEST(Gstreamer, TwoNodesOfOneCameraAtOnce) {
  Scratch dir;
  const std::string formats = camera_formats("elp-h264-usb-camera");
  ASSERT_FALSE(formats.empty()) << FAKECAM_CAMERAS;
  const std::string mjpeg = dir / "mjpeg.yuv", h264 = dir / "h264.yuv";
  constexpr int frames = 30;
  const std::string tail = " ! videoconvert ! video/x-raw,format=I420 ! filesink location=";
  auto argv = split("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=30 ! "
                    "image/jpeg,width=1280,height=720 ! jpegdec" + tail + mjpeg +
                    " v4l2src device=/dev/video1 num-buffers=30 ! video/x-h264,width=1280,height=720 ! h264parse ! "
                    "avdec_h264" + tail + h264);
  Result r = run(dir, argv,
                 {"FAKE_V4L2_DEVICE=/dev/video0,/dev/video1", "FAKE_V4L2_FORMATS=" + formats, "FAKE_V4L2_PACE=max"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<int> in_order(frames);
  for (int i = 0; i < frames; ++i) in_order[i] = i;
  EXPECT_EQ(barcodes(read_file(mjpeg), 1280, 720), in_order);
  EXPECT_EQ(barcodes(read_file(h264), 1280, 720), in_order);
}

// What v4l2src and its decoders make of a camera's faults, frame by frame (full pace:
// no frame is lost, so every gap is the quirk's).
TEST(Gstreamer, QuirksAsV4l2srcSeesThem) {
  const auto every_fifth_gone = [](int i) { return i % 5 != 4; };
  const struct {
    const char* name;
    const char* formats;
    const char* quirks;
    const char* source;
    int buffers;
    bool (*kept)(int loop_index);  // which loop frames come out decoded
    int first;                     // the first loop frame out
  } cases[] = {
      {"MJPEG without Huffman tables decodes whole", "MJPG:352x288=1/30", "nodht", "image/jpeg ! jpegdec", 20,
       [](int) { return true; }, 0},
      {"garbage after the JPEG end is ignored", "MJPG:352x288=1/30", "trailing=100", "image/jpeg ! jpegdec", 20,
       [](int) { return true; }, 0},
      {"half JPEGs flagged as errors still decode", "MJPG:352x288=1/30", "error=5", "image/jpeg ! jpegdec", 20,
       [](int) { return true; }, 0},
      {"empty buffers are dropped", "MJPG:352x288=1/30", "empty=5", "image/jpeg ! jpegdec", 20, every_fifth_gone, 0},
      {"short raw frames are dropped", "YUYV:352x288=1/30", "truncate=5", "video/x-raw,format=YUY2", 20,
       every_fifth_gone, 0},
      {"MJPEG noise is dropped by the decoder", "MJPG:352x288=1/30", "corrupt_first=3", "image/jpeg ! jpegdec", 20,
       [](int) { return true; }, 3},
      {"H.264 noise, then the stream from its next IDR", "H264:352x288=1/30", "corrupt_first=3",
       "video/x-h264 ! h264parse ! avdec_h264", 40, [](int) { return true; }, 16},
      {"half H.264 access units still decode", "H264:352x288=1/30", "truncate=5",
       "video/x-h264 ! h264parse ! avdec_h264", 40, [](int) { return true; }, 0},
  };
  for (const auto& c : cases) {
    Scratch dir;
    const std::string out = dir / "frames.yuv", trace = dir / "trace";
    auto argv = split("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=" + std::to_string(c.buffers) +
                      " ! " + c.source + " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" + out);
    Result r = run(dir, argv,
                   {std::string("FAKE_V4L2_FORMATS=") + c.formats, std::string("FAKE_V4L2_QUIRKS=") + c.quirks,
                    "FAKE_V4L2_PACE=max", "FAKE_V4L2_TRACE=" + trace});
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    const std::vector<int> got = barcodes(read_file(out), 352, 288);
    ASSERT_FALSE(got.empty()) << c.name;
    // Raw v4l2src counts the frames it passes on, the others every buffer dequeued.
    std::vector<int> expected;
    for (int i = c.first; static_cast<int>(expected.size()) < static_cast<int>(got.size()); ++i)
      if (c.kept(i)) expected.push_back(i);
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_NE(read_file(trace).find(" quirk="), std::string::npos) << c.name;
  }
}

// A camera unplugged mid-stream: v4l2src's poll wakes with an error and the pipeline
// fails, instead of waiting for frames for ever. It opens the camera by its by-id link.
TEST(Gstreamer, UnpluggedCameraEndsThePipelineWithAnError) {
  Scratch dir;
  const std::string trace = dir / "trace";
  Result r = run(dir,
                 split("gst-launch-1.0 v4l2src device=/dev/v4l/by-id/usb-fakecam_Fake_Camera_0-video-index0 ! "
                       "video/x-raw,format=YUY2,width=352,height=288 ! fakesink"),
                 {"FAKE_V4L2_QUIRKS=unplug=20:500", "FAKE_V4L2_TRACE=" + trace});
  EXPECT_NE(r.status, -1) << "gst-launch-1.0 hangs after the unplug\n" << r.out << r.err;
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("poll error"), std::string::npos) << r.out << r.err;
  EXPECT_NE(read_file(trace).find("unplug /dev/video0 for 500 ms\n"), std::string::npos) << read_file(trace);
}

TEST(Gstreamer, H264AccessUnitsAreTheCamerasOwn) {
  Scratch dir;
  std::string received = dir / "au", dumped = dir / "dump";
  ASSERT_EQ(mkdir(received.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dumped.c_str(), 0700), 0);
  auto argv = split("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=20 ! video/x-h264 ! "
                    "multifilesink location=" + received + "/%05d.h264");
  Result r = run(dir, argv, {"FAKE_V4L2_FORMATS=H264:352x288=1/30", "FAKE_V4L2_PACE=max", "FAKE_V4L2_DUMP_DIR=" + dumped});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 20; ++i) {
    char got[32], want[48];
    std::snprintf(got, sizeof got, "/%05d.h264", i);
    std::snprintf(want, sizeof want, "/H264-352x288-%05d.h264", i);
    std::string a = read_file(received + got), b = read_file(dumped + want);
    ASSERT_FALSE(b.empty()) << want;
    EXPECT_TRUE(a == b) << "access unit " << i << ": " << a.size() << " bytes, camera made " << b.size();
  }
}

// A loop cache lets a process skip making the loop; a cut file is made again.
TEST(Gstreamer, LoopCacheIsReadBackAndACutFileIsMadeAgain) {
  Scratch dir;
  const std::string cache = dir / "cache", frame = dir / "frame.yuyv";
  ASSERT_EQ(mkdir(cache.c_str(), 0700), 0);
  const std::vector<std::string> env = {"FAKE_V4L2_FORMATS=YUYV:160x120=1/30", "FAKE_V4L2_PACE=max",
                                        "FAKE_V4L2_LOOP_CACHE=" + cache};
  // Each call is a new process, so only the cache file can carry a loop from one to the next.
  const auto capture_first_frame = [&] {
    return run(dir, split("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=1 ! filesink location=" + frame),
               env);
  };
  Result r = capture_first_frame();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string file = cache + "/YUYV-160x120-64.loop";
  const std::string made = read_file(file), original_frame = read_file(frame);
  const size_t frame_bytes = 160 * 120 * 2;
  ASSERT_EQ(original_frame.size(), frame_bytes);
  // The frames follow a text line, 65 size_t values and 64 more bytes. With 8-byte size_t the
  // first starts 584 bytes after the newline. The two assertions below confirm this layout before
  // the test writes at that offset.
  const size_t first_frame = made.find('\n') + 1 + 65 * sizeof(size_t) + 64;
  ASSERT_EQ(made.size(), first_frame + 64 * frame_bytes);
  ASSERT_EQ(made.substr(first_frame, frame_bytes), original_frame);

  // A marked file is what the next process delivers.
  std::string marked = made;
  // Six bytes replace six, so the file keeps its full length and is not taken for a cut one.
  marked.replace(first_frame, 6, "MARKED");
  // The temporary stream closes at the end of the statement, so the data is on file before the
  // next process starts.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << marked;
  r = capture_first_frame();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(frame).substr(0, 6), "MARKED");

  // A cut one is ignored, and replaced by a whole one.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << marked.substr(0, marked.size() - 1);
  // The cut file still holds the marker, so getting the original frame back proves that it was not
  // used. The rebuilt file must equal the first, which requires loop making to be deterministic.
  r = capture_first_frame();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(frame), original_frame);
  EXPECT_EQ(read_file(file), made);
}

// MJPEG without Huffman tables, as many USB cameras send it, decodes in FFmpeg too
// (passthrough: at full pace FFmpeg's constant-rate output would drop and repeat frames).
TEST(Ffmpeg, DecodesMjpegWithoutHuffmanTables) {
  Scratch dir;
  const std::string out = dir / "out.yuv";
  Result r = run(dir,
                 split("ffmpeg -nostdin -loglevel error -y -f v4l2 -input_format mjpeg -i /dev/video0 -frames:v 20 "
                       "-fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + out),
                 {"FAKE_V4L2_FORMATS=MJPG:352x288=1/30", "FAKE_V4L2_QUIRKS=nodht", "FAKE_V4L2_PACE=max"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<int> in_order(20);
  for (int i = 0; i < 20; ++i) in_order[i] = i;
  EXPECT_EQ(barcodes(read_file(out), 352, 288), in_order);
}

TEST(Ffmpeg, CopiesSixtyH264Frames) {
  Scratch dir;
  std::string out = dir / "out.h264";
  Result r = run(dir,
                 split("ffmpeg -nostdin -loglevel error -y -f v4l2 -input_format h264 -i /dev/video0 -c copy "
                       "-frames:v 60 " + out),
                 {"FAKE_V4L2_FORMATS=H264:640x480=1/30"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ffmpeg only copied the stream, so ffprobe's -count_frames is what decodes it and shows that 60
  // pictures are readable.
  Result probe = run(dir,
                     split("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=nb_read_frames -of csv=p=0 " + out),
                     {});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "60\n");
}

}  // namespace
