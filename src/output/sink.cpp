#include "output/sink.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/plan.h"
#include "link/sender.h"
#include "link/wire.h"
#include "shell/diag.h"
#include "shell/elements.h"
#include "shell/settings.h"

GstAppSinkCallbacks sink_callbacks = {cb_eos, cb_new_preroll_buffer, cb_new_buffer, nullptr, {}};

buffer_list_element* list_head = nullptr;
buffer_list_element* list_tail = nullptr;

std::atomic<int> flow_to_client_stopped{0};

namespace {

// --- The output file ------------------------------------------------------------------

FILE* output_stream = nullptr;
std::atomic<bool> output_failed{false};  // after a write error nothing more is written to it
bool caps_handled = false;

void report_output_error(int error_number) {
  if (output_failed.exchange(true)) return;
  console_err(gate::always, "camtap: cannot write output file '%s': %s; nothing more is written to it\n",
              settings.output_file, g_strerror(error_number));
}

void copy_to_output(const guint8* bytes, gsize size) {
  if (output_stream == nullptr || output_failed) return;
  if (std::fwrite(bytes, 1, size, output_stream) != size) report_output_error(errno);
}

void flush_output() {
  if (output_stream == nullptr || output_failed) return;
  if (std::fflush(output_stream) != 0) report_output_error(errno);
}

std::uint64_t to_ms(GstClockTime t) { return t / GST_MSECOND; }

struct mapped_read {
  GstBuffer* buffer;
  GstMapInfo info{};
  bool ok;
  explicit mapped_read(GstBuffer* b) : buffer(b), ok(gst_buffer_map(b, &info, GST_MAP_READ)) {}
  ~mapped_read() {
    if (ok) gst_buffer_unmap(buffer, &info);
  }
};

void write_caps_file(GstCaps* caps) {
  // Nothing beside a stream file that could not be made (an empty name, a directory).
  if (output_stream == nullptr) return;
  g_autofree gchar* name = g_strdup_printf("%s.caps", settings.output_file);
  g_autofree gchar* text = gst_caps_to_string(caps);
  FILE* file = std::fopen(name, "w");
  if (file == nullptr) {
    console_err(gate::always, "camtap: cannot create caps file '%s': %s\n", name,
                g_strerror(errno));
    return;
  }
  std::fprintf(file, "caps = '%s'\n", text);
  if (std::fclose(file) != 0)
    console_err(gate::always, "camtap: cannot write caps file '%s': %s\n", name, g_strerror(errno));
}

void offer_caps_to_decoder(GstCaps* caps) {
  // The replay's decoder is made when the replay starts, not to load its plug-in on
  // every capture, so its factory answers: its sink template is what an unlinked sink
  // pad of it accepts.
  GstElementFactory* decoder =
      element_factory(plan.useH264 ? &element_handles::dbin : &element_handles::dec);
  if (decoder == nullptr) return;
  console(gate::debug, "looking for sink pad to set capabilities\n");
  console(gate::debug, "looking for pad\n");  // the factory's sink template stands for it
  // 1.x buffers carry no caps; the replay gets them from the pushed samples, so the
  // decoder is only asked whether it accepts them.
  if (gst_element_factory_can_sink_all_caps(decoder, caps)) {
    console(gate::debug, "caps set\n");
    caps_handled = true;
  } else {
    console(gate::debug, "caps not set\n");
  }
}

void handle_caps(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) {
    // Said once: on the camera's own road no buffer has caps, and a line a frame on a
    // console the parent may not read would in the end hold up the forwarder.
    static bool said = false;
    if (!said) console(gate::always, "no caps\n");
    said = true;
  } else if (settings.output_file != nullptr) {
    write_caps_file(caps);
    caps_handled = true;  // written, or reported once
  } else {
    offer_caps_to_decoder(caps);
  }
}

void retain(GstSample* sample) {
  auto* node = g_try_new0(buffer_list_element, 1);
  if (node == nullptr) fatal_alloc(list_head == nullptr ? "can't allocate head\n" : "can't allocate tail\n");
  node->sample = sample;
  if (list_head == nullptr) {
    list_head = list_tail = node;
    return;
  }
  list_tail->next = node;
  list_tail = node;
  console(gate::debug, "pble=%p, next=%p, buffer=%p\n", static_cast<void*>(node),
          static_cast<void*>(node->next), static_cast<void*>(gst_sample_get_buffer(sample)));
}

