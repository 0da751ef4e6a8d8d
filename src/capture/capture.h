// The capture pipeline: path selection and encoder set-up, then assembly and start.
#pragma once

#include <gst/gst.h>

extern GstCaps* h264_caps;  // made by select_capture_path; released at teardown by the shell
extern int start_failed;    // the capture pipeline did not reach PLAYING: exit status 1

// Decides the capture plan after element creation: preset directory, camera probe,
// H.264 decision, h264_caps, and the profile for the capture element or encodebin.
void select_capture_path();

// Bus watch, the chosen path's elements, properties, caps, links and callbacks, then
// PLAYING and the wait for it.
void assemble_capture(GMainLoop* loop);

// encodebin's "element-added": confirms H.264 when an encoder is added and loads the
// installation's encoder preset into every added element that knows it.
void on_encodebin_new_element_added(GstBin* bin, GstElement* element, gpointer data);
