// SPDX-License-Identifier: MIT
// Hostile options: sizes and limits out of any sane range, device paths at the length
// limit or full of '%', output files where none can be made. Each ends in a clear
// message or the documented status, never in a crash or a file nobody asked for.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "harness.h"

namespace {

using namespace reliability;

struct outcome {
  int status;
  std::size_t frames;
  std::vector<camtap::event> events;
  std::string out, err;
};

// Runs until 20 buffers came or camtap ended by itself, then hangs up.
outcome run_case(const camtap::launch& how) {
  camtap::child c(how);
  std::size_t frames = 0;
  while (frames < 20 && c.next_frame(10s)) ++frames;
  c.close_input();
  EXPECT_TRUE(c.wait(30s)) << "still running after the hang-up";
  outcome o{c.exit_code(), frames, {}, c.standard_output(), c.standard_error()};
  while (auto e = c.next_event(0ms)) o.events.push_back(*e);
  EXPECT_EQ(c.stray_data_bytes(), 0u);
  return o;
}

const std::string long_path = "/dev/" + std::string(4091, 'v');  // 4,096 bytes
const std::string percent_path = "/dev/%s%n%x%d%%video0";

TEST(HostileOptions, SizesLimitsAndDevicePaths) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::set<int> statuses;
    bool captures;  // buffers reach the parent
  } cases[] = {
      // Not a multiple of 16: the raw capture falls back to 352x288.
      {"odd width and height", {"-w", "353", "-h", "289"}, {}, {0}, true},
      {"-w 350", {"-w", "350"}, {}, {0}, true},
      {"the largest width", {"-w", "16384", "-h", "16"}, {}, {0}, true},
      {"a rate the camera lacks", {"-N", "30000", "-D", "1001"}, {}, {0}, true},
      {"negative buffer limit", {"-b", "-5"}, {}, {0}, true},
      {"largest int buffer limit", {"-b", "2147483647"}, {}, {0}, true},
      {"4,096-byte device path", {"-i", long_path}, {}, {255}, false},
      {"4,096-byte device path that exists", {"-i", long_path}, {{"FAKE_V4L2_DEVICE", long_path}}, {0}, true},
      {"'%' in a missing device path", {"-v", "-i", percent_path}, {}, {255}, false},
      {"'%' in the device path", {"-v", "-d", "-i", percent_path}, {{"FAKE_V4L2_DEVICE", percent_path}}, {0}, true},
      {"'%' in the device path, camera H.264", {"-e", "-a", "-i", percent_path},
       {{"FAKE_V4L2_DEVICE", percent_path}, {"FAKE_V4L2_FORMATS", "H264:352x288=1/30"}}, {0}, true},
  };
  for (const auto& k : cases) {
    const outcome o = run_case(test::camtap_on_camera(k.args, k.env));
    EXPECT_NE(o.status, -1) << k.name << ": killed by a signal";
    EXPECT_TRUE(k.statuses.count(o.status)) << k.name << ": status " << o.status << "\n" << o.err;
    EXPECT_EQ(o.frames > 0, k.captures) << k.name;
    // The echo prints the path as given: '%' is never read as a format.
    if (std::string(k.name).find("'%'") != std::string::npos && k.args[0] == "-v") {
      EXPECT_NE(o.out.find("device = " + percent_path + "\n"), std::string::npos) << o.out;
    }
  }
}

// A size or rate no road captures ends camtap before it opens the camera, on every road
// and input: status 255, the option named, nothing on descriptors 3 and 4.
TEST(HostileOptions, SizesAndRatesThatCannotBeCapturedAreRefusedByName) {
  const std::vector<std::pair<std::string, std::string>> camera_h264 = {{"FAKE_V4L2_FORMATS", "H264:352x288=1/30"}};
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {{"-w", "0", "-h", "0"}, {}, "--width wants a size from 1 to 16384, not '0'"},
      {{"-h", "-16"}, {}, "--height wants a size from 1 to 16384, not '-16'"},
      // The camera's own H.264 road would run at the camera's size, but -w asked for none.
      {{"-e", "-a", "-w", "-16", "-h", "-16"}, camera_h264, "--width wants a size from 1 to 16384, not '-16'"},
      {{"-w", "16385"}, {}, "--width wants a size from 1 to 16384, not '16385'"},
      {{"-w", "65536", "-h", "65536"}, {}, "--width wants a size from 1 to 16384, not '65536'"},
      {{"--height=2147483647"}, {}, "--height wants a size from 1 to 16384, not '2147483647'"},
      {{"-i", "pipewire:", "-h", "0"}, {}, "--height wants a size from 1 to 16384, not '0'"},
      {{"-N", "0"}, {}, "--frame_rate_numerator wants a whole number above 0, not '0'"},
      {{"-e", "-a", "-N", "-30"}, camera_h264, "--frame_rate_numerator wants a whole number above 0, not '-30'"},
      {{"-D", "0"}, {}, "--frame_rate_denominator wants a whole number above 0, not '0'"},
      {{"-e", "-D", "-1001"}, {}, "--frame_rate_denominator wants a whole number above 0, not '-1001'"},
      {{"--reconnect", "-1"}, {}, "--reconnect wants seconds from 0 to 86400, not '-1'"},
      {{"-e", "--reconnect=86401"}, {}, "--reconnect wants seconds from 0 to 86400, not '86401'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    const outcome o = run_case(test::camtap_on_camera(k.args, k.env));
    EXPECT_EQ(o.status, 255) << o.out << o.err;
    EXPECT_EQ(o.out, "Failed to initialise: " + k.message + "\n");
    EXPECT_EQ(o.frames, 0u);
    EXPECT_TRUE(o.events.empty());
  }
}

