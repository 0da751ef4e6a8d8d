// SPDX-License-Identifier: MIT
// The bus watch on posted messages: what reaches descriptor 3, the console, and the loop.
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include "shell/bus.h"
#include "shell/commands.h"
#include "link/sender.h"
#include "base/diag.h"
#include "shell/session.h"
#include "base/settings.h"
#include "support.h"

namespace {

// Checks how bus_call handles messages a GStreamer bus would carry, without running a main loop:
// each test builds a message, hands it over directly, then reads three outputs. These are the
// bytes on the events descriptor, the console text, and whether the session's loop still counts as
// running. The fixture gives the session a small pipeline with one child, so that messages can
// come from the pipeline itself or from an element inside it. Console gates and graph dumps are
// switched by free functions outside the session, so tests set the ones they depend on before
// delivering. The last test needs no fixture and calls dump_switch alone.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.capture.pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("videocapture")));
    pipeline = run_.capture.pipeline;
    // The bin takes over the new element's floating reference, so child_ is a borrowed pointer
    // that lives as long as the pipeline.
    child_ = gst_element_factory_make("identity", "mysink");
    gst_bin_add(GST_BIN(pipeline), child_);
    g_main_loop_unref(run_.loop);
    run_.loop = g_main_loop_new(nullptr, TRUE);  // "running", so a quit shows
    loop_ = run_.loop;
  }

  // Hands one message to the watch, as the main loop would.
  void deliver(GstMessage* message) {
    // A bus watch does not own the message it is given, so the reference made by the caller is
    // dropped here, after the call.
    bus_call(nullptr, message, &run_);
    gst_message_unref(message);
  }

  GstMessage* error_from_child(bool is_error, const char* text, const char* debug) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    // The message keeps its own copy of the error, which is why the error is freed before
    // returning.
    GstMessage* m = is_error ? gst_message_new_error(GST_OBJECT(child_), error, debug)
                             : gst_message_new_warning(GST_OBJECT(child_), error, debug);
    g_error_free(error);
    return m;
  }

  std::vector<test::wire_message> events() {
    events_.wait_for(1, std::chrono::seconds(2));
    return test::split_messages(events_.bytes(), nullptr);
  }

  // Declared before run_, which is constructed from it: members are built in declaration order.
  run_settings settings_;
  session run_{settings_};
  GstElement* pipeline = nullptr;
  test::descriptor_pipe events_{events_fd};
  GstElement* child_ = nullptr;
  // Second pointer to run_.loop, without a reference of its own; a test that replaces the loop
  // must set both.
  GMainLoop* loop_ = nullptr;
};

TEST_F(BusTest, EndOfStreamSendsTwentyBytesAndQuits) {
  set_console_gates(true, false);
  test::console_capture console;
  deliver(gst_message_new_eos(GST_OBJECT(pipeline)));
  ASSERT_TRUE(events_.wait_for(20, std::chrono::seconds(2)));
  std::vector<std::uint8_t> expected(20, 0);
  // The header is 20 bytes with the type first; every other byte must be zero, so no payload
  // follows.
  expected[0] = READER_INPUT_EOS;
  EXPECT_EQ(events_.bytes(), expected);
  EXPECT_FALSE(g_main_loop_is_running(loop_));
  EXPECT_EQ(console.out(), "End of stream\n");
}

// The payload is the error text plus what follows the last colon of the debug string. With debug
// text that is "it broke", a line break and "\nreason": 16 characters, 17 with the terminator, so
// 37 bytes with the header. Without it, 8 characters make 29 bytes.
TEST_F(BusTest, ErrorGoesToStandardErrorAndParentAndQuits) {
  const struct {
    const char* debug;
    std::string err_lines, payload;
  } cases[] = {
      {"gstfoo.c(1): fn (): /videocapture/mysink:\nreason", 
       "Error from element mysink: it broke\nDebugging info: gstfoo.c(1): fn (): /videocapture/mysink:\nreason\n",
       "it broke\n\nreason"},
      {nullptr, "Error from element mysink: it broke\n", "it broke"},
  };
  for (const auto& c : cases) {
    // A fresh pipe for each case, so that the message count below covers this case alone.
    test::descriptor_pipe events(events_fd);
    test::console_capture console;
    // The previous case's error quit the loop, so each case needs a new one marked as running.
    g_main_loop_unref(run_.loop);
    run_.loop = loop_ = g_main_loop_new(nullptr, TRUE);
    deliver(error_from_child(true, "it broke", c.debug));
    ASSERT_TRUE(events.wait_for(20 + c.payload.size() + 1, std::chrono::seconds(2)));
    const auto messages = test::split_messages(events.bytes(), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header.type, READER_INPUT_ERROR);
    EXPECT_EQ(messages[0].header.param2, 1u);
    EXPECT_EQ(messages[0].header.payload_length, c.payload.size() + 1);
    EXPECT_EQ(messages[0].text(), c.payload);
    EXPECT_EQ(console.err(), c.err_lines) << "printed whatever the flags";
    EXPECT_EQ(console.out(), "");
    EXPECT_FALSE(g_main_loop_is_running(loop_));
  }
}

