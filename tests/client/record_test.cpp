// SPDX-License-Identifier: MIT
// camtap-record as a user runs it, on the emulated camera; its files checked by FFmpeg.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "camtap_version.h"
#include "encoding_cases.h"
#include "pattern.h"
#include "recording.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

struct finished {
  int code;
  std::string out, err;
};

camtap::launch recorder(std::vector<std::string> args, env_list env) {
  return test::recorder_on_camera(std::move(args), std::move(env));
}

finished run(const camtap::launch& how, std::chrono::seconds timeout = 60s) {
  camtap::child c(how);
  c.close_input();
  EXPECT_TRUE(c.wait(timeout)) << "did not end";
  return {c.exit_code(), c.standard_output(), c.standard_error()};
}

// A tool's standard output, or nothing when it failed.
std::string tool_output(std::vector<std::string> argv) {
  camtap::launch how;
  how.program = argv.at(0);
  how.args = {argv.begin() + 1, argv.end()};
  how.unset = {"LD_PRELOAD"};
  camtap::child c(how);
  c.close_input();
  if (!c.wait(60s) || c.exit_code() != 0) return {};
  return c.standard_output();
}

// What ffprobe says of the file's video stream, one "key=value" a line.
std::string probe(const std::string& file) {
  return tool_output({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                      "stream=codec_name,nb_read_frames,width,height:format=duration", "-of",
                      "default=noprint_wrappers=1", file});
}

std::string field(const std::string& probed, const std::string& key) {
  const std::size_t at = probed.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 1;
  return probed.substr(from, probed.find('\n', from) - from);
}

// What FFmpeg says while it decodes the whole file: nothing for a sound one.
std::string decode_errors(const std::string& file) {
  camtap::launch how;
  how.program = "ffmpeg";
  how.args = {"-v", "error", "-i", file, "-f", "null", "-"};
  how.unset = {"LD_PRELOAD"};
  camtap::child c(how);
  c.close_input();
  if (!c.wait(60s)) return "ffmpeg did not end";
  return c.standard_error();
}

// FFmpeg decodes the file back; each picture's barcode gives the camera's frame.
std::vector<std::optional<std::uint32_t>> decoded_indices(const std::string& file, int width, int height) {
  const std::string gray = tool_output({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::optional<std::uint32_t>> indices;
  const std::size_t picture = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t at = 0; at + picture <= gray.size(); at += picture)
    indices.push_back(read_sequence(reinterpret_cast<const std::uint8_t*>(gray.data() + at), width, height, width));
  return indices;
}

// Waits on the recorder, up to a deadline, until `file` holds at least `bytes`; false
// when the recorder ended first or the deadline passed.
bool wait_for_size(camtap::child& c, const std::string& file, std::uintmax_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::file_size(file, error) >= bytes && !error) return true;
    if (c.wait(50ms)) return false;
  }
  return false;
}

// Files whose name marks a recording in progress.
std::vector<std::string> part_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().find(".part-") != std::string::npos) found.push_back(entry.path());
  return found;
}

// camtap-record on a pseudo-terminal of its own, as someone at a terminal runs it: its
// standard input, output and error are the terminal, and it is in front of it.
class on_terminal {
 public:
  explicit on_terminal(const camtap::launch& how) {
    // Everything the child needs is made before the fork: after it, only exec.
    std::vector<std::string> argv{how.program}, envp;
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    for (char** at = environ; *at != nullptr; ++at) {
      const std::string entry = *at, name = entry.substr(0, entry.find('='));
      const auto named = [&name](const std::string& other) { return other == name; };
      if (std::none_of(how.unset.begin(), how.unset.end(), named) &&
          std::none_of(how.env.begin(), how.env.end(), [&](const auto& pair) { return pair.first == name; }))
        envp.push_back(entry);
    }
    for (const auto& [name, value] : how.env) envp.push_back(name + "=" + value);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    for (auto& e : envp) env.push_back(e.data());
    args.push_back(nullptr);
    env.push_back(nullptr);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
    if (pid_ == 0) {
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // a signal that dumps core leaves no file behind
      execve(args[0], args.data(), env.data());
      _exit(127);
    }
  }
  ~on_terminal() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }
  on_terminal(const on_terminal&) = delete;
  on_terminal& operator=(const on_terminal&) = delete;

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads what the recorder shows until `text` appears after what was found before;
  // false when the recorder let go of the terminal or the deadline passed first.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
    for (;;) {
      if (const std::size_t at = shown_.find(text, looked_); at != std::string::npos) {
        looked_ = at + text.size();
        return true;
      }
      if (closed_ || !read_some(deadline)) return false;
    }
  }

  // Reads until the recorder lets go of the terminal, then reaps it: its wait status,
  // or none when the deadline passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(timeout);
    while (!closed_ && read_some(deadline)) {
    }
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      else poll(nullptr, 0, 10);  // the terminal is let go just before the end
    }
    return status_;
  }

  // The terminal's modes (a pseudo-terminal's two ends share them).
  termios modes() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }
  const std::string& shown() const { return shown_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) != 1) return false;
    char bytes[4096];
    const ssize_t count = read(master_, bytes, sizeof bytes);
    if (count <= 0) closed_ = true;  // EIO: no one holds the terminal any more
    else shown_.append(bytes, static_cast<std::size_t>(count));
    return count > 0;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
  std::size_t looked_ = 0;
  bool closed_ = false;
  std::optional<int> status_;
};

