// The application sink's callbacks: every encoded buffer to the parent, to the
// output file, and (with a buffer limit) to the retained list for the replay.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

extern GstAppSinkCallbacks sink_callbacks;

GstFlowReturn cb_new_buffer(GstAppSink* sink, gpointer data);
GstFlowReturn cb_new_preroll_buffer(GstAppSink* sink, gpointer data);
void cb_eos(GstAppSink* sink, gpointer data);

// Prepares "mysink" for the callbacks (end of stream must not wait for a backlog
// held back by flow control) and installs them.
void install_sink_callbacks(GstElement* mysink);

// Sends what flow control held back in the sink, oldest first. Called on the main
// thread when the parent lets the flow run again.
void resume_flow();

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
