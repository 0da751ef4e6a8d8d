// SPDX-License-Identifier: MIT
// The capture roads of the real binary, each reached by the camera and options that
// call for it: the chain it links, what camtap itself does to the camera, and the
// stream the parent receives.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using env_list = std::vector<std::pair<std::string, std::string>>;

constexpr int frames_asked = 6;

// What one run left behind: the parent's view, and the camera's and the pipeline's.
struct capture_run {
  std::vector<camtap::data_frame> frames;
  std::vector<camtap::event> events;
  bool eos = false;
  int exit_code = -1;
  std::string out, err;
  std::string trace;     // the emulated camera's record of calls
  std::string dump_dir;  // pipeline graph dumps
};

void add_env(camtap::launch& how, const std::string& name, const std::string& value) {
  for (auto& entry : how.env) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  how.env.emplace_back(name, value);
}

camtap::launch on_camera(std::vector<std::string> args, env_list env,
                         const test::virtual_display& display, const std::string& dir) {
  camtap::launch how = test::camtap_on_camera(std::move(args), std::move(env));
  add_env(how, "DISPLAY", display.name());
  add_env(how, "GST_DEBUG_DUMP_DOT_DIR", dir);
  add_env(how, "FAKE_V4L2_TRACE", dir + "/trace");
  add_env(how, "GST_PLUGIN_PATH", TEST_PLUGIN_DIR);
  return how;
}

// Reads until the capture's end of stream (or camtap ends by itself). With `hang_up`
// the parent then closes standard input, which ends camtap at once and leaves the
// replay out of the picture; otherwise camtap runs to its own end.
capture_run run(const camtap::launch& how, const std::string& dir, bool hang_up = true) {
  capture_run r;
  r.dump_dir = dir;
  camtap::child c(how);
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!r.eos && std::chrono::steady_clock::now() < deadline) {
    if (auto e = c.next_event(100ms)) {
      r.eos = e->kind == camtap::event_kind::eos;
      r.events.push_back(*e);
    }
    while (auto f = c.next_frame(0ms)) r.frames.push_back(std::move(*f));
    if (!r.eos && c.wait(0ms)) break;
  }
  // Data written before the end of stream was reported is already in the pipe.
  while (auto f = c.next_frame(200ms)) r.frames.push_back(std::move(*f));
  if (hang_up) c.close_input();
  EXPECT_TRUE(c.wait(40s)) << "did not end";
  while (auto e = c.next_event(0ms)) r.events.push_back(*e);
  r.exit_code = c.exit_code();
  r.out = c.standard_output();
  r.err = c.standard_error();
  r.trace = test::read_file(dir + "/trace");
  return r;
}

// The top-level elements of the capture pipeline and the links between them, from its
// first graph dump (taken on its way to READY, before the replay re-plumbs it).
struct graph {
  std::set<std::string> elements;
  std::set<std::pair<std::string, std::string>> links;
};

std::string element_of(const std::string& node) { return node.substr(0, node.find("_0x")); }

graph first_graph(const std::string& dir) {
  std::vector<std::string> dumps;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dot") == 0) dumps.push_back(name);
    }
    closedir(d);
  }
  graph g;
  if (dumps.empty()) return g;
  std::sort(dumps.begin(), dumps.end());  // named by the time since start
  std::istringstream text(test::read_file(dir + "/" + dumps.front()));
  const std::string cluster = "  subgraph cluster_";
  for (std::string line; std::getline(text, line);) {
    // Two blanks of indent: the pipeline's own children and the links between them.
    if (line.rfind(cluster, 0) == 0) {
      g.elements.insert(element_of(line.substr(cluster.size())));
    } else if (line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      const auto arrow = line.find(" -> ");
      // The label line shows the state change with an arrow too.
      if (arrow == std::string::npos || line.find_first_of(" \"=", 2) < arrow) continue;
      g.links.emplace(element_of(line.substr(2, arrow - 2)), element_of(line.substr(arrow + 4)));
    }
  }
  return g;
}

