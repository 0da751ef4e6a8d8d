// SPDX-License-Identifier: MIT
#include "writer.h"

#include <gst/app/gstappsrc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace record {

namespace {

struct message_unref {
  void operator()(GstMessage* m) const { gst_message_unref(m); }
};
using message_holder = std::unique_ptr<GstMessage, message_unref>;

struct object_unref {
  void operator()(gpointer o) const { gst_object_unref(o); }
};
using bus_holder = std::unique_ptr<GstBus, object_unref>;

// The reason of a failed write in plain words. fdsink says why only at the end of its
// details ("...: No space left on device"), and on a full disk not at all: its details
// are then just the element's path, and the error's code says it.
std::string error_of(GstMessage* message) {
  GError* error = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &error, &debug);
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr && error->domain == GST_RESOURCE_ERROR) {
    const std::string details = debug != nullptr ? debug : "";
    const std::size_t reason = details.rfind(": ");
    const std::string last = reason == std::string::npos ? std::string() : details.substr(reason + 2);
    if (error->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
      text = std::strerror(ENOSPC);
    else if (!last.empty() && last[0] != '/')  // not the element's path
      text = last;
  }
  g_clear_error(&error);
  g_free(debug);
  return text;
}

// Theora's repeat of the frame before is an empty packet, which theoraparse cannot take
// (it reads every packet's first byte): it passes the parser as a one-byte stand-in
// flagged as a gap, and is emptied on the parser's far side.
constexpr std::uint8_t repeat_stand_in = 0x40;  // an inter frame's first byte, no header

// The real time of the first frame as the file's own: a date-time tag for a muxer that
// takes tags, and matroskamux's creation-time (its DateUTC, else the time of muxing; a
// GLib date-time). qtmux 1.22 writes the time it starts in its movie header, which is
// when the first frame has come, to the second.
void stamp_creation(GstElement* muxer, std::int64_t wallclock_us) {
  if (GST_IS_TAG_SETTER(muxer)) {
    if (GstDateTime* when = gst_date_time_new_from_unix_epoch_utc_usecs(wallclock_us)) {
      gst_tag_setter_add_tags(GST_TAG_SETTER(muxer), GST_TAG_MERGE_REPLACE, GST_TAG_DATE_TIME, when, nullptr);
      gst_date_time_unref(when);
    }
  }
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), "creation-time") == nullptr) return;
  GDateTime* seconds = g_date_time_new_from_unix_utc(wallclock_us / G_USEC_PER_SEC);
  if (seconds == nullptr) return;
  GDateTime* when = g_date_time_add(seconds, wallclock_us % G_USEC_PER_SEC);
  g_date_time_unref(seconds);
  if (when == nullptr) return;
  g_object_set(muxer, "creation-time", when, nullptr);
  g_date_time_unref(when);
}

}  // namespace

GstPadProbeReturn file_writer::empty_the_repeats(GstPad*, GstPadProbeInfo* info, gpointer writer) {
  const std::lock_guard<std::mutex> hold(static_cast<file_writer*>(writer)->handoff_);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) return GST_PAD_PROBE_OK;
  GstBuffer* empty = gst_buffer_new();
  gst_buffer_copy_into(empty, buffer, GST_BUFFER_COPY_METADATA, 0, 0);
  GST_BUFFER_FLAG_UNSET(empty, GST_BUFFER_FLAG_GAP);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = empty;
  return GST_PAD_PROBE_OK;
}

// mp4mux hands each top-level box to the sink as a buffer of its own, so a buffer that
// starts a fragment ("moof") or the index after the last one ("mfra") marks where
// everything before it is whole.
GstPadProbeReturn file_writer::mark_fragments(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* writer = static_cast<file_writer*>(data);
  const std::lock_guard<std::mutex> hold(writer->handoff_);
  char type[4];
  if (gst_buffer_extract(GST_PAD_PROBE_INFO_BUFFER(info), 4, type, sizeof type) == sizeof type &&
      (std::memcmp(type, "moof", 4) == 0 || std::memcmp(type, "mfra", 4) == 0)) {
    // The sink writes this buffer from the descriptor's offset, on this thread.
    writer->whole_end_ = lseek(writer->fd_, 0, SEEK_CUR);
  }
  return GST_PAD_PROBE_OK;
}

