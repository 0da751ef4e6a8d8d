// SPDX-License-Identifier: MIT
#include "lib/encoder_trial.h"

#include <atomic>
#include <initializer_list>

#include "base/holders.h"

namespace {

// Runs one picture through a throwaway pipeline built around a named encoder and turns the outcome
// into a text, empty when the encoder gave a buffer. The caching entry point makes a key from the
// factory and the picture and runs the trial for a key it has not met. The trial builds, links and
// starts the pipeline, waits on its bus for end of stream or an error, stops it, and then judges.
// A pad probe sets an atomic flag from the streaming thread, which tells an end of stream with
// output from one without.
GstPadProbeReturn note_frame(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<std::atomic<bool>*>(data)->store(true);
  return GST_PAD_PROBE_OK;
}

// The error's message, with its cause where a stopped stream gives one.
std::string error_text(GstMessage* error_message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  // Both strings come back as copies to be freed here; the details read below stay the message's
  // own.
  gst_message_parse_error(error_message, &error, &debug);
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  g_free(debug);
  const GstStructure* details = nullptr;
  gst_message_parse_error_details(error_message, &details);
  int flow = 0;
  // An element that stops on a bad flow puts its code in the details: -4 adds " (not-negotiated)"
  // to the text.
  if (details != nullptr && gst_structure_get_int(details, "flow-return", &flow))
    text += std::string(" (") + gst_flow_get_name(static_cast<GstFlowReturn>(flow)) + ")";
  return text;
}

std::string key_of(const char* factory, const trial_picture& picture) {
  return std::string(factory) + " " + picture.format + " " + std::to_string(picture.width) + "x" +
         std::to_string(picture.height) + "@" + std::to_string(picture.rate_numerator) + "/" +
         std::to_string(picture.rate_denominator) + " " + picture.encoded + " " + picture.profile;
}

}  // namespace

std::string encoder_trial_trouble(const char* factory, const trial_picture& picture, const trial_setup& setup,
                                  GstClockTime deadline) {
  GstElement* encoder = gst_element_factory_make(factory, nullptr);
  if (encoder == nullptr) return "it cannot be made";
  GstElement* source = gst_element_factory_make("videotestsrc", nullptr);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* stream = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  object_holder<GstElement> pipeline{GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("encoder-trial")))};
  if (source == nullptr || filter == nullptr || convert == nullptr || stream == nullptr || sink == nullptr) {
    // None of them is in the bin yet, so their references are still floating: each is sunk, then
    // dropped. The pipeline goes with its holder.
    for (GstElement* e : {encoder, source, filter, convert, stream, sink})
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    return "the trial's own elements are missing";
  }
  gst_bin_add_many(GST_BIN(pipeline.get()), source, filter, convert, encoder, stream, sink,
                   nullptr);  // takes the floating refs
  if (setup) setup(encoder);
  // One buffer, then end of stream, which makes the encoder drain what it holds back and ends the
  // wait below.
  g_object_set(source, "num-buffers", 1, nullptr);
  caps_holder caps{gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, picture.format.c_str(), "width",
                                       G_TYPE_INT, picture.width, "height", G_TYPE_INT, picture.height,
                                       "framerate", GST_TYPE_FRACTION, picture.rate_numerator,
                                       picture.rate_denominator, nullptr)};
  g_object_set(filter, "caps", caps.get(), nullptr);
  // The profile is a field, never caps text: it comes from the command line.
  caps_holder wanted{gst_caps_new_empty_simple(picture.encoded.c_str())};
  if (!picture.profile.empty())
    gst_caps_set_simple(wanted.get(), "profile", G_TYPE_STRING, picture.profile.c_str(), nullptr);
  g_object_set(stream, "caps", wanted.get(), nullptr);
  // Without this the sink would hold the buffer until its clock time.
  g_object_set(sink, "sync", FALSE, nullptr);
  if (!gst_element_link_many(source, filter, convert, encoder, nullptr))
    return "it does not take " + picture.format + " video of that size";
  if (!gst_element_link_many(encoder, stream, sink, nullptr))
    return "it does not make " + picture.encoded + (picture.profile.empty() ? "" : " of profile " + picture.profile);

  std::atomic<bool> encoded{false};
  GstPad* end = gst_element_get_static_pad(sink, "sink");
  // The pad lies behind the last capsfilter, so a buffer counted here has also met the wanted
  // media type and profile.
  gst_pad_add_probe(end, GST_PAD_PROBE_TYPE_BUFFER, note_frame, &encoded, nullptr);
  gst_object_unref(end);
  GstBus* bus = gst_element_get_bus(pipeline.get());
  const bool started = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  // After a failed start the timeout is 0: the call does not wait, but still picks up an error
  // already posted.
  const message_holder done{gst_bus_timed_pop_filtered(
      bus, started ? deadline : 0, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))};
  // The probe's flag outlives the streaming thread: NULL joins it.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  gst_object_unref(bus);

  // The error goes first because it says more than "it did not start", and it counts even if a
  // buffer came out before it.
  if (done && GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_ERROR) return error_text(done.get());
  if (!started) return "it did not start";
  if (!done) return "it gave no frame in " + std::to_string(deadline / GST_SECOND) + " s";
  if (!encoded) return "it gave no frame";
  return {};
}

// The setup is not part of the key, so it matters on the first call for a picture alone. The
// returned reference stays valid as later verdicts are added, since a map does not move its
// entries.
const std::string& encoder_trials::trouble(const char* factory, const trial_picture& picture,
                                           const trial_setup& setup) {
  const std::string key = key_of(factory, picture);
  auto found = verdicts_.find(key);
  if (found == verdicts_.end())
    found = verdicts_.emplace(key, encoder_trial_trouble(factory, picture, setup, deadline)).first;
  return found->second;
}
