#include "shell/elements.h"

#include <iterator>

#include "link/sender.h"
#include "shell/diag.h"

element_handles elements;
GstElement* pipeline = nullptr;

namespace {
using E = element_handles;
// Row order is look-up order; row 16's factory comes from the command line.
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
constexpr std::size_t row_count = std::size(element_table);

// The factory found for each row, in row order (owned).
GstElementFactory* factories[row_count] = {};

std::size_t index_of(element_row row) {
  std::size_t at = 0;
  while (element_table[at].handle != row) ++at;
  return at;
}
}  // namespace

bool check_elements(const char* capturebin_factory) {
  for (std::size_t row = 0; row < row_count; ++row) {
    const element_spec& spec = element_table[row];
    const char* factory = spec.handle == &E::h264capture_bin ? capturebin_factory : spec.factory;
    if (factory == nullptr) continue;
    factories[row] = gst_element_factory_find(factory);
    if (factories[row] != nullptr) {
      // The line a parent has always seen here: the element can be made.
      console(gate::either, "Succeeded creating element of type '%s'\n", factory);
    } else if (spec.required) {
      console(gate::always, "Failed to create element of type '%s'\n", factory);
      return false;
    }
  }
  return true;
}

GstElementFactory* element_factory(element_row row) { return factories[index_of(row)]; }

GstElement* make_element(element_row row) {
  const std::size_t at = index_of(row);
  GstElement*& element = elements.*row;
  if (element != nullptr || factories[at] == nullptr) return element;
  const element_spec& spec = element_table[at];
  element = gst_element_factory_create(factories[at], spec.name);
  // The table holds its own reference, so an element the replay takes out of the
  // pipeline stays valid until teardown.
  if (element != nullptr) return GST_ELEMENT(gst_object_ref_sink(element));

  // Listed in the registry, but its plug-in would not load (a library removed since
  // the registry was written, say).
  const gchar* factory = gst_plugin_feature_get_name(factories[at]);
  if (spec.required) {
    console(gate::always, "Failed to create element of type '%s'\n", factory);
    flush_events();
    end_process(-1);
  }
  gst_object_unref(factories[at]);
  factories[at] = nullptr;
  return nullptr;
}

void release_elements(element_handles* handles) {
  for (std::size_t row = 0; row < row_count; ++row) {
    GstElement*& element = handles->*element_table[row].handle;
    if (element != nullptr) gst_object_unref(element);
    element = nullptr;
    if (factories[row] != nullptr) gst_object_unref(factories[row]);
    factories[row] = nullptr;
  }
}
