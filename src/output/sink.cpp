// SPDX-License-Identifier: MIT
#include "output/sink.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/diag.h"
#include "base/threads.h"
#include "base/wire.h"
#include "link/sender.h"
#include "output/mapped_read.h"
#include "output/output_file.h"

namespace {

std::uint64_t to_ms(GstClockTime t) { return t / GST_MSECOND; }

// The time the parent gets: the capture's running time. A stamp means little without
// its segment (x264enc starts its stamps 1000 hours in and its segment maps them back);
// a stamp without a time segment (the camera's own road) is a running time already.
GstClockTime running_time_of(GstSample* sample, GstClockTime timestamp) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (segment == nullptr || segment->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(timestamp))
    return timestamp;
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, timestamp);
}

}  // namespace

forwarder::forwarder() = default;

forwarder::~forwarder() {
  {
    std::lock_guard hold(lock_);
    quitting_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  for (GstSample* sample : leftovers_) gst_sample_unref(sample);
  for (GstSample* sample : held_headers_) gst_sample_unref(sample);
  if (source_ != nullptr) gst_object_unref(source_);
  if (plan_.decoder != nullptr) gst_object_unref(plan_.decoder);
}

void forwarder::open_output(const char* name) { output_ = std::make_unique<output_copy>(name); }

void forwarder::plan(const forwarding_plan& plan) {
  if (plan_.decoder != nullptr) gst_object_unref(plan_.decoder);
  plan_ = plan;
  if (plan_.decoder != nullptr) gst_object_ref(plan_.decoder);
}

// A buffer a decoder can start from: not a delta unit. Theora's three header packets
// are no picture; an H.264 IDR access unit carries its parameter sets, and h264parse
// flags it a header too.
bool forwarder::starts_keyframe(GstBuffer* buffer) const {
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return false;
  return plan_.h264 || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
}

// What goes to the output file with each buffer the parent gets.
data_copy forwarder::file_copy() const {
  output_copy* copy = output_.get();
  return [copy](const std::uint8_t* data, std::size_t length) {
    if (copy != nullptr) copy->write(data, length);
  };
}

// With --frame-info, what the parent is told of the buffer's frame: the capture's facts
// where the road's source gave them (a codec header has none: it is no frame), else
// camtap's own count and clock at the buffer's arrival. Only the sender of the buffer
// asks, just before it goes out, and keeps what it told once it went out (told()).
std::optional<forwarder::frame_telling> forwarder::frame_info_for(GstBuffer* buffer) const {
  if (!plan_.frame_info) return std::nullopt;
  frame_telling telling;
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) && !plan_.h264) {
    telling.info.header = true;
    return telling;
  }
  std::optional<frame_facts> facts = frame_facts_of(buffer);
  if (!facts) {
    facts = frame_facts{};
    facts->sequence = unfacted_;
    facts->capture_us = static_cast<std::uint64_t>(g_get_monotonic_time());
    facts->wallclock_us = g_get_real_time();
    telling.counted_here = true;
  }
  telling.info = frame_info_of(*facts, last_facts_, starts_keyframe(buffer));
  telling.facts = facts;
  return telling;
}

void forwarder::told(const std::optional<frame_telling>& telling) {
  if (!telling || !telling->facts) return;
  last_facts_ = telling->facts;
  if (telling->counted_here) ++unfacted_;
}

// One sample to the output file and the parent; takes the sample's reference. At once
// (on the sink's streaming thread): only when that cannot wait; false, with the sample
// untouched and still the caller's, when it would.
bool forwarder::forward(GstSample* sample, bool at_once) {
  if (!tell_waiting_controls(at_once)) return false;
  if (!tell_stream(sample, at_once)) return false;
  if (hold_repeated_header(sample)) return true;
  if (at_once && !held_headers_.empty()) return false;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const gsize size = gst_buffer_get_size(buffer);
  const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
  const GstClockTime duration = GST_BUFFER_DURATION(buffer);
  if (!at_once) describe(sample);
  {
    mapped_read bytes(buffer);
    if (bytes.ok) {
      LOG_DEBUG("Writing READER_INPUT_DATA: %u bytes", static_cast<unsigned>(size));
      const data_times times = not_before(data_times_of(running_time_of(sample, timestamp), duration), last_start_ms_);
      const bool mark = keyframe_marks_ && starts_keyframe(buffer);
      const data_copy copy_out = file_copy();
      const auto telling = frame_info_for(buffer);
      const camtap::frame_info* info = telling ? &telling->info : nullptr;
      // Written straight from the buffer's memory: no copy of the payload.
      if (!at_once) {
        send_held_headers(times.start_ms);
        send_data(bytes.info.data, bytes.info.size, times.start_ms, times.end_ms, mark, copy_out, info);
      } else if (!send_data_at_once(bytes.info.data, bytes.info.size, times.start_ms, times.end_ms, mark, copy_out,
                                    info)) {
        return false;
      }
      told(telling);
      if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) picture_sent_ = true;
      last_start_ms_ = times.start_ms;
    }
  }
  if (at_once) describe(sample);

  if (!GST_CLOCK_TIME_IS_VALID(duration))
    console(gate::debug, "duration not set\n");
  else
    console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(duration)));
  console(gate::debug, "buffer size = %u\n", static_cast<unsigned>(size));
  gst_sample_unref(sample);
  if (plan_.num_buffers <= 0) console(gate::debug, "unref buffer %p\n", static_cast<void*>(buffer));
  return true;
}

