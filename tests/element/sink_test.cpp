// SPDX-License-Identifier: MIT
// The application-sink callbacks on a real pipeline: videotestsrc ! theoraenc ! appsink,
// with descriptor 4 a pipe read by the test.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/diag.h"
#include "link/sender.h"
#include "output/sink.h"
#include "support.h"

namespace {

// Plays test video through a Theora encoder into the appsink the forwarder serves, and compares
// what comes out of the data pipe with what went into the sink. A test first opens an output file
// or sets a buffer limit if it needs one, then calls build, which hands plan_ to the forwarder and
// installs it on the sink. From then on a pad probe counts entering buffers in entered_, under
// lock_, on the streaming thread. wait_entered sleeps on that count, while wait_messages polls the
// pipe.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The replay decoder's factory answers the caps offer.
    plan_.decoder = gst_element_factory_find("theoradec");
    ASSERT_NE(plan_.decoder, nullptr);
  }
  void TearDown() override {
    out_.end_capture();
    // A failed assertion can leave a test with the flow stopped. It is opened before finish, since
    // held samples go out only on a resume.
    out_.set_flow_stopped(false);
    out_.finish();
    if (pipe_ != nullptr) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(pipe_);
    }
    gst_object_unref(plan_.decoder);
  }
  void set_flow_stopped(bool stopped) { out_.set_flow_stopped(stopped); }

  // Builds the pipeline; buffers entering the sink are counted.
  void build(int frames, bool live) {
    // With sync=false the sink does not wait for timestamps, so a non-live source runs as fast as
    // it is encoded; is-live=true paces it at 30 frames a second.
    g_autofree gchar* text = g_strdup_printf(
        "videotestsrc num-buffers=%d is-live=%s ! video/x-raw,width=64,height=48,framerate=30/1 "
        "! theoraenc ! appsink name=mysink sync=false",
        frames, live ? "true" : "false");
    pipe_ = gst_parse_launch(text, nullptr);
    ASSERT_NE(pipe_, nullptr);
    GstElement* mysink = gst_bin_get_by_name(GST_BIN(pipe_), "mysink");
    GstPad* pad = gst_element_get_static_pad(mysink, "sink");
    // The probe sits on the sink's own pad, so it counts a buffer before the sink handles it. A
    // buffer that then blocks in the sink is already in entered_.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_buffer, this, nullptr);
    gst_object_unref(pad);
    gst_object_unref(mysink);  // the pipeline keeps it
    out_.plan(plan_);
    out_.install(mysink);
  }

  // Plays to end of stream (or error); true when end of stream came in time.
  bool play_to_end() {
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipe_);
    // Takes the first end of stream or error and discards other messages on the way. An error, or
    // 30 seconds with neither, makes the result false.
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool eos = m != nullptr && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m != nullptr) gst_message_unref(m);
    gst_object_unref(bus);
    return eos;
  }

  static GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* t = static_cast<SinkTest*>(self);
    std::lock_guard hold(t->lock_);
    ++t->entered_;
    t->changed_.notify_all();
    return GST_PAD_PROBE_OK;
  }

  bool wait_entered(int count) { return wait_entered_for(count, std::chrono::seconds(20)); }
  bool wait_entered_for(int count, std::chrono::milliseconds period) {
    std::unique_lock hold(lock_);
    // The predicate is checked before sleeping and after each wake-up, so a count already reached
    // returns at once and a spurious wake-up does no harm.
    return changed_.wait_for(hold, period, [&] { return entered_ >= count; });
  }

  std::vector<test::wire_message> data_messages(std::size_t* rest) { return test::split_messages(data_.bytes(), rest); }

  // Waits until at least `count` whole data messages have been read off descriptor 4.
  bool wait_messages(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data_messages(nullptr).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Asks for just one byte more than is there now, for at most 100 ms, then splits everything
      // again. A message that has arrived only in part is therefore not counted until it is whole.
      data_.wait_for(data_.bytes().size() + 1, std::chrono::milliseconds(100));
    }
    return true;
  }

  // Declared before out_, so the pipe is there before the forwarder is built and goes away after
  // it.
  test::descriptor_pipe data_{data_fd};
  forwarding_plan plan_;
  forwarder out_;
  GstElement* pipe_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  // Counts the three Theora headers as well as the frames: 20 frames make 23.
  int entered_ = 0;
};

