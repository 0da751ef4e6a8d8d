// SPDX-License-Identifier: MIT
// The replay: after the capture, the retained buffers decoded on screen.
#pragma once

#include <gst/gst.h>

#include <vector>

#include "base/holders.h"

struct capture_run;

// Stops the capture, re-plumbs the pipeline for the capture's path, plays the retained
// samples until end of stream and leaves the pipeline in NULL. Runs `loop` meanwhile.
void run_replay(capture_run& run, std::vector<sample_holder> retained, GMainLoop* loop);

// decodebin's "pad-added", its user data the element in front of the sink: links the
// first decoded pad to it.
void on_new_decoded_pad(GstElement* decodebin, GstPad* pad, gpointer data);
// The caps the element's first source (sink) pad can take; transfer full, or null.
GstCaps* src_pad_caps(GstElement* element);
GstCaps* sink_pad_caps(GstElement* element);