TEST(HostileOptions, OutputFileThatCannotBeMade) {
  const std::string dir = test::make_temp_dir();
  const std::string locked = dir + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  const struct {
    const char* name;
    std::string file;
    std::string folder;  // must stay as it is
  } cases[] = {
      {"missing folder", dir + "/missing/out.ogv", dir + "/missing"},
      // Root ignores mode bits, so the locked folder only locks for others; sysfs
      // refuses new files to everyone.
      {"read-only folder", locked + "/out.ogv", locked},
      {"folder on a read-only file system", "/sys/camtap-out.ogv", ""},
  };
  for (const auto& k : cases) {
    if (std::string(k.name) == "read-only folder" && geteuid() == 0) continue;
    const outcome o = run_case(test::camtap_on_camera({"-o", k.file}));
    EXPECT_EQ(o.status, 0) << k.name;
    EXPECT_GT(o.frames, 0u) << k.name << ": the run goes on without the copy";
    EXPECT_NE(o.err.find("cannot create output file '" + k.file + "'"), std::string::npos) << k.name << o.err;
    EXPECT_FALSE(std::filesystem::exists(k.file)) << k.name;
    if (!k.folder.empty()) {
      const bool was_there = std::string(k.name) != "missing folder";
      EXPECT_EQ(std::filesystem::exists(k.folder), was_there) << k.name;
      if (was_there) {
        EXPECT_TRUE(std::filesystem::is_empty(k.folder)) << k.name;
      }
    }
  }

  // Where it can write, it writes the copy and its caps file and nothing else.
  const std::string open_dir = test::make_temp_dir();
  const outcome o = run_case(test::camtap_on_camera({"-o", open_dir + "/out.ogv"}));
  EXPECT_EQ(o.status, 0);
  std::set<std::string> made;
  for (const auto& entry : std::filesystem::directory_iterator(open_dir)) made.insert(entry.path().filename());
  EXPECT_EQ(made, (std::set<std::string>{"out.ogv", "out.ogv.caps"}));
}

// A symbolic link planted where camtap makes a file, the copy or its caps file, is
// refused with the file's name, and neither its target nor a missing one is written;
// the run goes on, as for any file that cannot be made.
TEST(HostileOptions, OutputFilesAreNotWrittenThroughLinks) {
  const struct {
    const char* name;
    const char* link;    // beside out.ogv: the one planted
    bool target_exists;  // or the link dangles
  } cases[] = {
      {"the copy, a link to a file", "out.ogv", true},
      {"the copy, a dangling link", "out.ogv", false},
      {"the caps file, a link to a file", "out.ogv.caps", true},
      {"the caps file, a dangling link", "out.ogv.caps", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dir = test::make_temp_dir();
    const std::string file = dir + "/out.ogv", link = dir + "/" + k.link, target = dir + "/target";
    if (k.target_exists) std::ofstream(target) << "precious\n";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const outcome o = run_case(test::camtap_on_camera({"-o", file}));
    EXPECT_EQ(o.status, 0);
    EXPECT_GT(o.frames, 0u) << "the run goes on";
    const bool copy_refused = link == file;
    const std::string said = copy_refused ? "cannot create output file '" + link + "'" : "cannot create caps file '" + link + "'";
    EXPECT_NE(o.err.find(said), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("symbolic link"), std::string::npos) << o.err;
    if (k.target_exists) {
      EXPECT_TRUE(test::read_file(target) == "precious\n") << "the link's target was written";
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    if (copy_refused) {
      EXPECT_FALSE(std::filesystem::exists(file + ".caps")) << "a caps file beside a copy never made";
    } else {
      EXPECT_GT(std::filesystem::file_size(file), 0u) << "the copy is written all the same";
    }
  }
}

}  // namespace
