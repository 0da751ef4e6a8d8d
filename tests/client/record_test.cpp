// camtap-record as a user runs it, on the emulated camera; its files checked by FFmpeg.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "pattern.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

struct finished {
  int code;
  std::string out, err;
};

camtap::launch recorder(std::vector<std::string> args, env_list env) {
  env.emplace_back("LD_PRELOAD", FAKECAM_LIBRARY);
  camtap::launch how;
  how.program = RECORDER_BINARY;
  how.args = std::move(args);
  how.env = std::move(env);
  how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  return how;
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

// FFmpeg decodes the file back; each picture's barcode gives the camera's frame.
std::vector<std::optional<std::uint32_t>> decoded_indices(const std::string& file, int width, int height) {
  const std::string gray = tool_output({"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  std::vector<std::optional<std::uint32_t>> indices;
  const std::size_t picture = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t at = 0; at + picture <= gray.size(); at += picture)
    indices.push_back(read_sequence(reinterpret_cast<const std::uint8_t*>(gray.data() + at), width, height, width));
  return indices;
}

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
      {"Theora", {}, {}, "theora.ogv", "theora", 352, 288, 15},
      {"encodebin, MP4", {"-e"}, {}, "encodebin.mp4", "h264", 352, 288, 15},
      {"encodebin, raw H.264", {"-e"}, {}, "encodebin.h264", "h264", 352, 288, 15},
      // The camera's own H.264 carries no times: the recorder makes them from the rate.
      {"camera, MP4", {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
       {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}}, "camera.mp4", "h264", 640, 480, 30},
      {"capture element, Matroska", {"-e", "-p", "testh264capturebin"},
       {{"GST_PLUGIN_PATH", TEST_PLUGIN_DIR}}, "capturebin.mkv", "h264", 352, 288, 15},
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

// Ctrl-C in the middle of an MP4: the muxer still gets its end of stream and writes
// the index, so the file plays with every frame the summary counts.
TEST(Recorder, InterruptEndsWithAPlayableFile) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/interrupted.mp4";
  camtap::child c(recorder({"-e", file}, {}));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  struct stat st {};
  while ((stat(file.c_str(), &st) != 0 || st.st_size < 20000) && std::chrono::steady_clock::now() < deadline)
    c.wait(50ms);
  ASSERT_GE(st.st_size, 20000) << "the recording did not get going";
  ASSERT_EQ(kill(c.pid(), SIGINT), 0);
  ASSERT_TRUE(c.wait(30s));
  EXPECT_EQ(c.exit_code(), 0) << c.standard_error();
  const std::string out = c.standard_output();
  const std::size_t at = out.find("Recorded ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string counted = out.substr(at + 9, out.find(' ', at + 9) - at - 9);
  EXPECT_NE(out.find("Ctrl-C"), std::string::npos) << out;
  EXPECT_EQ(field(probe(file), "nb_read_frames"), counted) << out;
  std::filesystem::remove_all(dir);
}

// With a display and -b, camtap replays what it captured: the recorder lets it.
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
  const struct {
    const char* name;
    std::vector<std::string> args;
    env_list env;
    int code;
    std::string message;
  } cases[] = {
      {"no camera", {"-e", "-i", "/dev/video9", out}, {}, 2, "no camera at /dev/video9"},
      {"a file is no camera", {"-e", "-i", plain_file, out}, {}, 2, "is not a camera"},
      {"a device that is no camera", {"-e", "-i", "/dev/null", out}, {}, 1,
       "/dev/null does not answer as a V4L2 camera"},
      {"unwritable output", {"-e", "/nonexistent-dir/out.mp4"}, {}, 2,
       "cannot write /nonexistent-dir/out.mp4: No such file or directory"},
      {"unknown option", {"--frobnicate", out}, {}, 2, "unknown option --frobnicate"},
      {"a value that is no number", {"-w", "wide", out}, {}, 2, "--width wants a whole number"},
      {"no output", {"-e"}, {}, 2, "no output file given"},
      {"a file kind it cannot write", {"-e", dir + "/out.avi"}, {}, 2, "cannot tell what to write"},
      {"H.264 file without -e", {out}, {}, 2, "camtap produces only with -e"},
  };
  for (const auto& c : cases) {
    const finished f = run(recorder(c.args, c.env));
    EXPECT_EQ(f.code, c.code) << c.name << ": " << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << c.name << ": " << f.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name << ": no file left behind";
  }
  std::filesystem::remove_all(dir);
}

// A camera that stops mid-recording: camtap's fatal report reaches the user, and the
// frames before it are kept in a file that plays.
TEST(Recorder, ACameraThatFailsIsReportedAndTheFramesBeforeAreKept) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/cut.mkv";
  const finished f = run(recorder({"-e", "-a", "-w", "640", "-h", "480", "-N", "30", "-n", "40", file},
                                  {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_STOP_AFTER", "10"}}));
  EXPECT_EQ(f.code, 1);
  EXPECT_NE(f.err.find("the camera failed: select timeout error"), std::string::npos) << f.err;
  EXPECT_NE(f.out.find("Recorded 10 frames"), std::string::npos) << f.out;
  EXPECT_EQ(field(probe(file), "nb_read_frames"), "10");
  std::filesystem::remove_all(dir);
}

}  // namespace
