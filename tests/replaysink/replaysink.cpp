// SPDX-License-Identifier: MIT
// camtapreplaysink: the video sink of the replay tests. Ranked above every real video
// sink, so autovideosink picks it. For each picture it reads the emulated camera's
// frame index from the barcode and appends it as one line to the file named by
// CAMTAP_REPLAY_LOG ("-" for a picture whose barcode does not read). Without that
// variable it refuses to open, and autovideosink goes on to the real sinks. Only the
// tests load it (through GST_PLUGIN_PATH).
//
// With CAMTAP_REPLAY_HOLD=N it holds the replay after its Nth picture until the pipeline
// leaves PLAYING (a pause, a stop) or flushes: a test that pauses or hangs up mid-replay
// then knows the replay cannot have ended first, however slow the machine.
#include <fcntl.h>
#include <unistd.h>

#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>

#include <cstdlib>
#include <string>

#include "pattern.h"

namespace {

struct ReplaySink {
  GstVideoSink parent;
  int log;  // the index file, -1 while closed
  GstVideoInfo info;
  // The hold: pictures shown, the picture after which to wait (0: none), and the
  // release, under `lock`.
  guint64 shown;
  guint64 hold_after;
  bool released;
  GMutex lock;
  GCond changed;
};

struct ReplaySinkClass {
  GstVideoSinkClass parent_class;
};

GType replay_sink_get_type();
G_DEFINE_TYPE(ReplaySink, replay_sink, GST_TYPE_VIDEO_SINK)

ReplaySink* as_sink(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_CAST(object, replay_sink_get_type(), ReplaySink);
}

// Planar 4:2:0 only: the luma plane is then the barcode's picture as it is, and the
// replay's converter ahead of the sink delivers it from any decoder.
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("I420")));

void release_hold(ReplaySink* self) {
  g_mutex_lock(&self->lock);
  self->released = true;
  g_cond_broadcast(&self->changed);
  g_mutex_unlock(&self->lock);
}

// After the picture the hold names, waits until the pipeline lets go of it.
void hold_if_asked(ReplaySink* self) {
  g_mutex_lock(&self->lock);
  if (++self->shown == self->hold_after)
    while (!self->released) g_cond_wait(&self->changed, &self->lock);
  g_mutex_unlock(&self->lock);
}

gboolean unlock(GstBaseSink* sink) {
  release_hold(as_sink(sink));
  return TRUE;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  ReplaySink* self = as_sink(element);
  // Before the base class takes the stream's lock, which the held picture keeps.
  if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) release_hold(self);
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    const char* path = g_getenv("CAMTAP_REPLAY_LOG");
    if (path == nullptr || *path == '\0') return GST_STATE_CHANGE_FAILURE;
    self->log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (self->log < 0) return GST_STATE_CHANGE_FAILURE;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(replay_sink_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL && self->log >= 0) {
    close(self->log);
    self->log = -1;
  }
  return result;
}

gboolean set_caps(GstBaseSink* sink, GstCaps* caps) {
  return gst_video_info_from_caps(&as_sink(sink)->info, caps);
}

GstFlowReturn show_frame(GstVideoSink* sink, GstBuffer* buffer) {
  ReplaySink* self = as_sink(sink);
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) return GST_FLOW_ERROR;
  const std::optional<uint32_t> index =
      read_sequence(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                    GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                    GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
  gst_video_frame_unmap(&frame);
  // One write per line: the reading test sees whole lines only.
  const std::string line = (index ? std::to_string(*index) : std::string("-")) + "\n";
  if (write(self->log, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return GST_FLOW_ERROR;
  hold_if_asked(self);
  return GST_FLOW_OK;
}

void finalize(GObject* object) {
  ReplaySink* self = as_sink(object);
  g_mutex_clear(&self->lock);
  g_cond_clear(&self->changed);
  G_OBJECT_CLASS(replay_sink_parent_class)->finalize(object);
}

void replay_sink_class_init(ReplaySinkClass* klass) {
  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "camtap replay test sink", "Sink/Video",
                                        "Logs the emulated camera's frame index of each picture",
                                        "camtap");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  element_class->change_state = change_state;
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GST_BASE_SINK_CLASS(klass)->set_caps = set_caps;
  GST_BASE_SINK_CLASS(klass)->unlock = unlock;
  // The preroll picture is rendered again once playing: count each picture once.
  GST_BASE_SINK_CLASS(klass)->preroll = nullptr;
  GST_VIDEO_SINK_CLASS(klass)->show_frame = show_frame;
}

void replay_sink_init(ReplaySink* self) {
  self->log = -1;
  gst_video_info_init(&self->info);
  g_mutex_init(&self->lock);
  g_cond_init(&self->changed);
  const char* hold = g_getenv("CAMTAP_REPLAY_HOLD");
  self->shown = 0;
  self->hold_after = hold != nullptr ? g_ascii_strtoull(hold, nullptr, 10) : 0;
  self->released = false;
  // Every picture counts, however late a loaded machine brings it: a video sink's
  // default drops those more than 20 ms behind the clock, and asks upstream to skip.
  gst_base_sink_set_max_lateness(GST_BASE_SINK(self), -1);
  gst_base_sink_set_qos_enabled(GST_BASE_SINK(self), FALSE);
}

gboolean plugin_init(GstPlugin* plugin) {
  // Above xvimagesink (primary) and every other sink autovideosink would try.
  return gst_element_register(plugin, "camtapreplaysink", GST_RANK_PRIMARY + 100,
                              replay_sink_get_type());
}

}  // namespace

#define PACKAGE "camtap-tests"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, camtapreplaysink,
                  "Replay test sink for camtap's tests", plugin_init, "1.0", "LGPL", PACKAGE,
                  "camtap")