// A cut fragment plays as broken last pictures, and its frames as a length the file
// does not hold: the file keeps whole fragments only. Only once the pipeline is
// stopped, so that no write follows the cut.
void file_writer::cut_back_to_whole_fragments() {
  const off_t end = whole_end_;
  if (kind_ == container::mp4 && end >= 0) (void)!ftruncate(fd_, end);
}

file_writer::file_writer(container kind, stream_codec codec, int fd, frame_rate rate, bool streamable)
    : kind_(kind), codec_(codec), fd_(fd), rate_(rate), streamable_(streamable), start_(lseek(fd, 0, SEEK_CUR)) {}

file_writer::~file_writer() {
  if (pipeline_ != nullptr) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(source_);
    gst_object_unref(pipeline_);
  }
}

bool file_writer::start() {
  if (kind_ == container::annexb) return true;
  const bool theora = codec_ == stream_codec::theora;
  // VP8 has no parser: its frames go to the muxer as they come.
  const char* parser_name = codec_ == stream_codec::theora ? "theoraparse"
                            : codec_ == stream_codec::h264 ? "h264parse"
                            : codec_ == stream_codec::vp9  ? "vp9parse"
                            : codec_ == stream_codec::av1  ? "av1parse"
                                                           : "identity";
  const char* muxer_name = kind_ == container::mp4        ? "mp4mux"
                           : kind_ == container::matroska ? "matroskamux"
                           : kind_ == container::webm     ? "webmmux"
                                                          : "oggmux";
  GstElement* source = gst_element_factory_make("appsrc", "in");
  GstElement* parser = gst_element_factory_make(parser_name, nullptr);
  GstElement* muxer = gst_element_factory_make(muxer_name, nullptr);
  GstElement* sink = gst_element_factory_make("fdsink", nullptr);
  if (source == nullptr || parser == nullptr || muxer == nullptr || sink == nullptr) {
    for (GstElement* e : {source, parser, muxer, sink})
      if (e != nullptr) gst_object_unref(gst_object_ref_sink(e));
    error_ = std::string("a GStreamer element is missing (needs appsrc, ") + parser_name + ", " + muxer_name +
             ", fdsink)";
    return false;
  }
  // Theora's parser takes the three header packets that open the stream from the
  // buffers themselves; H.264 from camtap is whole access units of a byte stream.
  GstCaps* caps = nullptr;
  switch (codec_) {
    case stream_codec::theora:
      caps = gst_caps_new_empty_simple("video/x-theora");
      break;
    case stream_codec::h264:
      caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                 G_TYPE_STRING, "au", "framerate", GST_TYPE_FRACTION, rate_.numerator,
                                 rate_.denominator, nullptr);
      break;
    case stream_codec::vp8:
    case stream_codec::vp9:
    case stream_codec::av1:
      // camtap sends AV1 as whole temporal units of OBUs, as av1enc makes them.
      caps = gst_caps_new_simple(codec_ == stream_codec::vp8   ? "video/x-vp8"
                                 : codec_ == stream_codec::vp9 ? "video/x-vp9"
                                                               : "video/x-av1",
                                 "width", G_TYPE_INT, width_, "height", G_TYPE_INT, height_, "framerate",
                                 GST_TYPE_FRACTION, rate_.numerator, rate_.denominator, nullptr);
      if (codec_ == stream_codec::av1)
        gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "obu-stream", "alignment", G_TYPE_STRING, "tu",
                            nullptr);
      break;
  }
  g_object_set(source, "caps", caps, "format", GST_FORMAT_TIME, "max-bytes", G_GUINT64_CONSTANT(0), nullptr);
  gst_caps_unref(caps);
  // Written straight to the descriptor, unbuffered, so a cut loses at most the fragment
  // in progress.
  g_object_set(sink, "fd", fd_, nullptr);
  if (kind_ == container::mp4) g_object_set(muxer, "fragment-duration", 1000u, nullptr);
  if (creation_us_) stamp_creation(muxer, *creation_us_);
  // A pipe cannot be sought back into: no cues or sizes written at the end.
  if (streamable_ && kind_ == container::matroska) g_object_set(muxer, "streamable", TRUE, nullptr);

  pipeline_ = gst_pipeline_new("recorder");
  gst_bin_add_many(GST_BIN(pipeline_), source, parser, muxer, sink, nullptr);  // takes the floating refs
  source_ = GST_ELEMENT(gst_object_ref(source));
  if (!gst_element_link_many(source, parser, muxer, sink, nullptr)) {
    error_ = std::string("cannot link ") + parser_name + " to " + muxer_name;
    return false;
  }
  if (kind_ == container::mp4 && !streamable_) {
    GstPad* written = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(written, GST_PAD_PROBE_TYPE_BUFFER, mark_fragments, this, nullptr);
    gst_object_unref(written);
  }
  if (theora) {
    GstPad* parsed = gst_element_get_static_pad(parser, "src");
    gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, empty_the_repeats, this, nullptr);
    gst_object_unref(parsed);
  }
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    check_bus();
    if (error_.empty()) error_ = "the muxer did not start";
    return false;
  }
  return true;
}

