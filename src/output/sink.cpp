#include "output/sink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "capture/plan.h"
#include "link/commands.h"
#include "link/sender.h"
#include "shell/diag.h"
#include "shell/elements.h"
#include "shell/settings.h"

GstAppSinkCallbacks sink_callbacks = {cb_eos, cb_new_preroll_buffer, cb_new_buffer, nullptr, {}};

buffer_list_element* list_head = nullptr;
buffer_list_element* list_tail = nullptr;

namespace {

FILE* output_stream = nullptr;
bool caps_handled = false;

// Held by whoever pulls and forwards, so buffers leave in the order the sink queued
// them whether the streaming thread or the main thread (on resume) forwards them.
std::mutex forward_lock;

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
  g_autofree gchar* name = g_strdup_printf("%s.caps", settings.output_file);
  g_autofree gchar* text = gst_caps_to_string(caps);
  FILE* file = std::fopen(name, "w");
  if (file == nullptr) {
    console_err(gate::always, "camtap: cannot create caps file '%s': %s\n", name,
                g_strerror(errno));
    return;
  }
  std::fprintf(file, "caps = '%s'\n", text);
  std::fclose(file);
}

void offer_caps_to_decoder(GstCaps* caps) {
  GstElement* decoder = plan.useH264 ? elements.dbin : elements.dec;
  if (decoder == nullptr) return;
  console(gate::debug, "looking for sink pad to set capabilities\n");
  GstIterator* pads = gst_element_iterate_sink_pads(decoder);
  GstPad* pad = find_pad(pads);
  gst_iterator_free(pads);
  if (pad == nullptr) return;
  // 1.x buffers carry no caps; the replay gets them from the pushed samples, so the
  // decoder is only asked whether it accepts them.
  if (gst_pad_query_accept_caps(pad, caps)) {
    console(gate::debug, "caps set\n");
    caps_handled = true;
  } else {
    console(gate::debug, "caps not set\n");
  }
  gst_object_unref(pad);
}

void handle_caps(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) {
    console(gate::always, "no caps\n");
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

// One pulled sample to the parent, the output file and the retained list. Takes the
// sample's reference.
GstFlowReturn forward(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const gsize size = buffer != nullptr ? gst_buffer_get_size(buffer) : 0;
  if (size == 0) {
    gst_sample_unref(sample);
    console(gate::always, "empty buffer\n");
    return GST_FLOW_ERROR;
  }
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
      // Written straight from the buffer's memory: no copy of the payload.
      send_data(bytes.info.data, bytes.info.size, timestamp, duration);
      if (output_stream != nullptr) std::fwrite(bytes.info.data, 1, bytes.info.size, output_stream);
    }
  }

  const bool retained = settings.num_buffers > 0;
  if (retained) retain(sample);
  if (!GST_CLOCK_TIME_IS_VALID(duration))
    console(gate::debug, "duration not set\n");
  else
    console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(duration)));
  console(gate::debug, "buffer size = %u\n", static_cast<unsigned>(size));
  if (!retained) {
    gst_sample_unref(sample);
    console(gate::debug, "unref buffer %p\n", static_cast<void*>(buffer));
  }
  return GST_FLOW_OK;
}

// Forwards what the sink has queued, oldest first, until it is empty or (unless
// `regardless_of_flow`) the parent stops the flow. The caller holds forward_lock.
GstFlowReturn forward_queued(GstAppSink* sink, bool regardless_of_flow) {
  while (regardless_of_flow || !flow_to_client_stopped) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 0);
    if (sample == nullptr) break;
    const GstFlowReturn result = forward(sample);
    if (result != GST_FLOW_OK) return result;
  }
  return GST_FLOW_OK;
}

}  // namespace

GstFlowReturn cb_new_buffer(GstAppSink* sink, gpointer) {
  console(gate::debug, "new_buffer\n");
  std::lock_guard hold(forward_lock);
  if (flow_to_client_stopped) {
    console(gate::debug, "buffer waiting for client\n");
    return GST_FLOW_OK;
  }
  // Normally one sample is queued; after a resume raced with this call, none is.
  return forward_queued(sink, false);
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

void cb_eos(GstAppSink* sink, gpointer) {
  console(gate::debug, "End of Stream\n");
  // The stream is over: what flow control still holds back goes out now rather than
  // being flushed away when the capture stops.
  std::lock_guard hold(forward_lock);
  forward_queued(sink, true);
}

void install_sink_callbacks(GstElement* mysink) {
  // A 1.x appsink holds end of stream until its queue is empty; a backlog held back by
  // flow control must not stall it (cb_eos sends the backlog instead).
  gst_app_sink_set_wait_on_eos(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_callbacks(GST_APP_SINK(mysink), &sink_callbacks, nullptr, nullptr);
}

void resume_flow() {
  if (elements.mysink == nullptr) return;
  std::lock_guard hold(forward_lock);
  forward_queued(GST_APP_SINK(elements.mysink), false);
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
