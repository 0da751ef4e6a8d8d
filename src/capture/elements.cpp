// SPDX-License-Identifier: MIT
#include "capture/elements.h"

#include <iterator>

#include "camtap/camera.h"
#include "link/sender.h"
#include "base/diag.h"

namespace {
using E = element_handles;
// Row order is look-up order; row 16's factory comes from the command line.
struct element_spec {
  element_row handle;
  const char* factory;  // nullptr: the capture-bin row without --H264capturebin
  const char* name;
  bool required;
};

const element_spec rows[] = {
    {&E::v4l2src, "v4l2src", "v4l2src", true},
    {&E::enc, "theoraenc", "enc", true},
    {&E::dec, "theoradec", "dec", true},
    {&E::ebin, "encodebin", "ebin", false},
    {&E::dbin, "decodebin", "dbin", false},
    {&E::sink, "autovideosink", "sink", true},
    {&E::mysink, "appsink", "mysink", true},
    {&E::mysrc, "appsrc", "mysrc", true},
    {&E::myfilter, "capsfilter", "myfilter", true},
    {&E::conv, "videoconvert", "conv", true},
    {&E::myscale, "videoscale", "myscale", true},
    {&E::identity, "identity", "identity", true},
    {&E::appsrc_webcam, "appsrc", "appsrc_webcam", true},
    {&E::filter_JPEG, "capsfilter", "filter_JPEG", true},
    {&E::dec_jpeg, "jpegdec", "dec_jpeg", false},
    {&E::h264capture_bin, nullptr, "h264capture_bin", false},
};
constexpr std::size_t row_count = std::size(rows);
static_assert(row_count == element_rows);

std::size_t index_of(element_row row) {
  std::size_t at = 0;
  while (rows[at].handle != row) ++at;
  return at;
}
}  // namespace

bool element_table::check(const char* capturebin_factory) {
  for (std::size_t row = 0; row < row_count; ++row) {
    const element_spec& spec = rows[row];
    const char* factory = spec.handle == &E::h264capture_bin ? capturebin_factory : spec.factory;
    if (factory == nullptr) continue;
    factories_[row] = gst_element_factory_find(factory);
    if (factories_[row] != nullptr) {
      // The line a parent has always seen here: the element can be made.
      console(gate::either, "Succeeded creating element of type '%s'\n", factory);
    } else if (spec.required) {
      console(gate::always, "Failed to create element of type '%s'\n", factory);
      return false;
    }
  }
  return true;
}

GstElementFactory* element_table::factory(element_row row) const { return factories_[index_of(row)]; }

GstElement* element_table::make(element_row row) {
  const std::size_t at = index_of(row);
  GstElement*& element = this->*row;
  if (element != nullptr || factories_[at] == nullptr) return element;
  const element_spec& spec = rows[at];
  element = gst_element_factory_create(factories_[at], spec.name);
  // The table holds its own reference, so an element the replay takes out of the
  // pipeline stays valid until teardown.
  if (element != nullptr) return GST_ELEMENT(gst_object_ref_sink(element));

  // Listed in the registry, but its plug-in would not load (a library removed since
  // the registry was written, say).
  const gchar* factory = gst_plugin_feature_get_name(factories_[at]);
  if (spec.required) {
    console(gate::always, "Failed to create element of type '%s'\n", factory);
    flush_events();
    end_process(-1);
  }
  gst_object_unref(factories_[at]);
  factories_[at] = nullptr;
  return nullptr;
}

element_table::~element_table() {
  for (std::size_t row = 0; row < row_count; ++row) {
    GstElement*& element = this->*rows[row].handle;
    if (element != nullptr) gst_object_unref(element);
    if (factories_[row] != nullptr) gst_object_unref(factories_[row]);
  }
}

h264_decoder_pair make_h264_decoder() {
  h264_decoder_pair pair{gst_element_factory_make(camtap::h264_parser_factory, "source_parse"),
                         gst_element_factory_make(camtap::h264_decoder_factory, "source_decode")};
  if (pair.parser != nullptr && pair.decoder != nullptr) return pair;
  for (GstElement* made : {pair.parser, pair.decoder})
    if (made != nullptr) gst_object_unref(gst_object_ref_sink(made));
  return {};
}