// The sample's lines under --debug, and the stream's caps on its first stamped buffer.
void forwarder::describe(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) {
    console(gate::debug, "timestamp not set\n");
  } else {
    console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(timestamp)));
    if (!caps_handled_) handle_caps(sample);
  }
}

// --- The forwarder thread ---------------------------------------------------------------

bool forwarder::work_waiting() const {
  return !flow_stopped_ && (!leftovers_.empty() || (source_ != nullptr && announced_ > 0));
}

void forwarder::limit_queue() {
  if (source_ != nullptr)
    gst_app_sink_set_max_buffers(source_, flow_stopped_ ? held_buffers_limit : running_buffers_limit);
}

// A sample taken out of the sink joins the retained list at once, so the list is whole
// when the capture stops, whenever the flow lets the sample out.
bool forwarder::accept(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    gst_sample_unref(sample);
    console(gate::always, "empty buffer\n");
    return false;
  }
  if (plan_.num_buffers > 0) {
    retained_.emplace_back(gst_sample_ref(sample));
    console(gate::debug, "retained %zu, buffer=%p\n", retained_.size(), static_cast<void*>(buffer));
  }
  return true;
}

GstSample* forwarder::take_next() {
  if (!leftovers_.empty()) {
    GstSample* sample = leftovers_.front();
    leftovers_.pop_front();
    return sample;
  }
  --announced_;
  GstSample* sample = gst_app_sink_try_pull_sample(source_, 0);
  return sample != nullptr && accept(sample) ? sample : nullptr;
}

void forwarder::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    // forwarding_: the sink's thread may be sending a sample at once.
    changed_.wait(hold, [this] { return quitting_ || (!forwarding_ && work_waiting()); });
    if (quitting_) return;
    GstSample* sample = take_next();
    if (sample == nullptr) continue;
    forwarding_ = true;
    hold.unlock();
    forward(sample, false);
    hold.lock();
    forwarding_ = false;
    changed_.notify_all();
  }
}

// Under the lock: no sample is being sent, none waits, and the capture runs.
bool forwarder::nothing_ahead() const {
  return !forwarding_ && leftovers_.empty() && !output_ && source_ != nullptr;
}

// Under the lock: the pipeline would hand the frame on as it is. The sink's state is
// asked, since a paused pipeline holds its next frame back (the sink prerolls it).
bool forwarder::frame_may_skip_pipeline() const {
  if (!nothing_ahead() || announced_ != 0 || flow_stopped_ || finishing_ || plan_.num_buffers > 0 ||
      plan_.stream_info || plan_.frame_info || controls_waiting_ || !last_caps_ || !held_headers_.empty() ||
      console_on(gate::debug))
    return false;
  GST_OBJECT_LOCK(source_);
  const bool playing = GST_STATE(source_) == GST_STATE_PLAYING && GST_STATE_PENDING(source_) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(source_);
  return playing;
}

bool forwarder::send_frame_at_once(const std::uint8_t* bytes, std::size_t size, GstClockTime pts, bool keyframe) {
  std::unique_lock hold(lock_);
  // An empty frame takes the pipeline, where the sink reports it.
  if (size == 0 || !frame_may_skip_pipeline()) return false;
  forwarding_ = true;
  hold.unlock();
  LOG_DEBUG("Writing READER_INPUT_DATA: %u bytes", static_cast<unsigned>(size));
  const data_times times = not_before(data_times_of(pts, GST_CLOCK_TIME_NONE), last_start_ms_);
  // The camera's own road is H.264: no Theora header waits for this frame's time.
  const bool sent = send_data_at_once(bytes, size, times.start_ms, times.end_ms, keyframe_marks_ && keyframe, {});
  if (sent) last_start_ms_ = times.start_ms;
  hold.lock();
  forwarding_ = false;
  if (finishing_) changed_.notify_all();
  return sent;
}

