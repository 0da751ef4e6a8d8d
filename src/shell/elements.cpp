#include "shell/elements.h"

#include <iterator>

#include "shell/diag.h"

element_handles elements;
GstElement* pipeline = nullptr;

namespace {
using E = element_handles;
// Row order is creation order; row 16's factory comes from the command line.
const element_spec element_table[] = {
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
}  // namespace

bool create_elements(element_handles* out, const char* capturebin_factory) {
  for (std::size_t row = 0; row < std::size(element_table); ++row) {
    const element_spec& spec = element_table[row];
    const char* factory = spec.factory;
    if (spec.handle == &E::h264capture_bin) factory = capturebin_factory;
    if (factory == nullptr) continue;
    GstElement* element = gst_element_factory_make(factory, spec.name);
    // The table holds its own reference, so an element the replay takes out of the
    // pipeline stays valid until teardown.
    if (element != nullptr) gst_object_ref_sink(element);
    out->*spec.handle = element;
    if (element != nullptr) {
      console(gate::either, "Succeeded creating element of type '%s'\n", factory);
    } else if (spec.required) {
      console(gate::always, "Failed to create element of type '%s'\n", factory);
      return false;
    }
  }
  return true;
}

void release_elements(element_handles* handles) {
  for (const element_spec& spec : element_table) {
    GstElement*& element = handles->*spec.handle;
    if (element != nullptr) gst_object_unref(element);
    element = nullptr;
  }
}
