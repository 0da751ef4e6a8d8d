// SPDX-License-Identifier: MIT
#include "replay/replay.h"

#include <gst/app/gstappsrc.h>
#include <unistd.h>

#include <initializer_list>

#include "capture/capture.h"
#include "link/sender.h"
#include "output/sink.h"
#include "base/diag.h"
#include "capture/elements.h"

namespace {

using E = element_handles;

// The H.264 rows: "mysrc" into decodebin, whose decoded pad meets the sink later.
// That pad goes through "conv": the decoders hand out YUV, which an X display without
// the video extension (ximagesink) refuses, so the picture would never show. "conv" is
// already in the pipeline, unlinked, on the encodebin rows; the other rows add it.
void plumb_h264(capture_run& run, bool nothing_retained, int site) {
  element_table& elements = run.elements;
  GstElement* pipeline = run.pipeline;
  for (element_row row : {&E::mysrc, &E::sink, &E::dbin, &E::conv}) elements.make(row);
  gst_bin_add_many(GST_BIN(pipeline), elements.mysrc, elements.sink, nullptr);
  if (elements.dbin != nullptr) gst_bin_add(GST_BIN(pipeline), elements.dbin);
  if (elements.dbin == nullptr || !gst_element_link(elements.mysrc, elements.dbin))
    fatal_call("gst_element_link(appsrc,dbin)", site);
  if (GST_OBJECT_PARENT(elements.conv) == nullptr) gst_bin_add(GST_BIN(pipeline), elements.conv);
  if (!gst_element_link(elements.conv, elements.sink)) fatal_call("gst_element_link(conv,sink)", site);
  if (nothing_retained) {
    // Nothing was retained, so there is nothing to decode; decodebin would end the
    // empty stream with an error ("Stream doesn't contain enough data") instead of an
    // end of stream, and the parent would be told of a failure after a normal run. Nor
    // may it stay in the pipeline: it holds the pipeline short of PAUSED until it has
    // seen data.
    gst_element_unlink(elements.mysrc, elements.dbin);
    gst_bin_remove(GST_BIN(pipeline), elements.dbin);
    gst_element_link(elements.mysrc, elements.conv);
    return;
  }
  g_signal_connect(elements.dbin, "pad-added", G_CALLBACK(on_new_decoded_pad), elements.conv);
}

// The Theora rows: "conv" stayed in the pipeline and goes between decoder and sink.
void plumb_theora(capture_run& run) {
  element_table& elements = run.elements;
  GstElement* pipeline = run.pipeline;
  for (element_row row : {&E::mysrc, &E::dec, &E::sink}) elements.make(row);
  gst_bin_add_many(GST_BIN(pipeline), elements.mysrc, elements.dec, elements.sink, nullptr);
  if (!gst_element_link_many(elements.mysrc, elements.dec, elements.conv, elements.sink, nullptr))
    fatal_call("gst_element_link_many(appsrc, dec, conv, sink, NULL)", 1672);
}

// The capture's chain comes out of the pipeline, but for "conv", which the replay's
// rows link again.
void replumb(capture_run& run, bool nothing_retained) {
  GstElement* previous = nullptr;
  for (GstElement* element : run.chain) {
    if (previous != nullptr) gst_element_unlink(previous, element);
    previous = element;
  }
  for (GstElement* element : run.chain)
    if (element != run.elements.conv) gst_bin_remove(GST_BIN(run.pipeline), element);
  switch (kind_of(run.path())) {
    case road_kind::capture_element:
      plumb_h264(run, nothing_retained, 1615);
      break;
    case road_kind::camera:
      plumb_h264(run, nothing_retained, 1623);
      break;
    case road_kind::encodebin:
      plumb_h264(run, nothing_retained, 1650);
      break;
    case road_kind::theora:
      plumb_theora(run);
      break;
  }
}

// The retained samples, handed to "mysrc" one per "need-data" on its streaming thread:
// the walker is that thread's alone once the replay plays.
struct replay_walk {
  std::vector<sample_holder> samples;
  std::size_t next = 0;
};

void cb_need_data(GstAppSrc* source, guint, gpointer data) {
  auto* walk = static_cast<replay_walk*>(data);
  console(gate::debug, "need_data\n");
  if (walk->next < walk->samples.size()) {
    // push_sample hands the sample's caps to the source ahead of its buffer and leaves
    // the sample's reference with the caller, which drops it at once: a sample shown is
    // not kept.
    sample_holder sample = std::move(walk->samples[walk->next++]);
    const GstFlowReturn result = gst_app_src_push_sample(source, sample.get());
    console(gate::debug, "pushed %zu of %zu, buffer=%p\n", walk->next, walk->samples.size(),
            static_cast<void*>(gst_sample_get_buffer(sample.get())));
    if (result == GST_FLOW_OK)
      console(gate::debug, "pushed OK\n");
    else
      console(gate::debug, "push returned %d\n", static_cast<int>(result));
    if (walk->next < walk->samples.size()) return;
  }
  gst_app_src_end_of_stream(source);
}

// "<label> caps='<caps>'"; takes the caps' reference.
void print_caps(gate g, const char* label, GstCaps* caps) {
  g_autofree gchar* text = caps != nullptr ? gst_caps_to_string(caps) : g_strdup("(none)");
  console(g, "%s caps='%s'\n", label, text);
  if (caps != nullptr) gst_caps_unref(caps);
}

GstCaps* first_pad_caps(GstIterator* pads, const char* what) {
  console(gate::debug, "looking for %s pad to get capabilities\n", what);
  GstPad* pad = find_pad(pads);
  gst_iterator_free(pads);
  if (pad == nullptr) return nullptr;
  GstCaps* caps = gst_pad_query_caps(pad, nullptr);
  gst_object_unref(pad);
  return caps;
}

// DirectFB draws on a framebuffer device only (this installation has no other DirectFB
// system). Without one its initialisation fails, and a thread it leaves behind then
// crashes the process while autovideosink probes its candidates. That happens wherever
// no earlier candidate takes the picture: no display at all, a DISPLAY whose server is
// gone, a Wayland session (the DirectFB sink ranks ahead of the Wayland sinks). So the
// DirectFB sink stays a candidate only where it has a framebuffer to open; the X sinks
// rank ahead of it, so a working X display keeps them either way.
void keep_video_sink_probe_safe() {
  const char* framebuffer = g_getenv("FRAMEBUFFER");
  if (framebuffer == nullptr || *framebuffer == '\0') framebuffer = "/dev/fb0";
  if (access(framebuffer, R_OK | W_OK) == 0) return;
  GstPluginFeature* directfb = gst_registry_lookup_feature(gst_registry_get(), "dfbvideosink");
  if (directfb == nullptr) return;
  gst_plugin_feature_set_rank(directfb, GST_RANK_NONE);
  gst_object_unref(directfb);
}

}  // namespace