GstFlowReturn forwarder::cb_new_buffer(GstAppSink*, gpointer data) {
  auto* self = static_cast<forwarder*>(data);
  console(gate::debug, "new_buffer\n");
  std::unique_lock hold(self->lock_);
  ++self->announced_;
  if (self->flow_stopped_) {
    console(gate::debug, "buffer waiting for client\n");
    return GST_FLOW_OK;
  }
  // Nothing ahead of it, nobody sending, no file to write: the sample may go out from
  // this thread, without the forwarder's wake-up, when descriptor 4 takes it at once.
  if (self->nothing_ahead() && self->announced_ == 1) {
    --self->announced_;
    GstSample* sample = gst_app_sink_try_pull_sample(self->source_, 0);
    if (sample == nullptr || !self->accept(sample)) return GST_FLOW_OK;
    self->forwarding_ = true;
    hold.unlock();
    const bool sent = self->forward(sample, true);
    hold.lock();
    self->forwarding_ = false;
    // It would have waited: the forwarder takes it, before anything that came since.
    if (!sent) self->leftovers_.push_front(sample);
    // Sent: the forwarder has nothing to do, and a wake-up per frame for nothing is
    // what sending here saves. Only a finish waiting for this send hears of it.
    if (sent && !self->finishing_) return GST_FLOW_OK;
  }
  self->changed_.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn forwarder::cb_new_preroll_buffer(GstAppSink* sink, gpointer) {
  console(gate::debug, "new_preroll_buffer\n");
  sample_holder sample{gst_app_sink_pull_preroll(sink)};
  if (!sample) return GST_FLOW_ERROR;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    console(gate::always, "empty preroll_buffer\n");
    return GST_FLOW_ERROR;
  }
  console(gate::debug, gst_sample_get_caps(sample.get()) != nullptr ? "preroll caps found\n" : "no preroll caps\n");
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_PTS(buffer))));
  console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_DURATION(buffer))));
  return GST_FLOW_OK;
}

void forwarder::cb_eos(GstAppSink*, gpointer) {
  // The end of stream reaches the parent through the bus watch at once; what the flow
  // still holds stays in the sink for the forwarder.
  console(gate::debug, "End of Stream\n");
}

void forwarder::install(GstElement* mysink) {
  static GstAppSinkCallbacks callbacks = {cb_eos, cb_new_preroll_buffer, cb_new_buffer, nullptr, {}};
  // A 1.x appsink holds end of stream until its queue is empty; held samples must not
  // keep the parent from hearing of it.
  gst_app_sink_set_wait_on_eos(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_drop(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_callbacks(GST_APP_SINK(mysink), &callbacks, this, nullptr);
  {
    std::lock_guard hold(lock_);
    if (source_ != nullptr) gst_object_unref(source_);
    source_ = GST_APP_SINK(gst_object_ref(mysink));
    announced_ = 0;
    limit_queue();
  }
  if (thread_.joinable()) return;
  // Without the forwarder no buffer that must wait could reach the parent.
  if (const int refused = start_thread(thread_, &forwarder::run, this); refused != 0)
    fatal_exit(fatal_text("forwarder thread", refused));
}

bool forwarder::holding_back() {
  std::lock_guard hold(lock_);
  return flow_stopped_ || forwarding_ || !leftovers_.empty() || announced_ > 0;
}

void forwarder::set_flow_stopped(bool stopped) {
  std::lock_guard hold(lock_);
  if (flow_stopped_ && !stopped) resumed_at_us_ = g_get_monotonic_time();
  flow_stopped_ = stopped;
  limit_queue();
  changed_.notify_all();
}

void forwarder::end_capture() {
  std::lock_guard hold(lock_);
  if (source_ != nullptr) {
    while (GstSample* sample = gst_app_sink_try_pull_sample(source_, 0))
      if (accept(sample)) leftovers_.push_back(sample);
    gst_object_unref(source_);
    source_ = nullptr;
    announced_ = 0;
  }
  changed_.notify_all();
}

std::vector<sample_holder> forwarder::take_retained() {
  std::lock_guard hold(lock_);
  return std::move(retained_);
}

void forwarder::finish() {
  std::unique_lock hold(lock_);
  finishing_ = true;
  wait_watching_input(hold, changed_, [this] { return !forwarding_ && (flow_stopped_ || leftovers_.empty()); });
  finishing_ = false;
  const std::size_t dropped = leftovers_.size();
  for (GstSample* sample : leftovers_) gst_sample_unref(sample);
  leftovers_.clear();
  quitting_ = true;
  changed_.notify_all();
  hold.unlock();
  if (dropped > 0)
    console_err(gate::always, "camtap: %zu buffers held back by flow control were not sent\n", dropped);
  if (thread_.joinable()) thread_.join();
  // Headers sent again that no keyframe followed: with the last time sent, if the flow runs.
  if (!flow_stopped_ && !held_headers_.empty()) send_held_headers(last_start_ms_);
  hold.lock();
  quitting_ = false;
  if (source_ != nullptr) gst_object_unref(source_);
  source_ = nullptr;
  std::unique_ptr<output_copy> file = std::move(output_);
  hold.unlock();
  file.reset();  // its close may report an error: not under the lock
}

GstPad* find_pad(GstIterator* iterator) {
  console(gate::debug, "looking for pad\n");
  GValue item = G_VALUE_INIT;
  for (;;) {
    switch (gst_iterator_next(iterator, &item)) {
      case GST_ITERATOR_OK: {
        auto* pad = GST_PAD(g_value_dup_object(&item));
        g_value_unset(&item);
        return pad;
      }
      case GST_ITERATOR_DONE:
        return nullptr;
      case GST_ITERATOR_RESYNC:
        console(gate::debug, "rollback changes to items\n");
        gst_iterator_resync(iterator);
        break;
      case GST_ITERATOR_ERROR:
        console(gate::debug, "wrong parameters were given\n");
        return nullptr;
      default:
        console(gate::always, "unexpected return from gst_iterator_next()\n");
        break;
    }
  }
}
