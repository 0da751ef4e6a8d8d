// SPDX-License-Identifier: MIT
// The application sink's callbacks and the forwarder: every encoded buffer to the
// parent, to the output file, and (with a buffer limit) to the retained list for the
// replay.
//
// Threads. The main thread opens the output file, installs the sink, changes the flow
// and ends the capture. The sink's streaming thread counts what the sink queued and
// wakes the forwarder thread, which takes the samples out of "mysink" one at a time,
// oldest first, while the flow runs, and sends each to the output file and the parent
// (the data sender); it alone waits on a slow parent, and it alone writes the output
// file and the caps file. When nothing is queued ahead, no output file is written and
// descriptor 4 has room for the whole buffer, the streaming thread sends it itself,
// which saves a wake-up per frame; on the camera's own road the feeder goes further and
// offers the frame before it is even a buffer (`send_frame_at_once`). `forwarding_` lets
// one of them send at a time, in order, and the state of the stream notes
// (output/stream_notes.cpp) is that one's. What the forwarder's lock guards is listed
// under it below; it is never held across a write. The plan is fixed before the
// forwarder thread starts. The output file is output/output_file.h, the caps file
// output/caps_file.h.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/frame_facts.h"
#include "base/holders.h"
#include "link/sender.h"

// The sink queues at most a few samples while the flow runs (a slow parent gets fresh
// frames, not a queue of old ones) and at most `held_buffers_limit` while it is
// stopped; then it holds the pipeline up and the camera drops frames before they are
// encoded, so what the parent gets after the resume still decodes.
inline constexpr unsigned running_buffers_limit = 2;
inline constexpr unsigned held_buffers_limit = 64;

// What the forwarder needs to know of the run, fixed before the sink is installed.
struct forwarding_plan {
  bool h264 = false;      // an encoder road's codec (H.264, VP8, VP9, AV1), or Theora
  int num_buffers = -1;   // above 0: every sample is retained for the replay
  // The replay's decoder, asked whether it takes the stream's caps (a reference of
  // the forwarder's own is taken); null when there is none.
  GstElementFactory* decoder = nullptr;
  bool stream_info = false;  // --stream-info: the stream's description before its buffers
  // What the parent asked for; a stream that differs is told (descriptor 3, console).
  int width = 0;
  int height = 0;
  int rate_numerator = 0;
  int rate_denominator = 1;
  const char* size_reason = "";  // why the size may differ, where that is known
  const char* rate_reason = "";
  // What the description names: the codec ("h264"), the encoder, and the bitrate and
  // GOP camtap sets (0: none).
  const char* codec = "";
  std::string encoder;
  std::uint64_t bitrate = 0;
  int gop = 0;
  bool frame_info = false;  // --frame-info: each buffer's frame facts before it
};

class forwarder {
 public:
  forwarder();
  ~forwarder();  // stops the forwarder thread and closes the output file
  forwarder(const forwarder&) = delete;
  forwarder& operator=(const forwarder&) = delete;

  // Opens the output file for writing; never blocks (a FIFO without a reader is opened
  // when the first buffer comes, on the forwarder thread: the FIFO found now, whatever
  // the name holds by then). A file that cannot be created, or a symbolic link in its
  // place, is reported on standard error and the run goes on without it.
  void open_output(const char* name);
  void plan(const forwarding_plan& plan);
  // Prepares "mysink" (bounded queue; end of stream does not wait for held samples),
  // installs the callbacks and makes it the forwarder's source. A forwarder thread
  // that the system refuses ends the run with a fatal report.
  void install(GstElement* mysink);

  // The parent's flow control: a stop takes effect before the next sample; a resume
  // lets out what was held, oldest first.
  void set_flow_stopped(bool stopped);
  bool flow_stopped() const { return flow_stopped_; }
  // Whether the flow was stopped at some moment after `since_us` (monotonic µs): a
  // frame the camera lost then found no buffer because the parent held the capture up.
  // From any thread.
  bool flow_stopped_since(std::uint64_t since_us) const {
    return flow_stopped_ || resumed_at_us_.load() > static_cast<std::int64_t>(since_us);
  }
  // Whether the parent holds the capture up: the flow stopped, or samples waiting or
  // being sent (a slow parent's back-pressure reaches the camera's source from here).
  bool holding_back();
  // Keyframe marks on data messages (the parent's command): while on, the messages of
  // a buffer that starts a keyframe carry 1 in their reserved byte.
  void set_keyframe_marks(bool on) { keyframe_marks_ = on; }

