// SPDX-License-Identifier: MIT
// The command channel on a real pipe standing in for standard input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "shell/bus.h"
#include "shell/commands.h"
#include "base/wire.h"
#include "shell/session.h"
#include "base/settings.h"

namespace {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[0], 0);
    close(fds[0]);
    writer_ = fds[1];
    g_main_loop_unref(run_.loop);
    run_.loop = g_main_loop_new(nullptr, TRUE);
    loop_ = run_.loop;
    // A pipeline whose change to PAUSED completes asynchronously (preroll).
    run_.capture.pipeline = GST_ELEMENT(gst_object_ref_sink(gst_parse_launch("videotestsrc ! fakesink", nullptr)));
    pipeline = run_.capture.pipeline;
    setup_command_channel(run_);
  }
  void TearDown() override {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (writer_ >= 0) close(writer_);
  }

  bool flow_stopped() const { return run_.output.flow_stopped(); }

  void send(std::uint8_t code, std::uint64_t value) {
    std::uint8_t record[command_size] = {};
    record[5] = code;
    std::memcpy(&record[8], &value, sizeof value);
    ASSERT_EQ(write(writer_, record, sizeof record), 16);
  }
  // In a death test's child: standard input becomes a pipe whose writer is already gone
  // (the parent process still holds the test's own writer).
  static void hang_up() {
    int fds[2];
    if (pipe(fds) != 0) _exit(4);
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
  }

  // One dispatch of whatever is ready, without blocking.
  void dispatch_once() { g_main_context_iteration(nullptr, FALSE); }

  // Runs the default context until `done` or ten seconds pass.
  template <typename Done>
  bool dispatch_until(Done done) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);  // polling cadence for the deadline, not a wait for a result
    }
    return true;
  }

  int writer_ = -1;
  run_settings settings_;
  session run_{settings_};
  GMainLoop* loop_ = nullptr;
  GstElement* pipeline = nullptr;
  const guint& command_source = run_.channel.command_source;
  const GstState& requested_state = run_.channel.requested_state;
};

TEST_F(CommandTest, RecordsAreReadOnePerDispatchInOrder) {
  std::uint8_t both[32] = {};
  both[5] = READER_CMD_FLOW_CONTROL;  // value 0: stop
  both[16 + 5] = READER_CMD_FLOW_CONTROL;
  both[16 + 8] = 1;  // run
  ASSERT_EQ(write(writer_, both, sizeof both), 32);
  dispatch_once();
  EXPECT_TRUE(flow_stopped());
  dispatch_once();
  EXPECT_FALSE(flow_stopped());
  EXPECT_TRUE(g_main_loop_is_running(loop_));
}

TEST_F(CommandTest, ShortRecordBreaksTheChannelForGood) {
  ASSERT_EQ(write(writer_, "short", 5), 5);
  dispatch_once();
  EXPECT_FALSE(g_main_loop_is_running(loop_));
  EXPECT_NE(command_source, 0u) << "broken keeps the dropped watch's id";
  send(READER_CMD_FLOW_CONTROL, 0);
  watch_for_commands(run_);  // as the bus watch would on a state change
  dispatch_once();
  dispatch_once();
  EXPECT_FALSE(flow_stopped()) << "nothing is read after the channel broke";
}

TEST_F(CommandTest, AsynchronousStateChangeStallsReadingUntilThePipelineArrives) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_add_watch(bus, bus_call, &run_);
  gst_object_unref(bus);

  send(READER_CMD_SET_STATE, 1);  // paused: prerolls asynchronously
  send(READER_CMD_FLOW_CONTROL, 0);
  dispatch_once();
  EXPECT_EQ(requested_state, GST_STATE_PAUSED);
  EXPECT_EQ(command_source, 0u) << "stalled";
  EXPECT_FALSE(flow_stopped()) << "the second record waits in the pipe";
  EXPECT_TRUE(dispatch_until([this] { return flow_stopped(); }))
      << "reading resumes once the pipeline reports PAUSED";
  GstState state;
  gst_element_get_state(pipeline, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_PAUSED);
  run_.output.set_flow_stopped(false);
}

TEST_F(CommandTest, RepeatedOrUnknownStateDoesNotReachThePipeline) {
  send(READER_CMD_SET_STATE, 4);  // ready: completes at once
  dispatch_once();
  EXPECT_EQ(requested_state, GST_STATE_READY);
  EXPECT_NE(command_source, 0u) << "a synchronous change does not stall";
  gst_element_set_state(pipeline, GST_STATE_NULL);
  send(READER_CMD_SET_STATE, 4);  // same as requested: not asked again
  send(READER_CMD_SET_STATE, 2);  // no such state
  send(7, 3);                     // no such command
  dispatch_once();
  dispatch_once();
  dispatch_once();
  GstState state;
  gst_element_get_state(pipeline, &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(requested_state, GST_STATE_READY);
  EXPECT_TRUE(g_main_loop_is_running(loop_));
}

TEST_F(CommandTest, HangUpEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        hang_up();
        g_main_loop_run(loop_);
        _exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(CommandTest, HangUpWhileStalledStillEnds) {
  EXPECT_EXIT(
      {
        stall_command_reading(run_);
        hang_up();
        g_main_loop_run(loop_);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