bool file_writer::check_bus() {
  if (pipeline_ == nullptr) return error_.empty();
  bus_holder bus(gst_element_get_bus(pipeline_));
  while (message_holder m{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
    if (error_.empty()) error_ = error_of(m.get());
  }
  return error_.empty();
}

bool file_writer::write(const std::vector<std::uint8_t>& bytes, std::optional<frame_clock::stamp> when) {
  if (!error_.empty()) return false;
  if (kind_ == container::annexb) {
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = std::strerror(errno);
        // The cut access unit would decode as a broken last picture: the file keeps
        // whole ones only. A pipe cannot be cut back.
        if (p != bytes.data() && start_ >= 0) (void)!ftruncate(fd_, start_ + static_cast<off_t>(whole_bytes_));
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    whole_bytes_ += bytes.size();
    return true;
  }
  if (codec_ == stream_codec::theora && when) {
    for (std::uint64_t n = granules_.missing_before(when->pts_ns); n > 0; --n)
      if (!push({}, frame_clock::stamp{when->pts_ns - n * granules_.frame_ns(), granules_.frame_ns()})) return false;
  }
  return push(bytes, when);
}

bool file_writer::push(const std::vector<std::uint8_t>& bytes, std::optional<frame_clock::stamp> when) {
  const bool repeat = bytes.empty();
  GstBuffer* buffer = repeat ? gst_buffer_new_memdup(&repeat_stand_in, 1)
                             : gst_buffer_new_memdup(bytes.data(), bytes.size());
  {
    const std::lock_guard<std::mutex> hold(handoff_);
    if (repeat) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_GAP);
    if (codec_ == stream_codec::theora) {
      if (const auto granule = granules_.next(bytes)) GST_BUFFER_OFFSET_END(buffer) = *granule;
    }
    if (when) {
      GST_BUFFER_PTS(buffer) = when->pts_ns;
      GST_BUFFER_DTS(buffer) = when->pts_ns;  // none of camtap's roads makes B-frames
      GST_BUFFER_DURATION(buffer) = when->duration_ns;
    } else {
      GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_HEADER);
    }
  }
  // push_buffer takes the buffer.
  if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) != GST_FLOW_OK) {
    check_bus();
    if (error_.empty()) error_ = "the muxer stopped taking frames";
    return false;
  }
  return check_bus();
}

bool file_writer::finish() {
  if (kind_ == container::annexb) return error_.empty();
  if (pipeline_ == nullptr) return false;
  // A muxer that failed to write takes no end of stream; what it wrote stays as it is.
  if (!check_bus()) {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    cut_back_to_whole_fragments();
    return false;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source_));
  bus_holder bus(gst_element_get_bus(pipeline_));
  message_holder done{gst_bus_timed_pop_filtered(
      bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))};
  if (!done) {
    if (error_.empty()) error_ = "the muxer did not finish the file within a minute";
  } else if (GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_ERROR && error_.empty()) {
    error_ = error_of(done.get());
  }
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  if (!error_.empty()) cut_back_to_whole_fragments();
  return error_.empty();
}

}  // namespace record