  // The capture has stopped: what is left in the sink is taken out (and retained)
  // before the pipeline changes, and goes out as the flow allows.
  void end_capture();
  // The retained samples, in arrival order, once the capture has ended; the caller
  // takes them.
  std::vector<sample_holder> take_retained();
  // The end of the run: waits while the flow runs and samples are left (a hang-up ends
  // the wait, and the process), drops what a stopped flow still holds, stops the
  // forwarder and closes the output file.
  void finish();

  // On the camera's own road, from the feeder (the sink's streaming thread too): one
  // frame straight from the driver's buffer, sent at once when the pipeline would only
  // pass it to the sink and on to the parent unchanged: playing, nothing waiting ahead
  // or being sent, the flow running, no output file, no retained list, no stream
  // description or frame facts asked for, the caps already told, no debug lines to write, and room
  // in descriptor 4. False, with nothing done, otherwise.
  bool send_frame_at_once(const std::uint8_t* bytes, std::size_t size, GstClockTime pts, bool keyframe);
  // The stream is described again before the next buffer (a camera back after a loss).
  void describe_again() { describe_again_ = true; }
  // From any thread: the camera's controls (--controls) go out before the next buffer,
  // unless that list went out last already.
  void tell_controls(std::string text);

  static GstFlowReturn cb_new_buffer(GstAppSink* sink, gpointer data);
  static GstFlowReturn cb_new_preroll_buffer(GstAppSink* sink, gpointer data);
  static void cb_eos(GstAppSink* sink, gpointer data);

 private:
  class output_copy;

  bool work_waiting() const;
  bool nothing_ahead() const;
  bool frame_may_skip_pipeline() const;
  void limit_queue();
  bool accept(GstSample* sample);
  GstSample* take_next();
  void run();
  bool forward(GstSample* sample, bool at_once);
  void describe(GstSample* sample);
  void handle_caps(GstSample* sample);
  bool starts_keyframe(GstBuffer* buffer) const;
  data_copy file_copy() const;
  bool tell_stream(GstSample* sample, bool at_once);
  bool tell_waiting_controls(bool at_once);
  void tell_fallbacks(GstCaps* caps);
  bool hold_repeated_header(GstSample* sample);
  struct frame_telling {
    camtap::frame_info info;
    std::optional<frame_facts> facts;  // a picture's, as told
    bool counted_here = false;         // by camtap's own count
  };
  std::optional<frame_telling> frame_info_for(GstBuffer* buffer) const;
  void told(const std::optional<frame_telling>& telling);
  void send_held_headers(std::uint64_t start_ms);

  // Fixed before the forwarder thread starts.
  forwarding_plan plan_;
  std::unique_ptr<output_copy> output_;
  bool caps_handled_ = false;  // the forwarder thread's own
  bool no_caps_said_ = false;  // the forwarder thread's own
  // The forwarder thread's own (or the sink's or the feeder's, while it sends at once;
  // never two of them): the caps last seen, the description last sent, the H.264
  // profile and level last read from the stream, the last start time sent, and Theora's
  // headers sent again in mid-stream, held until the keyframe they precede gives them
  // its time.
  caps_holder last_caps_;
  std::string described_;
  std::string profile_, level_;
  bool picture_sent_ = false;
  std::uint64_t last_start_ms_ = 0;
  std::vector<GstSample*> held_headers_;
  // With --frame-info: the facts of the last picture sent, and the pictures sent that
  // carried none (their count is their sequence number).
  std::optional<frame_facts> last_facts_;
  std::uint64_t unfacted_ = 0;

  std::atomic<bool> keyframe_marks_{false};
  std::atomic<bool> describe_again_{false};
  std::atomic<bool> flow_stopped_{false};
  std::atomic<std::int64_t> resumed_at_us_{0};  // when the flow last ran again

  mutable std::mutex lock_;
  std::condition_variable changed_;
  GstAppSink* source_ = nullptr;        // the capture's sink, while the capture runs
  std::size_t announced_ = 0;           // samples the sink queued that nobody took yet
  std::deque<GstSample*> leftovers_;    // taken out of the sink, not yet sent (capture ended, or not at once)
  std::vector<sample_holder> retained_;  // for the replay, in arrival order
  bool forwarding_ = false;             // a sample is on its way out
  bool finishing_ = false;              // finish() waits for the last send
  std::optional<std::string> controls_waiting_;  // the camera's controls, to go before the next buffer
  std::optional<std::string> controls_told_;     // the list last sent
  bool quitting_ = false;
  std::thread thread_;
};

// The first pad the iterator yields, with a reference the caller releases, or null.
GstPad* find_pad(GstIterator* iterator);