// The time the parent gets: the capture's running time. A stamp means little without
// its segment (x264enc starts its stamps 1000 hours in and its segment maps them back);
// a stamp without a time segment (the camera's own road) is a running time already.
GstClockTime running_time_of(GstSample* sample, GstClockTime timestamp) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (segment == nullptr || segment->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(timestamp))
    return timestamp;
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, timestamp);
}

std::atomic<bool> keyframe_marks{false};

// A buffer a decoder can start from: not a delta unit. Theora's three header packets
// are no picture; an H.264 IDR access unit carries its parameter sets, and h264parse
// flags it a header too.
bool starts_keyframe(GstBuffer* buffer) {
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return false;
  return plan.useH264 || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
}

// One sample to the output file and the parent. Takes the sample's reference. The file
// is written first, so it holds every byte the parent got whenever the process ends.
void forward(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const gsize size = gst_buffer_get_size(buffer);
  const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
  const GstClockTime duration = GST_BUFFER_DURATION(buffer);
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) {
    console(gate::debug, "timestamp not set\n");
  } else {
    console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(timestamp)));
    if (!caps_handled) handle_caps(sample);
  }

  {
    mapped_read bytes(buffer);
    if (bytes.ok) {
      LOG_DEBUG("Writing READER_INPUT_DATA: %u bytes", static_cast<unsigned>(size));
      copy_to_output(bytes.info.data, bytes.info.size);
      const data_times times = data_times_of(running_time_of(sample, timestamp), duration);
      const bool mark = keyframe_marks && starts_keyframe(buffer);
      // Written straight from the buffer's memory: no copy of the payload.
      send_data(bytes.info.data, bytes.info.size, times.start_ms, times.end_ms, mark);
    }
  }

  if (!GST_CLOCK_TIME_IS_VALID(duration))
    console(gate::debug, "duration not set\n");
  else
    console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(duration)));
  console(gate::debug, "buffer size = %u\n", static_cast<unsigned>(size));
  gst_sample_unref(sample);
  if (settings.num_buffers <= 0) console(gate::debug, "unref buffer %p\n", static_cast<void*>(buffer));
}

// --- The forwarder ----------------------------------------------------------------------
//
// Everything below is guarded by link_lock. The sink's streaming thread only counts
// what it queued; the main thread changes the flow and ends the capture; the forwarder
// thread takes samples out one at a time and sends each without the lock held.

// Never destroyed: a forwarder still waiting when the process exits (a run that ends
// without finish_forwarding) must not find its condition variable gone.
std::mutex& link_lock = *new std::mutex;
std::condition_variable& link_changed = *new std::condition_variable;
GstAppSink* source = nullptr;        // the capture's sink, while the capture runs
std::size_t announced = 0;           // samples the sink queued that nobody took yet
std::deque<GstSample*> leftovers;    // taken out of the sink when the capture stopped
bool forwarding = false;             // a sample is on its way out
bool quitting = false;
std::thread& forwarder = *new std::thread;

bool work_waiting() {
  return !flow_to_client_stopped && (!leftovers.empty() || (source != nullptr && announced > 0));
}

void limit_queue() {
  if (source != nullptr)
    gst_app_sink_set_max_buffers(source, flow_to_client_stopped ? held_buffers_limit : running_buffers_limit);
}

// A sample taken out of the sink joins the retained list at once, so the list is whole
// when the capture stops, whenever the flow lets the sample out.
bool accept(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    gst_sample_unref(sample);
    console(gate::always, "empty buffer\n");
    return false;
  }
  if (settings.num_buffers > 0) retain(gst_sample_ref(sample));
  return true;
}

GstSample* take_next() {
  if (!leftovers.empty()) {
    GstSample* sample = leftovers.front();
    leftovers.pop_front();
    return sample;
  }
  --announced;
  GstSample* sample = gst_app_sink_try_pull_sample(source, 0);
  return sample != nullptr && accept(sample) ? sample : nullptr;
}

