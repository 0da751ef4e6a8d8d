// SPDX-License-Identifier: MIT
// A hostile start: threads the system refuses.

#include <gtest/gtest.h>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// camtap's own threads refused: the first `refused` std::thread starts fail, the later
// ones go through. Start-up starts the console's writer, descriptor 3's and the
// stop-signal thread, in that order; the forwarder comes with the pipeline.
TEST(RefusedThreads, AreReportedOnDescriptorThreeAndEndWithOne) {
  const struct {
    const char* name;
    const char* refused;
    std::vector<std::pair<std::string, std::string>> env;
    camtap::event_kind kind;
    const char* text;  // what the event starts with
    const char* console;
  } cases[] = {
      {"none starts: the forwarder's refusal is the fatal report", "1000", {},
       camtap::event_kind::fatal, "forwarder thread error 11, Resource temporarily unavailable", ""},
      {"only the forwarder starts: the pipeline's error is written by the thread that has it", "3",
       {{"FAKE_V4L2_FAIL", "VIDIOC_STREAMON=EPIPE"}}, camtap::event_kind::error,
       "Failed to allocate required memory.", "Error from element v4l2src: Failed to allocate required memory.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.emplace_back("FAKE_V4L2_FORMATS", "YUYV:352x288=1/30");
    camtap::launch how = test::camtap_on_camera({"-e"}, env);
    for (auto& [name, value] : how.env) {
      if (name == "LD_PRELOAD") value += std::string(":") + REFUSED_THREADS_LIBRARY;
    }
    how.env.emplace_back("REFUSED_THREAD_STARTS", c.refused);
    how.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    camtap::child child(how);
    std::optional<camtap::event> told;
    while (auto e = child.next_event(test::scaled(20s))) {
      if (e->kind == c.kind && !told) told = e;
    }
    ASSERT_TRUE(child.wait(test::scaled(20s)));
    EXPECT_EQ(child.exit_code(), 1) << child.failure() << "\n" << child.standard_error();
    ASSERT_TRUE(told) << child.standard_error();
    EXPECT_EQ(told->text.rfind(c.text, 0), 0u) << told->text;
    EXPECT_NE(child.standard_error().find(c.console), std::string::npos) << child.standard_error();
  }
}

}  // namespace
