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

TEST(Compliance, PassesEveryTest) {
  Scratch dir;
  // The default webcam has no controls; one that streams H.264 has the encoder's. That
  // one runs at full pace: real-time pace is the webcam's part, and a frame is never
  // lost at full pace however starved of CPU the reader is.
  const std::pair<const char*, std::vector<std::string>> cameras[] = {
      {"webcam", {}},
      {"H.264 webcam", {"FAKE_V4L2_FORMATS=H264:640x480=1/30;YUYV:640x480=1/30", "FAKE_V4L2_PACE=max"}},
  };
  for (const auto& [camera, env] : cameras)
    for (const char* options : {"", "-s"}) {
      // With empty options the trailing space yields no extra word, leaving three arguments. "-s"
      // adds the streaming tests.
      auto argv = split(std::string("v4l2-compliance -d /dev/video0 ") + options);
      Result r = run(dir, argv, env);
      EXPECT_EQ(r.status, 0) << camera << " " << options << "\n" << r.out << r.err;
      EXPECT_NE(r.out.find(", Failed: 0, Warnings: 0"), std::string::npos) << camera << " " << options << "\n" << r.out;
      // Only the H.264 camera has a non-empty `env`, so that stands for "has encoder controls".
      // Another entry with settings but no such controls would need a different condition.
      if (!env.empty()) {
        EXPECT_NE(r.out.find("Standard Controls: 3 Private Controls: 0"), std::string::npos) << r.out;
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

struct GstCase {
  const char* name;
  std::vector<std::string> env;
  const char* source;  // caps and decoder between v4l2src and the conversion to I420
  int width, height;
};

TEST(Gstreamer, DecodedFramesArriveInOrder) {
  const GstCase cases[] = {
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
  // Below the loop length of 64, so each index occurs at most once and a repeated or lost frame
  // shows up as a mismatch.
  constexpr int frames = 60;
  for (const auto& c : cases) {
    Scratch dir;
    std::string out = dir / "frames.yuv";
    auto argv = split(std::string("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=") +
                      std::to_string(frames) + " ! " + c.source +
                      " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" + out);
    Result r = run(dir, argv, c.env);
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
    std::string yuv = read_file(out);
    // I420 takes one and a half bytes per pixel: 352x288 gives 152064. Rows carry no padding
    // because the widths used here divide by 8; other widths could need a stride.
    const size_t frame_size = static_cast<size_t>(c.width) * c.height * 3 / 2;
    ASSERT_EQ(yuv.size(), frame_size * frames) << c.name;
    for (int i = 0; i < frames; ++i) {
      // The luma plane comes first in each frame, so the barcode is read from there with the width
      // as stride.
      auto index = read_sequence(reinterpret_cast<const uint8_t*>(yuv.data()) + i * frame_size, c.width,
                                 c.height, c.width);
      ASSERT_TRUE(index) << c.name << " frame " << i;
      // At real-time pace none is lost: frame i is loop index i.
      ASSERT_EQ(*index, static_cast<uint32_t>(i % 64)) << c.name;
    }
  }
}

TEST(Gstreamer, H264AccessUnitsAreTheCamerasOwn) {
  Scratch dir;
  std::string received = dir / "au", dumped = dir / "dump";
  ASSERT_EQ(mkdir(received.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dumped.c_str(), 0700), 0);
  auto argv = split("gst-launch-1.0 -q v4l2src device=/dev/video0 num-buffers=20 ! video/x-h264 ! "
                    "multifilesink location=" + received + "/%05d.h264");
  Result r = run(dir, argv, {"FAKE_V4L2_FORMATS=H264:352x288=1/30", "FAKE_V4L2_DUMP_DIR=" + dumped});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 0; i < 20; ++i) {
    char got[32], want[48];
    std::snprintf(got, sizeof got, "/%05d.h264", i);
    std::snprintf(want, sizeof want, "/H264-352x288-%05d.h264", i);
    std::string a = read_file(received + got), b = read_file(dumped + want);
    // Two missing files would both read as empty and compare equal, so the camera's own dump must
    // have content.
    ASSERT_FALSE(b.empty()) << want;
    // Compared as a bool so that a failure prints sizes instead of binary data.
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