void run_forwarder() {
  std::unique_lock hold(link_lock);
  for (;;) {
    link_changed.wait(hold, [] { return quitting || work_waiting(); });
    if (quitting) return;
    GstSample* sample = take_next();
    if (sample == nullptr) continue;
    forwarding = true;
    hold.unlock();
    forward(sample);
    hold.lock();
    forwarding = false;
    if (source == nullptr && leftovers.empty()) flush_output();
    link_changed.notify_all();
  }
}

}  // namespace

GstFlowReturn cb_new_buffer(GstAppSink*, gpointer) {
  console(gate::debug, "new_buffer\n");
  std::lock_guard hold(link_lock);
  ++announced;
  if (flow_to_client_stopped) {
    console(gate::debug, "buffer waiting for client\n");
    return GST_FLOW_OK;
  }
  link_changed.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn cb_new_preroll_buffer(GstAppSink* sink, gpointer) {
  console(gate::debug, "new_preroll_buffer\n");
  GstSample* sample = gst_app_sink_pull_preroll(sink);
  if (sample == nullptr) return GST_FLOW_ERROR;
  std::unique_ptr<GstSample, decltype(&gst_sample_unref)> hold(sample, gst_sample_unref);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    console(gate::always, "empty preroll_buffer\n");
    return GST_FLOW_ERROR;
  }
  console(gate::debug, gst_sample_get_caps(sample) != nullptr ? "preroll caps found\n" : "no preroll caps\n");
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_PTS(buffer))));
  console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_DURATION(buffer))));
  return GST_FLOW_OK;
}

void cb_eos(GstAppSink*, gpointer) {
  // The end of stream reaches the parent through the bus watch at once; what the flow
  // still holds stays in the sink for the forwarder.
  console(gate::debug, "End of Stream\n");
}

void install_sink_callbacks(GstElement* mysink) {
  // A 1.x appsink holds end of stream until its queue is empty; held samples must not
  // keep the parent from hearing of it.
  gst_app_sink_set_wait_on_eos(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_drop(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_callbacks(GST_APP_SINK(mysink), &sink_callbacks, nullptr, nullptr);
  std::lock_guard hold(link_lock);
  if (source != nullptr) gst_object_unref(source);
  source = GST_APP_SINK(gst_object_ref(mysink));
  announced = 0;
  limit_queue();
  if (!forwarder.joinable()) forwarder = std::thread(run_forwarder);
}

void set_keyframe_marks(bool on) { keyframe_marks = on; }

void set_flow_stopped(bool stopped) {
  std::lock_guard hold(link_lock);
  flow_to_client_stopped = stopped ? 1 : 0;
  limit_queue();
  link_changed.notify_all();
}

void end_capture_forwarding() {
  {
    std::lock_guard hold(link_lock);
    if (source != nullptr) {
      while (GstSample* sample = gst_app_sink_try_pull_sample(source, 0))
        if (accept(sample)) leftovers.push_back(sample);
      gst_object_unref(source);
      source = nullptr;
      announced = 0;
    }
    link_changed.notify_all();
  }
  flush_output();
}

void finish_forwarding() {
  std::unique_lock hold(link_lock);
  wait_watching_input(hold, link_changed,
                      [] { return !forwarding && (flow_to_client_stopped || leftovers.empty()); });
  if (!leftovers.empty()) {
    console_err(gate::always, "camtap: %zu buffers held back by flow control were not sent\n",
                leftovers.size());
    for (GstSample* sample : leftovers) gst_sample_unref(sample);
    leftovers.clear();
  }
  quitting = true;
  link_changed.notify_all();
  hold.unlock();
  if (forwarder.joinable()) forwarder.join();
  hold.lock();
  quitting = false;
  if (source != nullptr) gst_object_unref(source);
  source = nullptr;
  flush_output();
}

void open_output_file(const char* name) {
  output_stream = std::fopen(name, "w");
  if (output_stream == nullptr)
    console_err(gate::always, "camtap: cannot create output file '%s': %s\n", name, g_strerror(errno));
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
