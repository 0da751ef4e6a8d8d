// SPDX-License-Identifier: MIT
// Start-up, options, descriptors and exit statuses of the real binary.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>

#include "camtap_version.h"
#include "encoding_cases.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// Events and data frames are kept as counts only; a test that needs an event's text or a frame's
// bytes reads the child itself.
struct finished {
  int code;
  std::string out, err;
  std::size_t events, data;
};

// Runs camtap to its end with standard input left open, so only the program itself
// decides when it stops.
finished run_to_end(camtap::launch how) {
  camtap::child c(how);
  // Both queues are read before the wait and again after it. The first pass stops at a gap of 100
  // ms, so whatever arrives between that gap and the exit is added by the second pass, which takes
  // only what is already there.
  std::size_t events = 0, data = 0;
  while (c.next_event(100ms)) ++events;
  while (c.next_frame(100ms)) ++data;
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(c.wait(30s)) << "did not end";
  while (c.next_event(0ms)) ++events;
  while (c.next_frame(0ms)) ++data;
  return {c.exit_code(), c.standard_output(), c.standard_error(), events, data};
}

// The binary with these arguments and no emulated camera, for command lines that end before any
// capture starts.
camtap::launch plain(std::vector<std::string> args) {
  camtap::launch how;
  how.program = CAMTAP_BINARY;
  how.args = std::move(args);
  return how;
}

TEST(Options, UnparsableCommandLinesFailBeforeAnythingElse) {
  // In order: an unknown option, text for a number, an option without its value, and a fraction
  // for the quality. The last also passes -v, so an echo printed before the refusal would break
  // the one-line check below.
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"--width", "abc"}, {"--buffers"}, {"-v", "--quality", "1.5"}};
  for (const auto& args : cases) {
    const finished f = run_to_end(plain(args));
    EXPECT_EQ(f.code, 255) << args[0];
    // rfind with position 0 tries only the very start of the text, so comparing its result with 0
    // means "begins with".
    EXPECT_EQ(f.out.rfind("Failed to initialise: ", 0), 0u) << f.out;
    EXPECT_EQ(std::count(f.out.begin(), f.out.end(), '\n'), 1) << "nothing else printed: " << f.out;
    EXPECT_EQ(f.events + f.data, 0u);
  }
}

TEST(Options, VersionAndHelpAnswerAndExitZero) {
  const finished version = run_to_end(plain({"--version"}));
  EXPECT_EQ(version.code, 0);
  // The version macro is joined to its neighbours as a string literal. The comparison covers the
  // whole output, so one extra line fails it.
  EXPECT_EQ(version.out, "camtap " CAMTAP_VERSION "\n");
  const finished help = run_to_end(plain({"--help"}));
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Exit status:\n  0 "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  255 "), std::string::npos) << help.out;
  EXPECT_EQ(version.events + version.data + help.events + help.data, 0u);
}

// --help names each value and its default, and says that -h is the height: a user who
// types -h for help gets "Missing argument for -h".
TEST(Options, HelpShowsValuesDefaultsAndWhereTheHelpIs) {
  const finished help = run_to_end(plain({"--help"}));
  EXPECT_EQ(help.code, 0);
  for (const char* line : {"-w, --width=WIDTH", "-h, --height=HEIGHT", "-i, --input_device=PATH",
                           "-p, --H264capturebin=ELEMENT", "(default 352)", "(default 288)",
                           "(default /dev/video0)", "-h is the height; --help or -? shows this help.",
                           "--keyframe-marks", "--stream-info"})
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
}

// A value that does not fit is refused by name before anything runs; one that fits gets
// as far as the device (the echo, then the missing device's 255).
TEST(Options, EncodingValuesAreCheckedAtTheStart) {
  for (const test::encoding_case& c : test::encoding_cases()) {
    std::vector<std::string> args = c.args;
    // With -v an accepted value shows itself by the echo, and the missing device ends that run
    // without a camera.
    args.insert(args.end(), {"-v", "-i", "/nonexistent"});
    const finished f = run_to_end(plain(args));
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Refused and accepted values both end with 255, so only the output below tells them apart.
    EXPECT_EQ(f.code, 255);
    if (c.refusal.empty())
      EXPECT_EQ(f.out.rfind("Enable H264 = ", 0), 0u) << f.out;
    else
      EXPECT_EQ(f.out, "Failed to initialise: " + c.refusal + "\n");
  }
  // --codec h264 is -e, for everything that reads -e.
  EXPECT_EQ(run_to_end(plain({"--codec", "h264", "-v", "-i", "/nonexistent"})).out.rfind("Enable H264 = 1\n", 0), 0u);
}

TEST(Options, MissingDeviceEndsWith255AfterTheEchoAlone) {
  const finished quiet = run_to_end(plain({"-i", "/nonexistent/video9"}));
  EXPECT_EQ(quiet.code, 255);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");

  // The echo has its own order, not the command line's: -w comes before -h here, yet height is
  // printed before width.
  const finished echoed = run_to_end(plain({"-v", "-b", "7", "-w", "640", "-h", "480", "-i", "/nonexistent/video9"}));
  EXPECT_EQ(echoed.code, 255);
  EXPECT_EQ(echoed.out,
            "Enable H264 = 0\n"
            "debug = 0\n"
            "num_buffers = 7\n"
            "height = 480\n"
            "width = 640\n"
            "device = /nonexistent/video9\n");
}

