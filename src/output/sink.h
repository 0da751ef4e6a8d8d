// The application sink's callbacks: every encoded buffer to the parent, to the
// output file, and (with a buffer limit) to the retained list for the replay.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>

extern GstAppSinkCallbacks sink_callbacks;

GstFlowReturn cb_new_buffer(GstAppSink* sink, gpointer data);
GstFlowReturn cb_new_preroll_buffer(GstAppSink* sink, gpointer data);
void cb_eos(GstAppSink* sink, gpointer data);

// The forwarder: one thread that takes the samples out of "mysink" and sends them to
// the parent (data sender), the output file and the retained list, one at a time and
// oldest first, while the flow runs. It alone waits on a slow parent. The sink queues
// at most a few samples while the flow runs (a slow parent gets fresh frames, not a
// queue of old ones) and at most `held_buffers_limit` while it is stopped; then it holds
// the pipeline up and the camera drops frames before they are encoded, so what the
// parent gets after the resume still decodes.
inline constexpr unsigned running_buffers_limit = 2;
inline constexpr unsigned held_buffers_limit = 64;

// Written through set_flow_stopped only; read on the forwarder's thread.
extern std::atomic<int> flow_to_client_stopped;

// Prepares "mysink" (bounded queue; end of stream does not wait for held samples),
// installs the callbacks and makes it the forwarder's source.
void install_sink_callbacks(GstElement* mysink);

// The parent's flow control: a stop takes effect before the next sample; a resume lets
// out what was held, oldest first.
void set_flow_stopped(bool stopped);

// Keyframe marks on data messages (the parent's command): while on, the messages of a
// buffer that starts a keyframe carry 1 in their reserved byte.
void set_keyframe_marks(bool on);

// The capture has stopped: what is left in the sink is taken out (and retained) before
// the pipeline changes, and goes out as the flow allows. Flushes the output file.
void end_capture_forwarding();

// The end of the run: waits while the flow runs and samples are left (a hang-up ends
// the wait, and the process), drops what a stopped flow still holds, flushes the
// output file and stops the forwarder.
void finish_forwarding();

// Opens the output file for writing; a file that cannot be created is reported on
// standard error and the run goes on without it.
void open_output_file(const char* name);

// The first pad the iterator yields, with a reference the caller releases, or null.
GstPad* find_pad(GstIterator* iterator);

// The retained list: one node per forwarded sample while --buffers is above 0, in
// arrival order. The replay takes the samples after the capture has stopped.
struct buffer_list_element {
  buffer_list_element* next;
  GstSample* sample;
};
extern buffer_list_element* list_head;
extern buffer_list_element* list_tail;