TEST_F(SinkTest, EveryBufferBecomesOneDataMessageAndTheCopyFileMatches) {
  const std::string dir = test::make_temp_dir();
  const std::string file = dir + "/stream.ogv";
  out_.open_output(file.c_str());
  build(20, false);
  ASSERT_TRUE(play_to_end());
  // Read without the lock: end of stream comes after the last buffer, so the count no longer
  // changes.
  ASSERT_TRUE(wait_messages(entered_));
  out_.end_capture();

  std::size_t rest = 0;
  const auto messages = data_messages(&rest);
  EXPECT_EQ(rest, 0u);
  EXPECT_EQ(static_cast<int>(messages.size()), entered_);
  std::string joined;
  std::uint64_t last_start = 0;
  for (const auto& m : messages) {
    EXPECT_EQ(m.header.type, READER_INPUT_DATA);
    // Equal start values are allowed; only a step backwards is an error.
    EXPECT_GE(m.header.param1, last_start);  // capture order
    last_start = m.header.param1;
    joined.append(m.payload.begin(), m.payload.end());
  }
  const std::string copy = test::read_file(file);
  EXPECT_EQ(copy.size(), joined.size());
  EXPECT_TRUE(copy == joined) << "the copy file differs from the payloads";
  const std::string caps = test::read_file(file + ".caps");
  // An rfind limited to position 0 is a test for the prefix. The two checks after it hold the file
  // to a single line that ends in a newline.
  EXPECT_EQ(caps.rfind("caps = 'video/x-theora", 0), 0u) << caps;
  EXPECT_EQ(caps.back(), '\n');
  EXPECT_EQ(std::count(caps.begin(), caps.end(), '\n'), 1);
}

TEST_F(SinkTest, BufferLimitRetainsEverySampleInOrder) {
  // The limit is set before build passes the plan on. Five frames and three headers enter the
  // sink, and all eight samples are expected back, not five.
  plan_.num_buffers = 5;
  build(5, false);
  ASSERT_TRUE(play_to_end());
  ASSERT_TRUE(wait_messages(entered_));
  out_.end_capture();
  const auto samples = out_.take_retained();
  std::size_t retained = 0;
  const auto messages = data_messages(nullptr);
  for (; retained < samples.size(); ++retained) {
    ASSERT_LT(retained, messages.size());
    GstBuffer* buffer = gst_sample_get_buffer(samples[retained].get());
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    EXPECT_TRUE(std::vector<std::uint8_t>(map.data, map.data + map.size) == messages[retained].payload)
        << "retained sample " << retained << " differs from what was sent";
    gst_buffer_unmap(buffer, &map);
  }
  // Both counts are compared because the loop runs only over the samples and would not notice
  // messages beyond the last one.
  EXPECT_EQ(retained, messages.size());
  EXPECT_EQ(static_cast<int>(retained), entered_);
}

TEST_F(SinkTest, HeldBackBuffersArriveInOrderOnResume) {
  // Live, so the frames are spread over about a second and the source is still producing when the
  // flow resumes.
  build(30, true);
  set_flow_stopped(true);
  gst_element_set_state(pipe_, GST_STATE_PLAYING);
  // Eight are the three headers and five frames.
  ASSERT_TRUE(wait_entered(8));
  EXPECT_TRUE(data_.bytes().empty()) << "nothing goes out while the flow is stopped";
  set_flow_stopped(false);
  std::size_t held = 0;
  {
    std::lock_guard hold(lock_);
    // Copied under the lock because the pipeline is still playing and the probe may be counting.
    held = static_cast<std::size_t>(entered_);
  }
  // The probe runs ahead of the sink, so the newest buffer counted may not be queued yet: with 8
  // counted, 7 must arrive.
  EXPECT_TRUE(wait_messages(held - 1)) << "one may still be on its way in, the rest must come now";
  ASSERT_TRUE(play_to_end());
  EXPECT_TRUE(wait_messages(entered_)) << "nothing left behind in the sink";
  const auto messages = data_messages(nullptr);
  EXPECT_EQ(static_cast<int>(messages.size()), entered_);
  for (std::size_t i = 1; i < messages.size(); ++i)
    EXPECT_GE(messages[i].header.param1, messages[i - 1].header.param1) << i;
}