bool canonical_with_echo(const termios& t) { return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0; }

TEST(Recorder, EveryRoadWritesAFileThatPlaysTheCameraInOrder) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    const char* file;
    const char* codec;
    int width, height;
    double rate;
  } roads[] = {
      {"Theora", {"-w", "352", "-h", "288", "-N", "15"}, {}, "theora.ogv", "theora", 352, 288, 15},
      {"encodebin, MP4", {"-e", "-w", "352", "-h", "288", "-N", "15"}, {}, "encodebin.mp4", "h264", 352, 288, 15},
      {"encodebin, raw H.264", {"-e", "-w", "352", "-h", "288", "-N", "15"}, {}, "encodebin.h264", "h264", 352, 288,
       15},
      // The camera's own H.264 carries no times: the recorder makes them from the rate.
      {"camera, MP4", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
       {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}, "camera.mp4", "h264", 640, 480, 30},
      {"capture element, Matroska", {"-e", "-p", "testh264capturebin"},
       {{"GST_PLUGIN_PATH", TEST_PLUGIN_DIR}}, "capturebin.mkv", "h264", 352, 288, 15},
      // The file's kind or --codec chooses the codec, and the encoder may be chosen too.
      {"VP8, WebM", {"-w", "352", "-h", "288", "-N", "15"}, {}, "vp8.webm", "vp8", 352, 288, 15},
      {"VP9, WebM", {"--codec", "vp9", "-w", "352", "-h", "288", "-N", "15"}, {}, "vp9.webm", "vp9", 352, 288, 15},
      {"AV1, MP4", {"--codec", "av1", "-w", "176", "-h", "144", "-N", "15"},
       {{"FAKE_V4L2_FORMATS", "YUYV:176x144=1/15"}}, "av1.mp4", "av1", 176, 144, 15},
      {"openh264, Matroska", {"--codec", "h264", "--encoder", "openh264enc", "-w", "352", "-h", "288", "-N", "15"},
       {}, "openh264.mkv", "h264", 352, 288, 15},
  };
  for (const auto& road : roads) {
    const std::string file = dir + "/" + road.file;
    auto args = road.args;
    args.insert(args.end(), {"-n", "20", file});
    const finished f = run(recorder(args, road.env));
    ASSERT_EQ(f.code, 0) << road.name << ": " << f.err;
    EXPECT_NE(f.out.find("Recorded 20 frames"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(file), std::string::npos) << "says where the file is: " << f.out;
    EXPECT_EQ(f.err, "") << "no progress line when standard error is no terminal";

    const std::string probed = probe(file);
    EXPECT_EQ(field(probed, "codec_name"), road.codec) << road.name << "\n" << probed;
    EXPECT_EQ(field(probed, "nb_read_frames"), "20") << road.name << "\n" << probed;
    EXPECT_EQ(field(probed, "width"), std::to_string(road.width)) << road.name;
    if (std::string(road.file).find(".h264") == std::string::npos) {
      // Frame times made it into the file: 20 frames last about 20 frame intervals.
      const double seconds = std::atof(field(probed, "duration").c_str());
      EXPECT_GT(seconds, 0.5 * 20 / road.rate) << road.name << "\n" << probed;
      EXPECT_LT(seconds, 2.0 * 20 / road.rate) << road.name << "\n" << probed;
    }
    const auto indices = decoded_indices(file, road.width, road.height);
    EXPECT_EQ(indices.size(), 20u) << road.name;
    EXPECT_TRUE(test::in_camera_order(indices)) << road.name;
  }
  std::filesystem::remove_all(dir);
}

