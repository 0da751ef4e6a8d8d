// SPDX-License-Identifier: MIT
// The element table: sixteen elements known by instance name. Start-up checks that the
// factory of every row is installed, which is a registry look-up and loads no plug-in;
// each element is made only when its road or the replay needs it, so a road loads the
// plug-ins it runs and no others. None is put in the pipeline here.
#pragma once

#include <gst/gst.h>

#include <cstddef>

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

using element_row = GstElement* element_handles::*;

inline constexpr std::size_t element_rows = 16;

// The handles, and the factories start-up found for them. The table holds a reference
// to every element it made (so one the replay takes out of the pipeline stays valid)
// and to every factory, and drops them when it goes. Used on the main thread only.
class element_table : public element_handles {
 public:
  element_table() = default;
  ~element_table();
  element_table(const element_table&) = delete;
  element_table& operator=(const element_table&) = delete;

  // Looks up every row's factory in row order, printing a line for each one found.
  // Returns false after printing the failure line when a required factory is missing;
  // later rows are then not looked up.
  bool check(const char* capturebin_factory);
  // The row's factory as start-up found it (transfer none); null when it is missing or
  // when making its element failed.
  GstElementFactory* factory(element_row row) const;
  // The row's element, made on the first call. An optional element that cannot be made
  // stays null. A required one whose plug-in fails to load although the registry lists
  // it ends the process as a missing one does: its failure line and status 255.
  GstElement* make(element_row row);

 private:
  GstElementFactory* factories_[element_rows] = {};
};

// A node that gives H.264 only is decoded on the roads camtap encodes, by a parser and
// a decoder outside the table (not looked up at start-up as its rows are): both, or
// both null when either cannot be made.
struct h264_decoder_pair {
  GstElement* parser = nullptr;
  GstElement* decoder = nullptr;
};
h264_decoder_pair make_h264_decoder();