TEST(Options, EchoGating) {
  // Either -v or -d turns the echo on. The native line is expected where -e and -a are both given,
  // and the capture bin's line follows -p even without -e.
  const struct {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"-d"}, "Enable H264 = 0\ndebug = 1\nnum_buffers = -1\nheight = 288\nwidth = 352\ndevice = /nonexistent\n"},
      {{"-v", "-e", "-a", "-p", "somebin"},
       "Enable H264 = 1\nEnable Native H264 = 1\ndebug = 0\nnum_buffers = -1\nheight = 288\nwidth = 352\n"
       "device = /nonexistent\nH264 capturebin = somebin\n"},
      {{"-v", "-p", "somebin"},
       "Enable H264 = 0\ndebug = 0\nnum_buffers = -1\nheight = 288\nwidth = 352\ndevice = /nonexistent\n"
       "H264 capturebin = somebin\n"},
  };
  for (const auto& c : cases) {
    auto args = c.flags;
    args.insert(args.end(), {"-i", "/nonexistent"});
    const finished f = run_to_end(plain(args));
    EXPECT_EQ(f.code, 255);
    EXPECT_EQ(f.out, c.out);
  }
}

TEST(Options, CommandlineFlagChangesNothing) {
  // Both runs stop at the missing device, so the comparison covers option handling and the echo.
  const finished with = run_to_end(plain({"-c", "-v", "-i", "/nonexistent"}));
  const finished without = run_to_end(plain({"-v", "-i", "/nonexistent"}));
  EXPECT_EQ(with.code, without.code);
  EXPECT_EQ(with.out, without.out);
}

std::string link_target(pid_t pid, int fd) {
  char path[64], target[PATH_MAX] = {};
  snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
  // readlink does not terminate what it writes, so the string is built from the returned length. A
  // failure gives an empty string, which never equals a path.
  const ssize_t n = readlink(path, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

TEST(Descriptors, MissingParentDescriptorsAreFilledWithDevNull) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/copy.ogv";
  // With no parent reading descriptors 3 and 4, the output file and its .caps companion are how
  // the test sees that data flows.
  camtap::launch how = test::camtap_on_camera({"-o", file});
  how.parent_descriptors = false;
  camtap::child c(how);
  // Once the caps file has data (written with the first picture, after Theora's headers
  // are in the copy) the run is well under way.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (test::read_file(file + ".caps").empty() && std::chrono::steady_clock::now() < deadline)
    c.wait(50ms);  // keeps its output drained while we wait
  ASSERT_FALSE(test::read_file(file).empty());
  // The links are read while camtap still runs, since its /proc entries do not outlast it.
  EXPECT_EQ(link_target(c.pid(), 3), "/dev/null");
  EXPECT_EQ(link_target(c.pid(), 4), "/dev/null");
  c.close_input();
  ASSERT_TRUE(c.wait(20s));
  EXPECT_EQ(c.exit_code(), 0) << "a hang-up ends it with status 0";
  EXPECT_EQ(test::read_file(file + ".caps").rfind("caps = 'video/x-theora", 0), 0u);
  // The copy holds Theora packets only: the first is the identification header.
  EXPECT_EQ(test::read_file(file).substr(0, 7), "\x80theora");
}

TEST(Fatal, FailedCameraCallSendsOneWholeFatalAndExitsOne) {
  // The first text is complete, as EIO is error 5 on Linux; the second gives only the beginning
  // and leaves the rest of the line open.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string text_start;
  } cases[] = {
      {"main thread, during the probe", {}, {{"FAKE_V4L2_FAIL", "VIDIOC_QUERYCAP=EIO"}},
       "VIDIOC_QUERYCAP error 5, Input/output error\n"},
      {"streaming thread, camera gone quiet",
       {"-e", "-a", "-w", "640", "-h", "480", "-N", "30"},
       {{"FAKE_V4L2_FORMATS", "H264:640x480=1/30"}, {"FAKE_V4L2_STOP_AFTER", "3"}},
       "select timeout error "},
  };
  for (const auto& c : cases) {
    camtap::child child(test::camtap_on_camera(c.args, c.env));
    std::optional<camtap::event> fatal;
    // Reading goes on past the fatal until no event comes for 10 seconds or the events end, so the
    // exit is checked only after that.
    while (auto e = child.next_event(10s)) {
      if (e->kind == camtap::event_kind::fatal) fatal = e;
    }
    ASSERT_TRUE(child.wait(10s)) << c.name;
    EXPECT_EQ(child.exit_code(), 1) << c.name;
    // This must stop the test, because the lines below read through the optional.
    ASSERT_TRUE(fatal) << c.name;
    EXPECT_EQ(fatal->text.rfind(c.text_start, 0), 0u) << c.name << ": " << fatal->text;
    // The closing newline shows that the text arrived to its end, which the prefix check above
    // cannot show.
    EXPECT_EQ(fatal->text.back(), '\n');
    EXPECT_EQ(child.stray_data_bytes(), 0u) << "no half-written data message";
  }
}

}  // namespace