std::set<std::pair<std::string, std::string>> chain_links(const std::vector<std::string>& chain) {
  std::set<std::pair<std::string, std::string>> links;
  for (std::size_t i = 1; i < chain.size(); ++i) links.emplace(chain[i - 1], chain[i]);
  return links;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// camtap's own session with the camera (it opens it non-blocking, 0x802; v4l2src
// opens it blocking), up to its close; empty when camtap never opened it.
std::string own_session(const std::string& trace) {
  const auto open = trace.find("flags=0x802 = ");
  if (open == std::string::npos) return {};
  const auto start = trace.rfind('\n', open) == std::string::npos ? 0 : trace.rfind('\n', open) + 1;
  const int fd = std::atoi(trace.c_str() + open + 14);
  const auto close = trace.find("close " + std::to_string(fd) + " =", open);
  const auto end = close == std::string::npos ? std::string::npos : trace.find('\n', close);
  return trace.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The camera's frame index of each frame it handed out, in order (modulo the loop).
std::vector<std::optional<std::uint32_t>> dequeued_indices(const std::string& trace) {
  std::vector<std::optional<std::uint32_t>> indices;
  for (const auto& line : lines_with(trace, "VIDIOC_DQBUF index=")) {
    const auto seq = line.find(" seq=");
    if (seq != std::string::npos) indices.push_back(std::stoul(line.substr(seq + 5)) % 64);
  }
  return indices;
}

const std::set<std::string> base_set = {"v4l2src", "conv",     "myscale", "myfilter",   "enc",
                                        "identity", "mysink", "filter_JPEG", "dec_jpeg"};
std::set<std::string> with(std::set<std::string> set, const std::string& name) {
  set.insert(name);
  return set;
}

// v4l2src is held to the source the road decision took by "filter_JPEG", whatever its
// format; where camtap takes none, the format is left to negotiation.
const std::vector<std::string> theora_raw_chain = {"v4l2src", "filter_JPEG", "conv", "myscale", "myfilter", "enc",
                                                   "mysink"};
// A camera that gives the asked size and rate: "conv" makes the encoder's format, and
// encodebin adds no converters that would only pass each frame on.
const std::vector<std::string> encodebin_chain = {"v4l2src", "filter_JPEG", "conv", "ebin", "mysink"};
const char* const mjpeg_only = "MJPG:352x288=1/15";
const char* const h264_camera = "YUYV:352x288=1/30;H264:352x288=1/30,1/15";

struct road {
  const char* name;
  std::vector<std::string> args;
  env_list env;
  std::vector<std::string> console;  // lines that name the road
  std::set<std::string> elements;
  std::vector<std::string> chain;
  test::codec kind;
  enum { probe_and_close, native, untouched } camera;  // what camtap itself does to it
};

TEST(Roads, EachRowOfThePathTableCapturesTheCameraInOrder) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const std::string n = std::to_string(frames_asked);
  const road roads[] = {
      {"Theora from raw with rate", {}, {},
       {"Raw format supports FrameRate", "**************Theora*****************"}, base_set,
       theora_raw_chain, test::codec::theora, road::probe_and_close},
      {"Theora from MJPEG with rate", {}, {{"FAKE_V4L2_FORMATS", mjpeg_only}},
       {"gst_element_link_many..... theoraenc && dec_jpeg succeeded", "MJPEG supports FrameRate"},
       base_set, {"v4l2src", "filter_JPEG", "dec_jpeg", "conv", "myscale", "myfilter", "enc", "mysink"},
       test::codec::theora,
       road::probe_and_close},
      {"Theora negotiated: no format at the rate", {"-N", "25"}, {},
       {"Pipeline negotiation will decide the frame rate ", "**************Theora"}, base_set,
       theora_raw_chain, test::codec::theora, road::probe_and_close},
      // The road is chosen for the size the rule gives, which the camera offers at the rate.
      {"Theora from raw with rate: a width the multiple-of-16 rule resets", {"-w", "350"}, {},
       {"Width and Height are not in multiples of 16", "Raw format supports FrameRate"},
       base_set, theora_raw_chain, test::codec::theora, road::probe_and_close},
      {"encodebin from raw with rate", {"-e"}, {},
       {"Raw Format supports FrameRate", "gst_element_link_many ret successfully with encodebin "},
       with(base_set, "ebin"), encodebin_chain, test::codec::h264, road::probe_and_close},
      {"encodebin from MJPEG with rate", {"-e"}, {{"FAKE_V4L2_FORMATS", mjpeg_only}},
       {"MJPEG suppors FrameRate", "with encodebin & dec_jpeg"}, with(base_set, "ebin"),
       {"v4l2src", "filter_JPEG", "dec_jpeg", "conv", "ebin", "mysink"}, test::codec::h264, road::probe_and_close},
      // The camera refuses camtap's two interval queries only (its probe's and its read
      // of the list); v4l2src later gets its list.
      {"encodebin negotiated: the camera lists no intervals",
       {"-e"}, {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30,1/15"}, {"FAKE_V4L2_FAIL", "VIDIOC_ENUM_FRAMEINTERVALS=EINVAL*2"}},
       {"Pipeline negotiation will decide the frame rate", "**************H264"},
       {"v4l2src", "conv", "myscale", "myfilter", "enc", "identity", "mysink", "filter_JPEG", "ebin"},
       {"v4l2src", "ebin", "mysink"}, test::codec::h264, road::probe_and_close},
      // x264 encodes the camera's raw frames; its H.264, at the same rate, stays unused.
      {"encodebin, the camera's H.264 not allowed", {"-e"},
       {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/15;H264:352x288=1/30,1/15"}},
       {"Webcam does not Support h264", "**************H264"},
       {"v4l2src", "conv", "myscale", "myfilter", "enc", "identity", "mysink", "filter_JPEG",
        "ebin"},
       encodebin_chain, test::codec::h264, road::probe_and_close},
      {"encodebin after a capture element no factory has", {"-e", "-p", "nosuchcapturebin"}, {},
       {"VKRH264CaptureBin is not created", "**************H264"}, with(base_set, "ebin"),
       encodebin_chain, test::codec::h264, road::probe_and_close},
      // On camtap's own road a frame the camera lost makes camtap skip to the next IDR
      // picture; the camera streams before the pipeline plays, so a slow start would lose
      // some at real pace. At full pace it waits for each buffer and loses none.
      {"camera H.264", {"-e", "-a", "-N", "30000", "-D", "1001"},
       {{"FAKE_V4L2_FORMATS", h264_camera}, {"FAKE_V4L2_PACE", "max"}},
       {"Webcam Support h264", "gst_element_link_many ret successfully with H264 support Camera"},
       {"appsrc_webcam", "mysink"}, {"appsrc_webcam", "mysink"}, test::codec::h264, road::native},
      {"camera H.264, a wait that finds no frame", {"-e", "-a"},
       {{"FAKE_V4L2_FORMATS", h264_camera}, {"FAKE_V4L2_FAIL", "VIDIOC_DQBUF=EAGAIN*2"}, {"FAKE_V4L2_PACE", "max"}},
       {"Webcam Support h264"}, {"appsrc_webcam", "mysink"}, {"appsrc_webcam", "mysink"},
       test::codec::h264, road::native},
      {"capture element", {"-e", "-p", "testh264capturebin"}, {},
       {"(H264CaptureBin) H264 prof creation succeeded",
        "gst_element_link_many  succeeded with h264capture_bin, appsink"},
       {"h264capture_bin", "mysink"}, {"h264capture_bin", "mysink"}, test::codec::h264,
       road::untouched},
  };
  for (const road& r : roads) {
    SCOPED_TRACE(r.name);
    auto args = r.args;
    args.insert(args.end(), {"-v", "-b", n});
    const std::string dir = test::make_temp_dir();
    const capture_run got = run(on_camera(args, r.env, display, dir), dir);

    for (const auto& line : r.console) EXPECT_NE(got.out.find(line), std::string::npos) << line;
    const graph g = first_graph(dir);
    EXPECT_EQ(g.elements, r.elements);
    EXPECT_EQ(g.links, chain_links(r.chain));

    ASSERT_TRUE(got.eos) << got.err;
    EXPECT_EQ(got.events.front().kind, camtap::event_kind::eos) << got.events.front().text;
    const auto camera = dequeued_indices(got.trace);
    EXPECT_EQ(camera.size(), static_cast<std::size_t>(frames_asked)) << "frames the camera gave";
    const auto pictures = test::decode_sequences(test::payloads(got.frames), r.kind);
    EXPECT_EQ(pictures, camera) << "the camera's frames, each once, in order";
    EXPECT_TRUE(test::in_camera_order(pictures));

    const std::string session = own_session(got.trace);
    switch (r.camera) {
      case road::untouched:
        EXPECT_EQ(session, "");
        break;
      case road::probe_and_close:
        EXPECT_EQ(session.find("VIDIOC_S_FMT"), std::string::npos) << session;
        EXPECT_NE(session.find("close "), std::string::npos) << "closed after the probe";
        break;
      case road::native:
        EXPECT_NE(session.find("VIDIOC_S_FMT H264 352x288 = 0"), std::string::npos) << session;
        EXPECT_NE(session.find("VIDIOC_STREAMON = 0"), std::string::npos);
        // Every frame pushed came from camtap's own dequeues; none after the last.
        EXPECT_EQ(lines_with(session, "VIDIOC_DQBUF index=").size(),
                  static_cast<std::size_t>(frames_asked));
        EXPECT_EQ(got.frames.size(), static_cast<std::size_t>(frames_asked));
        break;
    }
  }
}

// A camera that only offers another rate: encodebin converts it to the asked one, so
// the frames arrive in the camera's order with some left out, and none is stuck.
TEST(Roads, EncodebinConvertsACameraRateItDoesNotOffer) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const std::string dir = test::make_temp_dir();
  const capture_run r = run(on_camera({"-e", "-b", std::to_string(frames_asked)},
                                      {{"FAKE_V4L2_FORMATS", "YUYV:352x288=1/30"}}, display, dir),
                            dir);
  ASSERT_TRUE(r.eos) << r.err;
  // The limit counts camera frames; at half the camera's rate about half go on.
  EXPECT_GE(r.frames.size(), 2u);
  EXPECT_LE(r.frames.size(), static_cast<std::size_t>(frames_asked));
  EXPECT_TRUE(test::in_camera_order(test::decode_sequences(test::payloads(r.frames), test::codec::h264)));
}

TEST(Roads, CameraH264GetsTheInvertedFrameInterval) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const struct {
    std::vector<std::string> rate;
    std::string asked;
  } cases[] = {
      {{"-N", "30000", "-D", "1001"}, "VIDIOC_S_PARM 1001/30000 -> "},
      {{"-N", "15"}, "VIDIOC_S_PARM 1/15 -> 1/15 = 0"},
      // A rate it lists none near: the nearest above it, as the camera lists it.
      {{"-N", "25"}, "VIDIOC_S_PARM 1001/30000 -> 1001/30000 = 0"},
  };
  for (const auto& c : cases) {
    auto args = c.rate;
    args.insert(args.end(), {"-e", "-a", "-b", "2"});
    const std::string dir = test::make_temp_dir();
    const capture_run got =
        run(on_camera(args, {{"FAKE_V4L2_FORMATS", "H264:352x288=1001/30000,1/15"}}, display, dir), dir);
    const std::string session = own_session(got.trace);
    const auto format = session.find("VIDIOC_S_FMT H264 352x288");
    const auto rate = session.find(c.asked);
    EXPECT_NE(format, std::string::npos) << session;
    EXPECT_NE(rate, std::string::npos) << session;
    EXPECT_LT(format, rate) << "the format first, then the rate";
  }
}

// Takes libgstpbutils away from camtap's own dlopen.
camtap::launch without_profile_library(camtap::launch how) {
  for (auto& entry : how.env) {
    if (entry.first == "LD_PRELOAD") entry.second += std::string(" ") + NO_PROFILE_LIBRARY;
  }
  return how;
}

TEST(Roads, CaptureElementWithoutTheProfileLibraryIsStillUsed) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  const std::string dir = test::make_temp_dir();
  const capture_run got = run(
      without_profile_library(on_camera({"-v", "-e", "-p", "testh264capturebin", "-b", "3"}, {}, display, dir)),
      dir);
  EXPECT_NE(got.out.find("(H264CaptureBin) libgstpbutils-1.0.so.0 not found dlerror is "),
            std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("(H264CaptureBin) gst_encoding_video_profile_new not found\n"),
            std::string::npos);
  EXPECT_NE(got.out.find("(H264CaptureBin) H264 prof creation failed\n"), std::string::npos);
  const graph g = first_graph(dir);
  EXPECT_EQ(g.links, chain_links({"h264capture_bin", "mysink"}));
  EXPECT_EQ(own_session(got.trace), "") << "the camera is the capture element's alone";
}