// End of stream is not held up by a stopped flow, nor does it send what the flow holds:
// that waits, past the end of the capture, for the resume.
TEST_F(SinkTest, EndOfStreamComesAtOnceAndTheBacklogWaitsForTheResume) {
  // Twelve frames and three headers make 15 buffers. They have to fit within held_buffers_limit,
  // or the sink would hold the pipeline up before end of stream.
  build(12, false);
  set_flow_stopped(true);
  ASSERT_TRUE(play_to_end()) << "end of stream must not wait for the held-back buffers";
  out_.end_capture();
  // The pipeline is shut down before the resume, so the backlog has to go out without it.
  gst_element_set_state(pipe_, GST_STATE_NULL);
  EXPECT_FALSE(data_.wait_for(1, std::chrono::milliseconds(500))) << "sent into a stopped flow";
  set_flow_stopped(false);
  ASSERT_TRUE(wait_messages(entered_));
  const auto messages = data_messages(nullptr);
  EXPECT_EQ(static_cast<int>(messages.size()), entered_);
  for (std::size_t i = 1; i < messages.size(); ++i)
    EXPECT_GE(messages[i].header.param1, messages[i - 1].header.param1) << i;
}

// While the flow is stopped the sink holds a bounded number of samples and then holds
// the pipeline up; the resume lets everything through, in order.
TEST_F(SinkTest, StoppedFlowHoldsABoundedQueueThenHoldsThePipelineUp) {
  // The 203 buffers must be well above held_buffers_limit, otherwise the stream would end before
  // the sink holds it up.
  build(200, false);
  set_flow_stopped(true);
  gst_element_set_state(pipe_, GST_STATE_PLAYING);
  ASSERT_TRUE(wait_entered(static_cast<int>(held_buffers_limit) + 1));
  // One more enters the sink and waits there for room; none gets past it.
  EXPECT_FALSE(wait_entered_for(static_cast<int>(held_buffers_limit) + 2, std::chrono::seconds(1)));
  EXPECT_TRUE(data_.bytes().empty());
  set_flow_stopped(false);
  ASSERT_TRUE(play_to_end());
  ASSERT_TRUE(wait_messages(200 + 3));  // and the three Theora headers
  const auto messages = data_messages(nullptr);
  EXPECT_EQ(messages.size(), 200u + 3u);
}

TEST_F(SinkTest, CapsAreOfferedToTheReplayDecoderWithoutAnOutputFile) {
  set_console_gates(false, true);
  test::console_capture console;
  build(3, false);
  ASSERT_TRUE(play_to_end());
  ASSERT_TRUE(wait_messages(entered_));
  const std::string out = console.out();
  EXPECT_NE(out.find("looking for sink pad to set capabilities\n"), std::string::npos);
  EXPECT_NE(out.find("caps set\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("caps not set\n"), std::string::npos);
}

TEST_F(SinkTest, UncreatableOutputFileIsReportedAndTheRunGoesOn) {
  // Capturing starts before open_output, as the error may be reported as soon as the file is
  // opened.
  test::console_capture console;
  out_.open_output("/nonexistent-dir/stream.ogv");
  build(3, false);
  ASSERT_TRUE(play_to_end());
  const std::string err = console.err();
  EXPECT_NE(err.find("cannot create output file '/nonexistent-dir/stream.ogv'"), std::string::npos) << err;
  EXPECT_EQ(err.find("caps file"), std::string::npos) << "no caps file beside a stream file that is not there";
  EXPECT_TRUE(wait_messages(entered_));
  EXPECT_EQ(static_cast<int>(data_messages(nullptr).size()), entered_);
}

TEST_F(SinkTest, WriteErrorOnTheOutputFileIsReportedOnceAndTheRunGoesOn) {
  test::console_capture console;
  // This device opens normally and then refuses writes for lack of space, so the failure comes
  // while writing and not on opening.
  out_.open_output("/dev/full");
  build(20, false);
  ASSERT_TRUE(play_to_end());
  ASSERT_TRUE(wait_messages(entered_));
  // Comes before the captured text is read, so an error that shows only when the capture ends is
  // included.
  out_.end_capture();
  const std::string err = console.err();
  const std::string report = "cannot write output file '/dev/full': No space left on device";
  EXPECT_NE(err.find(report), std::string::npos) << err;
  // First and last occurrence at the same place means there is one. The check above is needed too,
  // since two failed searches would also be equal.
  EXPECT_EQ(err.find(report), err.rfind(report)) << "reported once";
  EXPECT_EQ(static_cast<int>(data_messages(nullptr).size()), entered_);
}

}  // namespace