// The file's creation time is when its first frame was taken: after the recorder
// started, and before its end less the length of what it recorded. Matroska keeps it to
// the µs, MP4 to the second (rounded down).
TEST(Recorder, TheFileTellsWhenItsFirstFrameWasTaken) {
  const std::string dir = test::make_temp_dir();
  for (const char* name : {"clip.mp4", "clip.mkv"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    const auto wall_now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = wall_now();
    const finished f = run(recorder({"-e", "-w", "352", "-h", "288", "-N", "30", "-n", "30", file}, {}));
    const double after = wall_now();
    ASSERT_EQ(f.code, 0) << f.err;
    const std::string probed = tool_output({"ffprobe", "-v", "error", "-show_entries",
                                            "format=duration:format_tags=creation_time", "-of",
                                            "default=noprint_wrappers=1", file});
    const std::string created = field(probed, "TAG:creation_time");  // 2027-01-03T05:22:04.000000Z
    ASSERT_EQ(created.size(), 27u) << probed;
    std::tm parts{};
    ASSERT_NE(strptime(created.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << created;
    const double at = static_cast<double>(timegm(&parts)) + std::stod(created.substr(19, 7));
    EXPECT_GE(at, std::floor(before)) << probed;
    // The file's length counts the last frame's own 33 ms, which end after it was taken.
    EXPECT_LE(at, after - std::stod(field(probed, "duration")) + 0.034) << probed;
  }
  std::filesystem::remove_all(dir);
}

// Ctrl-C in the middle of an MP4: the muxer still gets its end of stream and finishes
// the file, so it plays with every frame the summary counts, under its own name.
TEST(Recorder, InterruptEndsWithAPlayableFile) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/interrupted.mp4";
  camtap::child c(recorder({"-e", file}, {}));
  ASSERT_TRUE(wait_for_size(c, record::part_name(file, c.pid()), 20000)) << "the recording did not get going";
  ASSERT_EQ(kill(c.pid(), SIGINT), 0);
  ASSERT_TRUE(c.wait(30s));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  const std::string out = c.standard_output();
  const std::size_t at = out.find("Recorded ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string counted = out.substr(at + 9, out.find(' ', at + 9) - at - 9);
  EXPECT_NE(out.find("Ctrl-C"), std::string::npos) << out;
  EXPECT_EQ(field(probe(file), "nb_read_frames"), counted) << out;
  EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  std::filesystem::remove_all(dir);
}

// SIGKILL leaves the part file, and every container plays up to the cut: MP4 in
// fragments of a second, Matroska and Ogg page by page, raw H.264 as it is.
TEST(Recorder, AFileCutBySigkillPlaysUpToTheCut) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* file;
    std::vector<std::string> args;
    std::uintmax_t bytes;  // a second or more of video
  } cases[] = {
      {"cut.mp4", {"-e", "-w", "352", "-h", "288", "-N", "15"}, 60000},
      {"cut.mkv", {"-e", "-w", "352", "-h", "288", "-N", "15"}, 60000},
      {"cut.h264", {"-e", "-w", "352", "-h", "288", "-N", "15"}, 60000},
      {"cut.ogv", {"-w", "352", "-h", "288", "-N", "15"}, 15000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string file = dir + "/" + k.file;
    auto args = k.args;
    args.push_back(file);
    camtap::child c(recorder(args, {}));
    const std::string part = record::part_name(file, c.pid());
    ASSERT_TRUE(wait_for_size(c, part, k.bytes)) << c.standard_error();
    ASSERT_EQ(kill(c.pid(), SIGKILL), 0);
    ASSERT_TRUE(c.wait(10s));
    EXPECT_FALSE(std::filesystem::exists(file)) << "only a finished recording takes the name";
    const auto indices = decoded_indices(part, 352, 288);
    EXPECT_GE(indices.size(), 5u);
    EXPECT_TRUE(test::in_camera_order(indices));
    EXPECT_GE(std::atoi(field(probe(part), "nb_read_frames").c_str()), 5) << probe(part);
  }
  std::filesystem::remove_all(dir);
}

// A file already at the output path is replaced only by a recording made with -y: a
// failure, an early Ctrl-C or a camera that gives nothing leave it as it was.
TEST(Recorder, AnExistingFileSurvivesEveryFailure) {
  const std::string dir = test::make_temp_dir();
  const std::string precious = dir + "/precious.mp4";
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    bool interrupt;  // Ctrl-C once the recorder has made its part file
    int code;
    std::string message;
  } cases[] = {
      {"without -y", {"-e", "-n", "5"}, {}, false, 2, "precious.mp4 exists: give -y to replace it"},
      // A device that is no camera is refused before anything is made (status 2); a
      // camera that fails once camtap runs is the failure after the part file.
      {"a device that is no camera", {"-e", "-y", "-i", "/dev/null"}, {}, false, 2, "/dev/null is not a camera"},
      {"a camera that fails", {"-e", "-y"}, {{"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EIO"}}, false, 1,
       "precious.mp4 was left as it was"},
      // identity takes the place of the capture element and never makes a frame.
      {"a capture element that gives nothing", {"-e", "-y", "-p", "identity", "--start-timeout", "2"}, {}, false, 1,
       "stopped before the first frame: the capture element 'identity' named by -p produced no video within 2 s"},
      {"Ctrl-C before the first frame", {"-e", "-y", "-p", "identity", "--start-timeout", "60"}, {}, true, 1,
       "stopped by Ctrl-C before the first frame"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(precious) << "a file of its owner's";
    const std::string before = test::read_file(precious);
    auto args = k.args;
    args.push_back(precious);
    camtap::child c(recorder(args, k.env));
    if (k.interrupt) {
      ASSERT_TRUE(wait_for_size(c, record::part_name(precious, c.pid()), 0));
      ASSERT_EQ(kill(c.pid(), SIGINT), 0);
    }
    c.close_input();
    ASSERT_TRUE(c.wait(60s)) << "did not end";
    EXPECT_EQ(c.exit_code(), k.code) << c.standard_error();
    EXPECT_NE(c.standard_error().find(k.message), std::string::npos) << c.standard_error();
    EXPECT_EQ(test::read_file(precious), before);
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  }
  // And -y replaces it with the recording.
  const finished f = run(recorder({"-e", "-y", "-n", "10", precious}, {}));
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(field(probe(precious), "nb_read_frames"), "10");
  std::filesystem::remove_all(dir);
}

// At a terminal the recorder asks before it replaces a file: only y replaces it.
TEST(Recorder, AtATerminalAFileIsReplacedOnlyWhenTheAnswerIsYes) {
  const std::string dir = test::make_temp_dir();
  const std::string precious = dir + "/precious.mp4";
  const struct {
    const char* name;
    const char* answer;
    bool replaced;
  } cases[] = {
      {"no", "n\n", false},
      {"nothing", "\n", false},
      {"the end of input", "\x04", false},  // Ctrl-D
      {"y", "y\n", true},
      {"Y", "Y\n", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::ofstream(precious) << "a file of its owner's";
    on_terminal t(recorder({"-e", "-n", "10", precious}, {}));
    ASSERT_TRUE(t.wait_for(precious + " exists: replace it? [y/N] ")) << t.shown();
    t.type(k.answer);
    const auto status = t.wait();
    ASSERT_TRUE(status) << "did not end: " << t.shown();
    ASSERT_TRUE(WIFEXITED(*status)) << t.shown();
    if (k.replaced) {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << t.shown();
      EXPECT_NE(t.shown().find("Recorded 10 frames"), std::string::npos) << t.shown();
      EXPECT_EQ(field(probe(precious), "nb_read_frames"), "10");
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 2) << t.shown();
      EXPECT_NE(t.shown().find(precious + " exists: give -y to replace it, or name another file"), std::string::npos)
          << t.shown();
      EXPECT_EQ(test::read_file(precious), "a file of its owner's");
    }
    EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  }
  std::filesystem::remove_all(dir);
}

// At a terminal q ends the recording as Ctrl-C does, with no Enter: a playable file and
// the same summary. The terminal takes keys one by one without echo meanwhile, and gets
// its modes back however the recorder ends, even by a signal that kills it (Ctrl-\).
TEST(Recorder, AtATerminalQEndsTheRecordingAsCtrlCDoes) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* name;
    const char* keys;
    bool clean;  // false: the key's signal ends the recorder outright
  } cases[] = {
      {"q", "q", true},
      {"Ctrl-C", "\x03", true},
      {"Ctrl-\\", "\x1c", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = dir + "/" + (k.clean ? k.name : "quit") + ".mp4";
    on_terminal t(recorder({"-e", file}, {}));
    ASSERT_TRUE(canonical_with_echo(t.modes()));
    ASSERT_TRUE(t.wait_for("q or Ctrl-C ends the recording")) << t.shown();
    ASSERT_TRUE(t.wait_for("recording 0:")) << "no progress line: " << t.shown();
    EXPECT_EQ(t.modes().c_lflag & (ICANON | ECHO), 0u) << "keys are taken one by one, unseen";
    t.type(k.keys);
    const auto status = t.wait();
    ASSERT_TRUE(status) << "did not end: " << t.shown();
    EXPECT_TRUE(canonical_with_echo(t.modes())) << "the terminal's modes came back";
    if (!k.clean) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGQUIT) << *status;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << t.shown();
    const std::string& shown = t.shown();
    const std::size_t at = shown.find("Recorded ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string counted = shown.substr(at + 9, shown.find(' ', at + 9) - at - 9);
    EXPECT_NE(shown.find(" into " + file + "\r\nStopped by Ctrl-C\r\n", at), std::string::npos) << shown;
    EXPECT_EQ(field(probe(file), "nb_read_frames"), counted) << shown;
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_FALSE(std::filesystem::exists(record::part_name(file, t.pid())));
  }
  std::filesystem::remove_all(dir);
}

// Off a terminal standard input is not the keyboard: a q there ends nothing.
TEST(Recorder, OffATerminalStandardInputIsNotRead) {
  const std::string file = test::make_temp_dir() + "/clip.mp4";
  camtap::child c(recorder({"-e", "-n", "20", file}, {}));
  ASSERT_TRUE(c.write_input("q", 1));
  ASSERT_TRUE(c.wait(60s)) << "did not end";
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  EXPECT_NE(c.standard_output().find("Recorded 20 frames"), std::string::npos) << c.standard_output();
  EXPECT_EQ(c.standard_output().find("Stopped"), std::string::npos) << c.standard_output();
}

// A write that fails (here a file size limit) ends the recording; what was written
// keeps the file's name and plays, and the user is told where it stops.
TEST(Recorder, AFailedWriteKeepsWhatWasWritten) {
  const std::string dir = test::make_temp_dir();
  for (const char* name : {"full.mp4", "full.h264"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    // Above one buffer of the camera, which the emulated camera keeps in a file too.
    camtap::launch how =
        recorder({"--fsize=300000", RECORDER_BINARY, "-e", "-w", "352", "-h", "288", "-N", "15", file}, {});
    how.program = "prlimit";
    const finished f = run(how);
    EXPECT_EQ(f.code, 1) << f.err;
    EXPECT_NE(f.err.find("writing " + file + " failed after "), std::string::npos) << f.err;
    const std::string kept = record::human_bytes(std::filesystem::file_size(file));
    EXPECT_NE(f.err.find("File too large; the " + kept + " written before are kept"), std::string::npos) << f.err;
    const auto indices = decoded_indices(file, 352, 288);
    EXPECT_GE(indices.size(), 10u);
    EXPECT_TRUE(test::in_camera_order(indices));
    // The file ends on a whole access unit (a raw stream) or a whole fragment (MP4), so
    // it decodes to its end: the cut one is taken back out.
    EXPECT_LT(std::filesystem::file_size(file), 300000u);
    EXPECT_EQ(decode_errors(file), "");
  }
  EXPECT_EQ(part_files(dir), std::vector<std::string>{});
  std::filesystem::remove_all(dir);
}

// With a display and -b, camtap replays what it captured: the recorder lets it.
// The preset makes a keyframe every 30 frames; asked every half second at 30 frames a
// second, the file has one about every 15.
TEST(Recorder, KeyframeIntervalAsksCamtapForKeyframes) {
  const std::string file = test::make_temp_dir() + "/clip.h264";
  const finished f = run(recorder({"-e", "-w", "640", "-h", "480", "-N", "30", "-n", "120",
                                   "--keyframe-interval", "0.5", file},
                                  {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"}}));
  ASSERT_EQ(f.code, 0) << f.err;
  const std::string flags = tool_output({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                         "frame=key_frame", "-of", "csv=p=0", file});
  const auto keyframes = std::count(flags.begin(), flags.end(), '1');
  std::cout << "[figures] keyframes in 120 frames asked every 0.5 s: " << keyframes << "\n";
  EXPECT_GE(keyframes, 7);
}

TEST(Recorder, LetsCamtapReplayOnADisplay) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/replayed.mp4";
  camtap::launch how = recorder({"-e", "-b", "15", file}, {});
  how.unset = {"WAYLAND_DISPLAY"};
  how.env.emplace_back("DISPLAY", display.name());
  const finished f = run(how);
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_NE(f.err.find("replaying"), std::string::npos) << f.err;
  EXPECT_EQ(field(probe(file), "nb_read_frames"), "15");
  std::filesystem::remove_all(dir);
}

TEST(Recorder, BadUseGetsAClearMessageAndAStatus) {
  const std::string dir = test::make_temp_dir();
  const std::string out = dir + "/out.mp4";
  const std::string plain_file = dir + "/notes.txt";
  test::run_command({"touch", plain_file}, 10s);
  std::filesystem::create_directory(dir + "/sub.mp4");
  std::filesystem::create_symlink(dir + "/nowhere/clip.mp4", dir + "/dangling.mp4");
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    int code;
    std::string message;
  } cases[] = {
      {"no camera", {"-e", "-i", "/dev/video9", out}, {}, 2, "no camera at /dev/video9"},
      {"a file is no camera", {"-e", "-i", plain_file, out}, {}, 2, "is not a camera"},
      // Every device that cannot be recorded from gets the same status.
      {"a device that is no camera", {"-e", "-i", "/dev/null", out}, {}, 2, "/dev/null is not a camera"},
      {"unwritable output", {"-e", "/nonexistent-dir/out.mp4"}, {}, 2,
       "cannot write /nonexistent-dir/out.mp4: No such file or directory"},
      {"unknown option", {"--frobnicate", out}, {}, 2, "unknown option --frobnicate"},
      {"a value that is no number", {"-w", "wide", out}, {}, 2, "--width wants a whole number"},
      // Sizes and rates no road captures, refused before camtap starts.
      {"a width of 0", {"-e", "-w", "0", out}, {}, 2, "--width wants a size from 1 to 16384, not '0'"},
      {"a height above the largest", {"-h", "16400", dir + "/out.ogv"}, {}, 2,
       "--height wants a size from 1 to 16384, not '16400'"},
      {"a negative width", {"-e", "-w", "-16", out}, {}, 2, "--width wants a whole number, not '-16'"},
      {"a rate numerator of 0", {"-e", "-N", "0", out}, {}, 2, "--frame_rate_numerator cannot be 0"},
      {"a negative rate denominator", {"-e", "-D", "-1", out}, {}, 2, "--frame_rate_denominator wants a whole number"},
      {"no output", {"-e"}, {}, 2, "no output file given"},
      {"a file kind it cannot write", {"-e", dir + "/out.avi"}, {}, 2, "cannot tell what to write"},
      {"a folder", {"-e", "-y", dir}, {}, 2, dir + " is a folder: name a file in it"},
      {"a folder with a file's name", {"-e", "-y", dir + "/sub.mp4"}, {}, 2, "sub.mp4 is a folder"},
      {"a dangling symbolic link", {"-e", dir + "/dangling.mp4"}, {}, 2,
       "dangling.mp4 is a symbolic link to a file that does not exist"},
      {"--list and a file", {"--list", out}, {}, 2, "--list records nothing, so takes no file"},
      // A codec the file does not hold is refused with the files that hold it.
      {"a codec the file does not hold", {"--codec", "vp8", out}, {}, 2,
       "out.mp4 holds H.264 or AV1, but --codec vp8 asks camtap for VP8: write .webm or .mkv, or drop --codec"},
      {"-e into WebM", {"-e", dir + "/out.webm"}, {}, 2,
       "out.webm holds VP8, VP9 or AV1, but -e asks camtap for H.264: write .mp4, .mkv or .h264, or drop -e"},
      {"a codec camtap does not know", {"--codec", "h265", out}, {}, 2,
       "--codec wants h264, vp8, vp9, av1 or theora, not 'h265'"},
  };
  for (const auto& c : cases) {
    const finished f = run(recorder(c.args, c.env));
    EXPECT_EQ(f.code, c.code) << c.name << ": " << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << c.name << ": " << f.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name << ": no file left behind";
    EXPECT_EQ(part_files(dir), std::vector<std::string>{}) << c.name;
  }
  std::filesystem::remove_all(dir);
}

// The encoding options are refused in camtap's words before camtap runs (bad use), are
// taken as far as the camera otherwise, and reach camtap as given.
TEST(Recorder, EncodingOptionsAreCheckedAsCamtapChecksThemAndPassedOn) {
  for (const test::encoding_case& c : test::encoding_cases()) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--list", "-i", "/nonexistent"});
    const finished f = run(recorder(args, {}));
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(f.code, 2);
    if (c.refusal.empty())
      EXPECT_NE(f.err.find("no camera at /nonexistent"), std::string::npos) << f.err;
    else
      EXPECT_EQ(f.err, "camtap-record: " + c.refusal + "\nTry 'camtap-record --help'.\n");
  }
  const std::string dir = test::make_temp_dir();
  // With --codec, the file's kind no longer chooses the codec, and must hold it.
  const struct {
    std::string codec, file, message;
  } mismatches[] = {
      {"theora", "clip.mp4", "clip.mp4 holds H.264 or AV1, but --codec theora asks camtap for Theora"},
      {"h264", "clip.ogv", "clip.ogv holds Theora, but --codec h264 asks camtap for H.264"},
  };
  for (const auto& m : mismatches) {
    const finished f = run(recorder({"--codec", m.codec, dir + "/" + m.file}, {}));
    EXPECT_EQ(f.code, 2) << f.err;
    EXPECT_NE(f.err.find(m.message), std::string::npos) << f.err;
  }
  const std::string file = dir + "/clip.mkv";
  const finished f = run(recorder({"--codec", "h264", "--bitrate", "800k", "--gop", "15", "--profile", "main", "-w",
                                   "352", "-h", "288", "-N", "15", "-n", "10", file},
                                  {}));
  ASSERT_EQ(f.code, 0) << f.err;
  EXPECT_EQ(field(probe(file), "codec_name"), "h264");
  std::filesystem::remove_all(dir);
}

// A camera that stops mid-recording: camtap's fatal report reaches the user, and the
// frames before it are kept in a file that plays.
TEST(Recorder, ACameraThatFailsIsReportedAndTheFramesBeforeAreKept) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/cut.mkv";
  // Without --reconnect, which would stream the camera off and on (the recorder's own
  // default is 10 s), and get more frames.
  const finished f =
      run(recorder({"-e", "-a", "-w", "640", "-h", "480", "-N", "30", "--reconnect", "0", "-n", "40", file},
                   {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_STOP_AFTER", "10"}}));
  EXPECT_EQ(f.code, 1);
  EXPECT_NE(f.err.find("the camera failed: select timeout error"), std::string::npos) << f.err;
  EXPECT_NE(f.out.find("Recorded 10 frames"), std::string::npos) << f.out;
  EXPECT_EQ(field(probe(file), "nb_read_frames"), "10");
  std::filesystem::remove_all(dir);
}

// A camera lost in mid-recording and back (the recorder passes camtap --reconnect 10 of
// its own): one file, that decodes across the gap without an error.
TEST(Recorder, ALostCameraThatComesBackLeavesOneFileThatPlaysAcrossTheGap) {
  const std::string dir = test::make_temp_dir();
  for (const char* name : {"theora.ogv", "encodebin.mp4", "encodebin.mkv"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    std::vector<std::string> args{"-w", "352", "-h", "288", "-N", "15", "-n", "60", file};
    if (std::string(name).find("encodebin") == 0) args.insert(args.begin(), "-e");
    const finished f = run(recorder(args, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"},
                                           {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=ENODEV*1@40"}}));
    ASSERT_EQ(f.code, 0) << f.out << f.err;
    EXPECT_NE((f.out + f.err).find("camera lost: /dev/video0 (gone)"), std::string::npos) << f.out << f.err;
    EXPECT_NE(f.out.find("Recorded 60 frames"), std::string::npos) << f.out;
    EXPECT_EQ(decode_errors(file), "");
    EXPECT_EQ(field(probe(file), "nb_read_frames"), "60");
  }
  std::filesystem::remove_all(dir);
}

// --list reads every format, size and rate through camtap's own probe, and shows the
// road camtap takes at each for -e, -e -a and Theora.
TEST(Recorder, ListShowsWhatTheCameraOffersAndTheRoadForEachChoice) {
  const struct {
    const char* name;
    const char* formats;
    std::vector<std::string> lines;  // each found in the listing
  } cases[] = {
      {"three formats",
       "YUYV:640x480=1/30;MJPG:1280x720=1/30;H264:1920x1080=1/30",
       {"/dev/video0: ", "  YUYV (", "    640x480: 30 fps", "  MJPG (", "    1280x720: 30 fps", "  H264 (",
        "    1920x1080: 30 fps",
        // The source camtap takes at each: the smallest size that covers the row's, MJPEG
        // where raw lacks it, the camera's own H.264 as it lists it.
        "352x288@15 *  YUYV 640x480@30 -> H.264 (encodebin)   camera's H.264 1920x1080@30  YUYV 640x480@30 -> Theora\n",
        "640x480@30    YUYV 640x480@30 -> H.264 (encodebin)   camera's H.264 1920x1080@30  YUYV 640x480@30 -> Theora\n",
        "1280x720@30   MJPG 1280x720@30 -> H.264 (encodebin)  camera's H.264 1920x1080@30  MJPG 1280x720@30 -> Theora\n",
        // 1080 is no multiple of 16: the Theora road falls back to 352x288.
        "1920x1080@30  MJPG 1280x720@30 -> H.264 (encodebin)  camera's H.264               "
        "YUYV 640x480@30 -> Theora at 352x288\n",
        // The encoders for each codec, --encoder auto's first.
        "  h264: x264enc openh264enc\n", "  vp8: vp8enc\n", "  vp9: vp9enc\n", "  av1: av1enc\n",
        "  theora: theoraenc\n"}},
      {"rate ranges", "YUYV:352x288=1/30-1/5;MJPG:352x288=1/30-1/5:1/30",
       {"    352x288: 5 to 30 fps\n", "    352x288: 5 to 30 fps (interval steps of 1/30 s)\n",
        // Every rate inside a range is offered.
        "352x288@30    YUYV 352x288@30 -> H.264 (encodebin)", "352x288@15 *  YUYV 352x288@15 -> H.264 (encodebin)"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const finished f = run(recorder({"--list"}, {{"FAKE_V4L2_FORMATS", k.formats}}));
    EXPECT_EQ(f.code, 0) << f.err;
    for (const std::string& line : k.lines) EXPECT_NE(f.out.find(line), std::string::npos) << line << "\n" << f.out;
  }
  // A camera named by -i that is missing, or is none, is bad use, as for a recording.
  const finished none = run(recorder({"--list", "-i", "/dev/video9"}, {}));
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("no camera at /dev/video9"), std::string::npos) << none.err;
  const finished no_camera = run(recorder({"--list", "-i", "/dev/null"}, {}));
  EXPECT_EQ(no_camera.code, 2);
  EXPECT_NE(no_camera.out.find("/dev/null: no V4L2 device"), std::string::npos) << no_camera.out;
}

// --list shows the camera's controls as v4l2-ctl does, and --control and --power-line
// reach the camera before the recording's first frame.
TEST(Recorder, ListsTheCamerasControlsAndPassesSettingsOn) {
  const env_list webcam = {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}, {"FAKE_V4L2_WEBCAM_CONTROLS", "1"}};
  const finished listed = run(recorder({"--list"}, webcam));
  EXPECT_EQ(listed.code, 0) << listed.err;
  for (const char* line : {"  controls (--control NAME=VALUE):\n",
                           " brightness 0x00980900 (int)    : min=0 max=255 step=1 default=128 value=128\n",
                           " power_line_frequency 0x00980918 (menu)   : min=0 max=3 default=2 value=2 (60 Hz)\n",
                           "\t\t\t\t1: 50 Hz\n"})
    EXPECT_NE(listed.out.find(line), std::string::npos) << line << listed.out;
  const std::string dir = test::make_temp_dir();
  env_list traced = webcam;
  traced.emplace_back("FAKE_V4L2_TRACE", dir + "/trace");
  const finished f = run(recorder({"-e", "-n", "5", "--power-line", "50", "--control", "brightness=90",
                                   dir + "/clip.mkv"},
                                  traced));
  ASSERT_EQ(f.code, 0) << f.err;
  const std::string calls = test::read_file(dir + "/trace");
  for (const char* set : {" VIDIOC_S_CTRL power_line_frequency=1 = 0\n", " VIDIOC_S_CTRL brightness=90 = 0\n"})
    EXPECT_LT(calls.find(set), calls.find(" VIDIOC_STREAMON")) << set;
}

// Where encodebin's only H.264 encoder encodes nothing (libav's OpenMAX one, with x264
// and openh264 missing), the listing shows Theora for -e, as camtap then takes it.
TEST(Recorder, ListShowsTheoraWhereTheH264EncoderEncodesNothing) {
  const test::plugin_farm farm = test::plugins_without(std::vector<std::string>{"libgstx264.so", "libgstopenh264.so"});
  const finished f = run(recorder({"--list"}, {{"FAKE_V4L2_FORMATS", "YUYV:640x480=1/30"},
                                               {"GST_PLUGIN_SYSTEM_PATH", farm.dir},
                                               {"GST_REGISTRY", farm.registry}}));
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_NE(f.out.find("No H.264 encoder for encodebin here"), std::string::npos) << f.out;
  EXPECT_EQ(f.out.find("(encodebin)"), std::string::npos) << f.out;
}

// What camtap will not do as asked is said before the recording, which goes on.
// A camera that sends fewer frames than it granted (a slow one, one that ignores the
// interval asked): the file keeps the real length, on every road. Theora counts frames
// at its header's rate, so the recorder writes Theora's repeats into the gaps.
TEST(Recorder, ACameraSlowerThanGrantedRecordsItsRealLength) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* formats;
    const char* quirks;
    const char* file;
  } cases[] = {
      {"Theora from raw, a slow camera", {}, "YUYV:352x288=1/30", "slow=2", "raw.ogv"},
      {"Theora from MJPEG, S_PARM ignored", {}, "MJPG:352x288=1/15,1/30", "ignore_sparm", "mjpeg.ogv"},
      {"encodebin from raw, a slow camera", {"-e"}, "YUYV:352x288=1/30", "slow=2", "raw.mkv"},
      {"encodebin from MJPEG, a slow camera", {"-e"}, "MJPG:352x288=1/30", "slow=2", "mjpeg.mkv"},
      {"the camera's H.264, a slow camera", {"-e", "-a"}, "H264:352x288=1/30", "slow=2", "camera.mkv"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto args = k.args;
    const std::string file = dir + "/" + k.file;
    args.insert(args.end(), {"-N", "30", "-n", "30", file});
    const finished f = run(recorder(args, {{"FAKE_V4L2_FORMATS", k.formats}, {"FAKE_V4L2_QUIRKS", k.quirks}}));
    ASSERT_EQ(f.code, 0) << f.err;
    // 30 frames at 15 a second: 2 s, against 1 s were they taken for 30 a second.
    const double seconds = std::stod("0" + field(probe(file), "duration"));
    EXPECT_GT(seconds, 1.5) << probe(file);
    EXPECT_LT(seconds, 2.6) << probe(file);
    EXPECT_EQ(decode_errors(file), "");
  }
  std::filesystem::remove_all(dir);
}

// With no size or rate given the recording takes the camera's best offer up to
// 1280x720 at 30 fps and says so first; the file's kind chooses the codec, -e or not.
TEST(Recorder, WithNoSizeTheCamerasBestUpTo720pAt30AndTheFileChoosesTheCodec) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* formats;
    const char* file;
    const char* codec;
    int width, height;
    std::string said;  // the first line; empty for none
  } cases[] = {
      {"MJPEG at 1280x720 beside raw at 640x480", {}, "YUYV:640x480=1/30;MJPG:1280x720=1/30", "best.mp4", "h264", 1280,
       720, "camtap-record: recording 1280x720 at 30 fps, the camera's best up to 1280x720 at 30 fps"},
      {"nothing larger within 1280x720 than 640x480", {}, "YUYV:640x480=1/30,1/15;MJPG:1920x1080=1/30", "small.mkv",
       "h264", 640, 480, "camtap-record: recording 640x480 at 30 fps, the camera's best"},
      // The emulated camera makes its loop of large frames slowly under the sanitizers.
      {"a 1080p-only camera, on Theora", {"--start-timeout", "60"}, "MJPG:1920x1080=1/30", "big.ogv", "theora", 1280,
       720, "camtap-record: recording 1280x720 at 30 fps: the camera offers nothing up to that"},
      {"a size given: camtap's own rules", {"-w", "640", "-h", "480", "-N", "30"},
       "YUYV:640x480=1/30;MJPG:1280x720=1/30", "given.mp4", "h264", 640, 480, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = dir + "/" + k.file;
    auto args = k.args;
    args.insert(args.end(), {"-n", "15", file});
    const finished f = run(recorder(args, {{"FAKE_V4L2_FORMATS", k.formats}}));
    ASSERT_EQ(f.code, 0) << f.err;
    if (k.said.empty()) {
      EXPECT_EQ(f.err.find("recording "), std::string::npos) << f.err;
    } else {
      EXPECT_EQ(f.err.rfind(k.said, 0), 0u) << f.err;
    }
    const std::string probed = probe(file);
    EXPECT_EQ(field(probed, "codec_name"), k.codec) << probed;
    EXPECT_EQ(field(probed, "width"), std::to_string(k.width)) << probed;
    EXPECT_EQ(field(probed, "height"), std::to_string(k.height)) << probed;
    // 15 frames at 30 a second: half a second, against a whole one at camtap's 15.
    const double seconds = std::stod("0" + field(probed, "duration"));
    EXPECT_GT(seconds, 0.35) << probed;
    EXPECT_LT(seconds, 0.75) << probed;
  }
  std::filesystem::remove_all(dir);
}

TEST(Recorder, SaysWhereCamtapWillNotDoAsAsked) {
  const std::string dir = test::make_temp_dir();
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* file;
    std::string message;
  } cases[] = {
      {"a size the Theora roads do not take", {"-w", "100", "-h", "100"}, "small.ogv",
       "the video is 352x288, not 100x100"},
      {"a rate the camera does not offer", {"-e", "-N", "25"}, "rate.mp4",
       "the camera runs at 30 fps: frames are dropped to make 25; -w 352 -h 288 -N 30 takes the camera's pictures "
       "as they are"},
      {"a capture element that does not exist", {"-e", "-p", "nosuchelement"}, "missing.mkv",
       "GStreamer has no element 'nosuchelement' (named by -p): camtap records without it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto args = k.args;
    args.insert(args.end(), {"-n", "5", dir + "/" + k.file});
    const finished f = run(recorder(args, {}));
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.err.find(k.message), std::string::npos) << f.err;
  }
  EXPECT_EQ(field(probe(dir + "/small.ogv"), "width"), "352");
  const finished version = run(recorder({"--version"}, {}));
  EXPECT_EQ(version.out, "camtap-record (camtap) " CAMTAP_VERSION "\n");
  std::filesystem::remove_all(dir);
}

// Unfinished recordings of the same file are named at the start, with what to do; the
// recording leaves them alone.
TEST(Recorder, LeftoverPartFilesAreMentionedAndKept) {
  const std::string dir = test::make_temp_dir();
  const std::string leftover = dir + "/.clip.part-4242.mp4";
  std::ofstream(leftover) << "cut short";
  const finished f = run(recorder({"-e", "-n", "3", dir + "/clip.mp4"}, {}));
  EXPECT_EQ(f.code, 0) << f.err;
  EXPECT_NE(f.err.find("1 unfinished recording of " + dir + "/clip.mp4 left by an earlier run"), std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find("mv " + leftover + " NEWNAME"), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("rm " + leftover), std::string::npos) << f.err;
  EXPECT_TRUE(std::filesystem::exists(leftover));
  std::filesystem::remove_all(dir);
}

// "-" writes Matroska to standard output as it comes, for a player or a program; the
// summary goes to standard error then.
TEST(Recorder, ADashWritesAStreamToStandardOutput) {
  const std::string dir = test::make_temp_dir();
  for (const bool h264 : {true, false}) {
    std::vector<std::string> args{"-n", "10", "-"};
    if (h264) args.insert(args.begin(), "-e");
    const finished f = run(recorder(args, {}));
    EXPECT_EQ(f.code, 0) << f.err;
    ASSERT_GE(f.out.size(), 4u);
    EXPECT_EQ(f.out.substr(0, 4), "\x1a\x45\xdf\xa3") << "a Matroska (EBML) header";
    EXPECT_NE(f.err.find("Recorded 10 frames"), std::string::npos) << f.err;
    const std::string file = dir + "/piped.mkv";
    std::ofstream(file, std::ios::binary) << f.out;
    const std::string probed = probe(file);
    EXPECT_EQ(field(probed, "codec_name"), h264 ? "h264" : "theora");
    EXPECT_EQ(field(probed, "nb_read_frames"), "10");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
