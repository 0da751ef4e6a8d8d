// The capture pipeline: path selection and encoder set-up, then assembly and start.
#pragma once

#include <gst/gst.h>

extern GstCaps* h264_caps;  // made by select_capture_path; released at teardown by the shell
extern int start_failed;    // the capture pipeline did not reach PLAYING: exit status 1

// Ends caps with the "bpp", "depth" and "endianness" fields every caps of the program
// has carried, in that order, and returns them.
inline GstCaps* with_pixel_fields(GstCaps* caps) {
  gst_caps_set_simple(caps, "bpp", G_TYPE_INT, 16, "depth", G_TYPE_INT, 16, "endianness", G_TYPE_INT,
                      G_LITTLE_ENDIAN, nullptr);
  return caps;
}

// Decides the capture plan after element creation: preset directory, camera probe,
// H.264 decision, h264_caps, and the profile for the capture element or encodebin.
void select_capture_path();

// Bus watch, the chosen path's elements, properties, caps, links and callbacks, then
// PLAYING and the wait for it.
void assemble_capture(GMainLoop* loop);

// encodebin's "element-added": confirms H.264 when an encoder is added and loads the
// installation's encoder preset into every added element that knows it.
void on_encodebin_new_element_added(GstBin* bin, GstElement* element, gpointer data);