// A warning leaves the loop running, so both rounds can share one. The parent gets the same text
// either way; the debug gate changes only the console.
TEST_F(BusTest, WarningReachesTheParentKeepsTheLoopAndPrintsOnlyWithDebug) {
  for (int debug : {0, 1}) {
    set_console_gates(false, debug);
    test::descriptor_pipe events(events_fd);
    test::console_capture console;
    deliver(error_from_child(false, "careful", "file.c(2): fn (): detail: more"));
    ASSERT_TRUE(events.wait_for(20, std::chrono::seconds(2)));
    const auto messages = test::split_messages(events.bytes(), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].header.param2, 0u);
    EXPECT_EQ(messages[0].text(), "careful : more");
    EXPECT_TRUE(g_main_loop_is_running(loop_));
    EXPECT_EQ(console.out(), debug ? "Warning from element mysink: careful\n"
                                     "Debug details: file.c(2): fn (): detail: more\n"
                                   : "");
  }
}

// Reading resumes only if the message comes from the pipeline, its new state is the requested one,
// and no watch is installed. The deliveries break one condition at a time, with one success before
// the last.
TEST_F(BusTest, OnlyThePipelinesOwnStateChangeResumesCommandReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  GIOChannel*& commander = run_.channel.commander;
  guint& command_source = run_.channel.command_source;
  commander = g_io_channel_unix_new(fds[0]);
  command_source = 0;  // stalled
  run_.channel.requested_state = GST_STATE_PAUSED;
  set_console_gates(false, true);
  test::console_capture console;

  deliver(gst_message_new_state_changed(GST_OBJECT(child_), GST_STATE_READY, GST_STATE_PAUSED,
                                        GST_STATE_VOID_PENDING));
  EXPECT_EQ(command_source, 0u) << "an element's arrival does not count";
  deliver(gst_message_new_state_changed(GST_OBJECT(pipeline), GST_STATE_READY, GST_STATE_PLAYING,
                                        GST_STATE_VOID_PENDING));
  EXPECT_EQ(command_source, 0u) << "not the requested state";
  deliver(gst_message_new_state_changed(GST_OBJECT(pipeline), GST_STATE_READY, GST_STATE_PAUSED,
                                        GST_STATE_VOID_PENDING));
  EXPECT_NE(command_source, 0u);
  const guint installed = command_source;
  deliver(gst_message_new_state_changed(GST_OBJECT(pipeline), GST_STATE_READY, GST_STATE_PAUSED,
                                        GST_STATE_VOID_PENDING));
  EXPECT_EQ(command_source, installed) << "an installed watch is left alone";
  // Nine blanks and the six letters of mysink: the name is right-aligned in 15 columns.
  EXPECT_NE(console.out().find("         mysink\tREADY->PAUSED, (VOID_PENDING)\n"), std::string::npos)
      << console.out();
  EXPECT_TRUE(events_.bytes().empty()) << "state changes do not reach the parent";
  // The watch goes before its descriptor is closed, so no source is left polling a closed one.
  g_source_remove(command_source);
  command_source = 0;
  close(fds[0]);
  close(fds[1]);
}

TEST_F(BusTest, GraphDumpsAreNamedByStateOrSource) {
  // GStreamer took the directory from the environment when it started.
  const char* dir = g_getenv("GST_DEBUG_DUMP_DOT_DIR");
  ASSERT_NE(dir, nullptr);
  g_mkdir_with_parents(dir, 0755);
  auto list = [&] {
    std::vector<std::string> names;
    GDir* listing = g_dir_open(dir, 0, nullptr);
    while (const gchar* name = g_dir_read_name(listing)) names.emplace_back(name);
    g_dir_close(listing);
    return names;
  };
  // Files left by an earlier run would upset the count of two below.
  for (const auto& old : list()) g_remove((std::string(dir) + "/" + old).c_str());
  set_graph_dumps(true);
  // Unlike command reading, a dump is also made for a child's state change.
  deliver(gst_message_new_state_changed(GST_OBJECT(child_), GST_STATE_READY, GST_STATE_PAUSED,
                                        GST_STATE_VOID_PENDING));
  deliver(error_from_child(true, "boom", nullptr));
  deliver(gst_message_new_eos(GST_OBJECT(pipeline)));
  set_graph_dumps(false);
  std::vector<std::string> names = list();
  ASSERT_EQ(names.size(), 2u) << "end of stream makes none";
  // Names start with a time stamp, so they are compared from after the first dash. There
  // "camtap.READY_PAUSED" sorts before "camtap.error", as capitals precede small letters in ASCII.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find('-') + 1) < b.substr(b.find('-') + 1);
  });
  EXPECT_NE(names[0].find("-camtap.READY_PAUSED.dot"), std::string::npos) << names[0];
  EXPECT_NE(names[1].find("-camtap.error.mysink.dot"), std::string::npos) << names[1];
}

TEST(DumpSwitch, VersionFirstThenEnvironment) {
  // Static, so that the lambda can set it without a capture.
  static bool asked = false;
  auto env_set = [] { asked = true; return true; };
  const struct {
    guint major, minor, micro;
    bool on;
  } cases[] = {{0, 10, 14, false}, {0, 10, 15, true}, {0, 11, 0, true}, {1, 22, 0, true}};
  // The environment stub answers true here, so only the version can turn dumps off: 0.10.14 is
  // refused, 0.10.15 is the first accepted.
  for (const auto& c : cases) {
    asked = false;
    EXPECT_EQ(dump_switch(c.major, c.minor, c.micro, env_set), c.on) << c.major << "." << c.minor << "." << c.micro;
    EXPECT_EQ(asked, c.on) << "the environment is read only for a later version";
  }
  EXPECT_FALSE(dump_switch(1, 22, 0, [] { return false; }));
}

}  // namespace
