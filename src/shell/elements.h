// The element table: sixteen elements known by instance name, created in row order
// at start-up. None is put in the pipeline here.
#pragma once

#include <gst/gst.h>

struct element_handles {
  GstElement* v4l2src = nullptr;
  GstElement* enc = nullptr;
  GstElement* dec = nullptr;
  GstElement* ebin = nullptr;  // optional
  GstElement* dbin = nullptr;  // optional
  GstElement* sink = nullptr;
  GstElement* mysink = nullptr;
  GstElement* mysrc = nullptr;
  GstElement* myfilter = nullptr;
  GstElement* conv = nullptr;
  GstElement* myscale = nullptr;
  GstElement* identity = nullptr;
  GstElement* appsrc_webcam = nullptr;
  GstElement* filter_JPEG = nullptr;
  GstElement* dec_jpeg = nullptr;         // optional
  GstElement* h264capture_bin = nullptr;  // optional; factory from --H264capturebin
};

extern element_handles elements;
// The pipeline "videocapture", made at start-up and released at teardown.
extern GstElement* pipeline;

struct element_spec {
  GstElement* element_handles::*handle;
  const char* factory;  // nullptr: the capture-bin row without --H264capturebin
  const char* name;
  bool required;
};

// Creates every row in order. Returns false after printing the failure line when a
// required element cannot be made; later rows are then not created.
bool create_elements(element_handles* out, const char* capturebin_factory);
// Drops the table's references (teardown).
void release_elements(element_handles* handles);
