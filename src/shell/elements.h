// The element table: sixteen elements known by instance name. Start-up checks that the
// factory of every row is installed, which is a registry look-up and loads no plug-in;
// each element is made only when its road or the replay needs it, so a road loads the
// plug-ins it runs and no others. None is put in the pipeline here.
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

using element_row = GstElement* element_handles::*;

struct element_spec {
  element_row handle;
  const char* factory;  // nullptr: the capture-bin row without --H264capturebin
  const char* name;
  bool required;
};

// Looks up every row's factory in row order, printing a line for each one found.
// Returns false after printing the failure line when a required factory is missing;
// later rows are then not looked up.
bool check_elements(const char* capturebin_factory);
// The row's factory as start-up found it (transfer none); null when it is missing or
// when making its element failed.
GstElementFactory* element_factory(element_row row);
// The row's element in `elements`, made on the first call. An optional element that
// cannot be made stays null. A required one whose plug-in fails to load although the
// registry lists it ends the process as a missing one does: its failure line and
// status 255.
GstElement* make_element(element_row row);
// Drops the table's references (teardown).
void release_elements(element_handles* handles);