GstCaps* src_pad_caps(GstElement* element) {
  return first_pad_caps(gst_element_iterate_src_pads(element), "src");
}

GstCaps* sink_pad_caps(GstElement* element) {
  return first_pad_caps(gst_element_iterate_sink_pads(element), "sink");
}

void on_new_decoded_pad(GstElement* decodebin, GstPad* pad, gpointer data) {
  console(gate::either, " on_new_decoded_pad ADDING PAD\n");
  if (console_on(gate::either)) {
    print_caps(gate::either, "decodebin2 sink", sink_pad_caps(decodebin));
    print_caps(gate::either, "decodebin2 src", src_pad_caps(decodebin));
  }
  // `data` is "conv", in front of the sink. A second decoded pad finds it linked
  // already and stays unlinked.
  GstPad* sink_pad = gst_element_get_static_pad(GST_ELEMENT(data), "sink");
  if (sink_pad == nullptr) return;
  gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
}

void run_replay(capture_run& run, std::vector<sample_holder> retained, GMainLoop* loop) {
  element_table& elements = run.elements;
  GstElement* pipeline = run.pipeline;
  run.camera.interrupt(true);
  const GstStateChangeReturn stopped = run.pipewire.active() ? run.pipewire.stop_pipeline(pipeline)
                                                             : gst_element_set_state(pipeline, GST_STATE_NULL);
  if (stopped == GST_STATE_CHANGE_FAILURE) fatal_call("gst_element_set_state(pipeline, GST_STATE_NULL)", 1608);
  // The feeder's thread has stopped with the pipeline: the camera is the main thread's
  // to give back, and the replay needs only what was kept.
  run.camera.device.release();
  replay_walk walk{std::move(retained)};
  replumb(run, walk.samples.empty());
  // The samples keep the capture's time segment. x264enc stamps its first frame 1000
  // hours in and its segment maps that back to running time 0; a sink that syncs on
  // the bare stamps would wait those hours before the first picture. With the
  // segments passed on, every road replays at its capture pace.
  g_object_set(elements.mysrc, "format", GST_FORMAT_TIME, "handle-segment-change", TRUE, nullptr);
  static GstAppSrcCallbacks src_callbacks = {cb_need_data, nullptr, nullptr, {}};
  gst_app_src_set_callbacks(GST_APP_SRC(elements.mysrc), &src_callbacks, &walk, nullptr);
  if (console_on(gate::debug)) {
    // These describe the Theora decoder on every road, also where decodebin decodes.
    elements.make(&E::dec);
    print_caps(gate::debug, "decoder sink", sink_pad_caps(elements.dec));
    print_caps(gate::debug, "decoder src", src_pad_caps(elements.dec));
    print_caps(gate::debug, "sink sink", sink_pad_caps(elements.sink));
  }
  console(gate::verbose, "Now playing %s\n", run.settings.input_device);
  keep_video_sink_probe_safe();
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    fatal_call("gst_element_set_state(pipeline, GST_STATE_PLAYING)", 1688);
  console(gate::verbose, "Running\n");
  g_main_loop_run(loop);
  LOG_INFO("main() finished loop");
  console(gate::verbose, "Stopped output\n");
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    fatal_call("gst_element_set_state(pipeline, GST_STATE_NULL)", 1700);
}