TEST(Start, PipelineThatCannotPlayLogsRunsTheLoopAndEndsWithOne) {
  test::virtual_display display;
  ASSERT_TRUE(display.ok());
  // camtap's own probe issues neither call, so only v4l2src meets the failure.
  for (const char* failure : {"VIDIOC_S_FMT=EINVAL", "VIDIOC_STREAMON=EIO"}) {
    SCOPED_TRACE(failure);
    const std::string dir = test::make_temp_dir();
    camtap::launch how = on_camera({"-b", "3"}, {{"FAKE_V4L2_FAIL", failure}}, display, dir);
    add_env(how, "GST_DEBUG", "camtap:1");
    add_env(how, "GST_DEBUG_NO_COLOR", "1");
    const capture_run got = run(how, dir, false);
    const auto logged = lines_with(got.err, "gst_element_get_state() failed for 'videocapture'");
    ASSERT_EQ(logged.size(), 1u) << got.err;
    EXPECT_NE(logged[0].find("ERROR"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("camtap"), std::string::npos) << logged[0];
    // The loop ran: the bus watch passed v4l2src's error on before the end.
    EXPECT_TRUE(std::any_of(got.events.begin(), got.events.end(),
                            [](const camtap::event& e) { return e.kind == camtap::event_kind::error; }));
    EXPECT_TRUE(got.frames.empty());
    EXPECT_EQ(got.exit_code, 1);
  }
}

TEST(Fatal, RegularFileAsCameraIsNotACharacterDevice) {
  const std::string file = test::make_temp_dir() + "/video0";
  std::ofstream(file) << "not a camera";
  camtap::child c(test::camtap_on_camera({"-i", file}));
  std::vector<camtap::event> events;
  while (auto e = c.next_event(10s)) events.push_back(*e);
  ASSERT_TRUE(c.wait(10s));
  EXPECT_EQ(c.exit_code(), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, camtap::event_kind::fatal);
  EXPECT_EQ(events[0].text.rfind(file + " is not a character device error ", 0), 0u) << events[0].text;
  EXPECT_NE(c.standard_error().find(file + " is not a character device\n"), std::string::npos)
      << c.standard_error();
}

// An executable directly in the root has no directory to go up from.
TEST(Presets, ExecutableInTheRootUsesConfigAtTheRoot) {
  const std::string copy = "/camtap-e2e-" + std::to_string(getpid());
  ASSERT_EQ(test::run_command({"cp", CAMTAP_BINARY, copy}, 10s), 0);
  camtap::launch how = test::camtap_on_camera({"-v", "-b", "1"});
  how.program = copy;
  camtap::child c(how);
  while (auto e = c.next_event(10s)) {
    if (e->kind == camtap::event_kind::eos) break;
  }
  c.close_input();
  c.wait(20s);
  unlink(copy.c_str());
  EXPECT_NE(c.standard_output().find("gst_preset_set_app_dir(/config/gstpresets) returned "),
            std::string::npos)
      << c.standard_output();
}

// A distribution package keeps the preset under share/ (bin/ and config/ side by side
// would put config/ straight under /usr); camtap looks there when config/ is missing.
TEST(Presets, PackagedLayoutLoadsThePresetFromShare) {
  const std::string build = std::string(CAMTAP_BINARY).substr(0, std::string(CAMTAP_BINARY).rfind("/bin/"));
  const std::string root = test::make_temp_dir();
  const std::string presets = root + "/usr/share/camtap/gstpresets";
  ASSERT_EQ(test::run_command({"mkdir", "-p", root + "/usr/bin", root + "/usr/share/camtap"}, 10s), 0);
  ASSERT_EQ(test::run_command({"cp", CAMTAP_BINARY, root + "/usr/bin/camtap"}, 10s), 0);
  ASSERT_EQ(test::run_command({"cp", "-r", build + "/config/gstpresets", presets}, 10s), 0);
  camtap::launch how = test::camtap_on_camera({"-v", "-e", "-b", "1"});
  how.program = root + "/usr/bin/camtap";
  camtap::child c(how);
  while (auto e = c.next_event(10s)) {
    if (e->kind == camtap::event_kind::eos) break;
  }
  c.close_input();
  c.wait(20s);
  test::run_command({"rm", "-rf", root}, 10s);
  EXPECT_NE(c.standard_output().find("gst_preset_set_app_dir(" + presets + ") returned success"),
            std::string::npos)
      << c.standard_output();
  EXPECT_NE(c.standard_output().find("gst_preset_load_preset loading"), std::string::npos)
      << c.standard_output();
}

}  // namespace
