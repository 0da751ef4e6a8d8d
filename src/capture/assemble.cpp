// SPDX-License-Identifier: MIT
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <vector>

#include <sys/stat.h>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "camera/camera.h"
#include "capture/capture.h"
#include "capture/controls.h"
#include "base/holders.h"
#include "capture/plan.h"
#include "link/sender.h"
#include "output/sink.h"
#include "base/diag.h"
#include "capture/elements.h"

namespace {

// For 640, 480, 30 and 1 the fields set here read video/x-raw, format=I420, width=640, height=480,
// framerate=30/1. A fraction takes two ints in the argument list, and the closing nullptr ends it.
caps_holder raw_caps_with_rate(int width, int height, int numerator, int denominator) {
  return caps_holder{with_pixel_fields(gst_caps_new_simple("video/x-raw",                    //
                                                           "format", G_TYPE_STRING, "I420",  //
                                                           "width", G_TYPE_INT, width,       //
                                                           "height", G_TYPE_INT, height,     //
                                                           "framerate", GST_TYPE_FRACTION, numerator,
                                                           denominator, nullptr))};
}

// Same as raw_caps_with_rate but with no framerate field at all: a field missing from caps
// restricts nothing, so a source may settle on whatever rate it has.
caps_holder raw_caps_without_rate(int width, int height) {
  return caps_holder{with_pixel_fields(gst_caps_new_simple("video/x-raw",                    //
                                                           "format", G_TYPE_STRING, "I420",  //
                                                           "width", G_TYPE_INT, width,       //
                                                           "height", G_TYPE_INT, height, nullptr))};
}

// Compressed frames have no raw pixel layout, so there is no format field. link_path puts the
// filter holding these caps directly behind the source.
caps_holder jpeg_caps(int width, int height, int numerator, int denominator) {
  return caps_holder{with_pixel_fields(gst_caps_new_simple("image/jpeg",                 //
                                                           "width", G_TYPE_INT, width,   //
                                                           "height", G_TYPE_INT, height,  //
                                                           "framerate", GST_TYPE_FRACTION, numerator,
                                                           denominator, nullptr))};
}

// What the camera's own road carries, as the camera took it: the samples, the caps file
// and the stream's description say it as on the other roads.
caps_holder camera_h264_caps(const camera_device& camera) {
  // "byte-stream" with "au" promises start codes and one whole access unit per buffer. That
  // matches the feeder, which turns one driver buffer into one GstBuffer and searches it for start
  // codes. Size and rate come from the device record, so it must be filled in before link_path
  // runs.
  return caps_holder{gst_caps_new_simple("video/x-h264",                                      //
                                         "stream-format", G_TYPE_STRING, "byte-stream",       //
                                         "alignment", G_TYPE_STRING, "au",                    //
                                         "width", G_TYPE_INT, camera.width,                   //
                                         "height", G_TYPE_INT, camera.height,                 //
                                         "framerate", GST_TYPE_FRACTION, camera.rate_numerator,  //
                                         camera.rate_denominator, nullptr)};
}

// --- The source the road decision took ----------------------------------------------

// A V4L2 raw format by GStreamer's name, as v4l2src maps it; null for one it has no
// name for, which then leaves the format to v4l2src.
const char* raw_format_of(std::uint32_t fourcc) {
  static const struct {
    std::uint32_t fourcc;
    const char* name;
  } formats[] = {
      {V4L2_PIX_FMT_YUYV, "YUY2"},   {V4L2_PIX_FMT_YUV420, "I420"}, {V4L2_PIX_FMT_YVU420, "YV12"},
      {V4L2_PIX_FMT_UYVY, "UYVY"},   {V4L2_PIX_FMT_YVYU, "YVYU"},   {V4L2_PIX_FMT_NV12, "NV12"},
      {V4L2_PIX_FMT_NV21, "NV21"},   {V4L2_PIX_FMT_GREY, "GRAY8"},  {V4L2_PIX_FMT_RGB565, "RGB16"},
      {V4L2_PIX_FMT_BGR24, "BGR"},   {V4L2_PIX_FMT_RGB24, "RGB"},   {V4L2_PIX_FMT_BGR32, "BGRx"},
      {V4L2_PIX_FMT_RGB32, "xRGB"},
  };
  for (const auto& f : formats)
    if (f.fourcc == fourcc) return f.name;
  return nullptr;
}

// What v4l2src gives when it sets the camera to the chosen source: the format, the size
// and the interval exactly as the camera lists them.
caps_holder chosen_source_caps(const camtap::source_caps& source) {
  GstCaps* caps = nullptr;
  switch (camtap::kind_of_format(source.fourcc)) {
    case camtap::format_kind::mjpeg:
      caps = gst_caps_new_empty_simple("image/jpeg");
      break;
    case camtap::format_kind::h264:
      caps = gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", nullptr);
      break;
    case camtap::format_kind::raw:
    case camtap::format_kind::other:
      caps = gst_caps_new_empty_simple("video/x-raw");
      if (const char* format = raw_format_of(source.fourcc))
        gst_caps_set_simple(caps, "format", G_TYPE_STRING, format, nullptr);
      break;
  }
  // A frame interval is the inverse of a rate.
  gst_caps_set_simple(caps, "width", G_TYPE_INT, source.width, "height", G_TYPE_INT, source.height, "framerate",
                      GST_TYPE_FRACTION, static_cast<int>(source.frame_interval.denominator),
                      static_cast<int>(source.frame_interval.numerator), nullptr);
  return caps_holder{caps};
}

// Whether v4l2src reads a V4L2 camera for a source the road decision took.
bool source_chosen(const capture_run& run) {
  return run.choice && run.choice->source && run.head() != nullptr && run.head() == run.elements.v4l2src;
}

// Works on any element with a "caps" property: link_path also passes appsrc here, not just the
// caps filters.
void set_caps(GstElement* filter, const caps_holder& caps) {
  if (filter == nullptr) return;  // not made on this road
  g_object_set(filter, "caps", caps.get(), nullptr);  // the filter takes its own reference
}

const char* outcome(gboolean linked) { return linked ? "succeeded" : "failed"; }

// --- Frames the camera sent broken -----------------------------------------------------

// A JPEG is whole when an end marker follows its start of scan: the scan's data stuffs
// every 0xFF byte with a zero, so FF D9 after FF DA can only be the end (a camera may
// pad the buffer after it). A frame cut short has none. The end marker is looked for
// from the end, where it is, so a frame's scan is not read through.
bool jpeg_is_whole(const guint8* bytes, gsize size) {
  const guint8 start_of_scan[] = {0xFF, 0xDA}, end_of_image[] = {0xFF, 0xD9};
  const guint8* end = bytes + size;
  const guint8* scan = std::search(bytes, end, std::begin(start_of_scan), std::end(start_of_scan));
  return scan != end && std::find_end(scan + 2, end, std::begin(end_of_image), std::end(end_of_image)) != end;
}

bool broken_frame(GstBuffer* buffer, bool jpeg) {
  if (gst_buffer_get_size(buffer) == 0 || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_CORRUPTED)) return true;
  if (!jpeg) return false;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return true;
  const bool whole = jpeg_is_whole(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  return !whole;
}

// encodebin takes H.264 as well as raw pictures, and passes H.264 on as it comes: asked
// what it takes, it is made to say raw and JPEG only, so that v4l2src never sets the
// camera to its H.264 and camtap's encoder, with its preset, keyframes and bitrate,
// always encodes (-a is the way to the camera's own).
GstPadProbeReturn refuse_h264(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* taken = nullptr;
  gst_query_parse_caps_result(query, &taken);
  if (taken == nullptr || gst_caps_is_any(taken)) return GST_PAD_PROBE_OK;
  GstCaps* kept = gst_caps_copy(taken);
  for (guint i = gst_caps_get_size(kept); i-- > 0;)
    if (gst_structure_has_name(gst_caps_get_structure(kept, i), "video/x-h264")) gst_caps_remove_structure(kept, i);
  gst_query_set_caps_result(query, kept);
  gst_caps_unref(kept);
  return GST_PAD_PROBE_OK;
}

// Raw frames v4l2src's pool dropped as broken (cut short, flagged, empty): they never
// reach its pad, and its warning is the only word of them. Counted with --frame-info.
std::atomic<std::uint64_t> pool_drops{0};
std::atomic<bool> counting_pool_drops{false};

// When the source's frame was taken, in µs on the monotonic clock. v4l2src makes its
// running time of the driver's stamp (a monotonic one) as the pipeline clock's now less
// the stamp's age, and reads that clock just before the monotonic one: the stamp is the
// running time taken back to the clock's time, which is monotonic time for the system
// clock, rounded up to the µs of the driver's timeval. A source without a time: now.
std::uint64_t capture_time_us(GstElement* source, GstClockTime pts) {
  const gint64 now_us = g_get_monotonic_time();
  GstClock* clock = gst_element_get_clock(source);
  if (clock == nullptr || !GST_CLOCK_TIME_IS_VALID(pts)) {
    if (clock != nullptr) gst_object_unref(clock);
    return static_cast<std::uint64_t>(now_us);
  }
  const GstClockTime clock_now = gst_clock_get_time(clock);
  timespec monotonic{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  gst_object_unref(clock);
  const GstClockTimeDiff clock_to_monotonic =
      static_cast<GstClockTimeDiff>(GST_TIMESPEC_TO_TIME(monotonic)) - static_cast<GstClockTimeDiff>(clock_now);
  const GstClockTimeDiff taken =
      static_cast<GstClockTimeDiff>(pts + gst_element_get_base_time(source)) + clock_to_monotonic;
  if (taken <= 0) return static_cast<std::uint64_t>(now_us);
  return static_cast<std::uint64_t>((taken + GST_USECOND / 2) / GST_USECOND);
}

// The driver's sequence number of v4l2src's buffer. v4l2src (1.22) numbers the first
// buffer after it sets the format itself, with its own count N, and every later one
// with the driver's sequence number plus N + 1; the driver numbers a stream's frames
// from 0 at VIDIOC_STREAMON, so that first buffer is frame 0. A buffer without an
// offset is counted by camtap.
std::uint64_t sequence_of(capture_run& run, GstBuffer* buffer) {
  auto& count = run.frame_count;
  if (!GST_BUFFER_OFFSET_IS_VALID(buffer)) return count.own_count;
  const std::uint64_t offset = GST_BUFFER_OFFSET(buffer);
  if (count.first_after_caps) {
    count.first_after_caps = false;
    count.offset_adjust = offset + 1;
    return 0;
  }
  return offset >= count.offset_adjust ? offset - count.offset_adjust : offset;
}

// With --frame-info: the source's frame seen, passed on or dropped as corrupt, and its
// facts put on it when it is passed on.
void count_frame(capture_run& run, GstBuffer* buffer, bool broken, std::uint64_t sequence, std::uint64_t captured) {
  auto& count = run.frame_count;
  ++count.own_count;
  const bool stopped = count.flow_stopped_since && count.flow_stopped_since(count.last_capture_us);
  const std::uint64_t dropped_by_pool = pool_drops.exchange(0);
  frame_facts facts = count.ledger.seen(sequence, stopped, broken ? loss_ledger::fate::corrupt : loss_ledger::fate::passed,
                                        dropped_by_pool);
  count.last_capture_us = captured;
  if (broken) return;
  facts.capture_us = captured;
  facts.wallclock_us = wallclock_of(captured);
  attach_frame_facts(buffer, facts);
}

void count_source_frame(capture_run& run, GstElement* source, GstBuffer* buffer, bool broken) {
  count_frame(run, buffer, broken, sequence_of(run, buffer), capture_time_us(source, GST_BUFFER_PTS(buffer)));
}

// PipeWire's source numbers its buffers as the node does (the buffer header's sequence)
// where the node says; its times are the graph's: a frame was taken when it came.
GstPadProbeReturn count_pipewire_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  capture_run& run = *static_cast<capture_run*>(data);
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  const std::uint64_t sequence = GST_BUFFER_OFFSET_IS_VALID(buffer) ? GST_BUFFER_OFFSET(buffer) : run.frame_count.own_count;
  count_frame(run, buffer, false, sequence, static_cast<std::uint64_t>(g_get_monotonic_time()));
  return GST_PAD_PROBE_OK;
}

void count_pipewire(capture_run& run) {
  if (run.pipewire_head == nullptr || !run.settings.frame_info || !GST_IS_BIN(run.pipewire_head)) return;
  // On pipewiresrc's own pad, where the buffers still carry the node's numbers.
  GstElement* source = gst_bin_get_by_name(GST_BIN(run.pipewire_head), "pipewiresrc");
  GstPad* pad = source != nullptr ? gst_element_get_static_pad(source, "src") : nullptr;
  if (source != nullptr) gst_object_unref(source);
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count_pipewire_frames, &run, nullptr);
  gst_object_unref(pad);
}

// On v4l2src's pad: a broken frame never reaches the decoder, which would make a grey
// picture of what is missing, nor the encoder.
GstPadProbeReturn guard_source_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  capture_run& run = *static_cast<capture_run*>(data);
  auto& guard = run.source_guard;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (holds_back(run, event)) return GST_PAD_PROBE_DROP;
    if (GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(event, &caps);
      guard.jpeg = gst_structure_has_name(gst_caps_get_structure(caps, 0), "image/jpeg");
      run.frame_count.first_after_caps = true;
    }
    return GST_PAD_PROBE_OK;
  }
  guard.last_frame_us = g_get_monotonic_time();
  const bool broken = broken_frame(GST_PAD_PROBE_INFO_BUFFER(info), guard.jpeg);
  if (run.settings.frame_info) {
    // The facts go on the buffer itself, which must then be its own.
    if (!broken) GST_PAD_PROBE_INFO_DATA(info) = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    count_source_frame(run, run.elements.v4l2src, GST_PAD_PROBE_INFO_BUFFER(info), broken);
  }
  const auto now = drop_tally::clock::now();
  tell_drops(broken ? guard.drops.dropped(now) : guard.drops.due(now));
  return broken ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// v4l2src waits for a camera that stopped sending as long as it takes, and says
// nothing: the parent is told once the camera has sent nothing for 2 s of playing, and
// the capture goes on when frames come again. Time that the pipeline is paused, or that
// the parent holds the capture up (v4l2src then waits on its push, not on the camera),
// is no stall.
constexpr gint64 stall_us = 2 * G_USEC_PER_SEC;

gboolean watch_for_stall(gpointer data) {
  capture_run& run = *static_cast<capture_run*>(data);
  auto& guard = run.source_guard;
  const gint64 now = g_get_monotonic_time();
  GST_OBJECT_LOCK(run.pipeline);
  const bool playing = GST_STATE(run.pipeline) == GST_STATE_PLAYING && GST_STATE_PENDING(run.pipeline) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(run.pipeline);
  if (!playing || (guard.held_up && guard.held_up())) guard.idle_since_us = now;
  const gint64 last = std::max(guard.last_frame_us.load(), guard.idle_since_us);
  const bool stalled = now - last >= stall_us && guard.last_frame_us.load() != 0;
  // While a lost camera is waited for, the wait says what happens.
  if (run.camera_back.lost_since_us != 0) {
    reconnect_tick(run, now, stalled, playing);
    return G_SOURCE_CONTINUE;
  }
  if (!stalled) {
    if (guard.stall_told) console_err(gate::always, "camtap: frames from the camera again\n");
    guard.stall_told = false;
  } else if (!guard.stall_told) {
    guard.stall_told = true;
    tell_warning("the camera sent no frame for 2 s");
  }
  reconnect_tick(run, now, stalled, playing);
  return G_SOURCE_CONTINUE;
}

// On the PipeWire camera's pad, for --reconnect: when frames come, for the stall watch,
// and what a restarted pipewiresrc sends that the capture must not see.
GstPadProbeReturn time_source_frames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  capture_run& run = *static_cast<capture_run*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0)
    return holds_back(run, GST_PAD_PROBE_INFO_EVENT(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  run.source_guard.last_frame_us = g_get_monotonic_time();
  return GST_PAD_PROBE_OK;
}

void guard_source(capture_run& run) {
  if (run.reads_pipewire() && source_reconnects(run)) {
    // Without --reconnect the PipeWire road tells no stall: its node watch tells a loss.
    GstPad* pad = gst_element_get_static_pad(run.head(), "src");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      time_source_frames, &run, nullptr);
    gst_object_unref(pad);
    run.source_guard.watch = g_timeout_add(250, watch_for_stall, &run);
    return;
  }
  if (run.elements.v4l2src == nullptr || run.head() != run.elements.v4l2src) return;
  GstPad* pad = gst_element_get_static_pad(run.elements.v4l2src, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    guard_source_frames, &run, nullptr);
  // A query's answer is changed once the peer gave it (PULL: after the query).
  // A chosen source's caps say its format already.
  if (kind_of(run.path()) == road_kind::encodebin && !source_chosen(run))
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
                      refuse_h264, nullptr, nullptr);
  gst_object_unref(pad);
  run.source_guard.watch = g_timeout_add(250, watch_for_stall, &run);
}

std::atomic<int> refused_streamon{0};
std::atomic<bool> device_gone{false};

// Both facts are in v4l2src's helpers' error logs only: the pool's for STREAMON, the
// allocator's for a dequeue that found the device gone (its text ends in strerror's).
void note_v4l2_failures(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
                        GstDebugMessage* message, gpointer) {
  const char* name = gst_debug_category_get_name(category);
  const char* text = gst_debug_message_get(message);
  if (level == GST_LEVEL_WARNING && counting_pool_drops && std::strcmp(name, "v4l2bufferpool") == 0 &&
      (g_str_has_prefix(text, "Dropping truncated buffer") || g_str_has_prefix(text, "Dropping corrupted buffer")))
    pool_drops.fetch_add(1);
  if (level != GST_LEVEL_ERROR) return;
  int error_number = 0;
  if (std::strcmp(name, "v4l2bufferpool") == 0 && std::sscanf(text, "error with STREAMON %d", &error_number) == 1) {
    refused_streamon.store(error_number);
  } else if (std::strcmp(name, "v4l2allocator") == 0 && g_str_has_prefix(text, "failed dequeuing a ") &&
             g_str_has_suffix(text, g_strerror(ENODEV))) {
    device_gone.store(true);
  }
}

// Messages posted while the pipeline starts already find this watch on the bus. on_bus is run by
// the main loop, so bus_data must stay valid for as long as the watch is there.
void install_bus_watch(GstElement* pipeline, GstBusFunc on_bus, gpointer bus_data) {
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  if (bus == nullptr) fatal_setup("bus", "gst_pipeline_get_bus(GST_PIPELINE(pipeline))", 1335);
  gst_bus_add_watch(bus, on_bus, bus_data);
  // gst_pipeline_get_bus returned a reference of our own; the watch and the pipeline keep the bus
  // alive without it.
  gst_object_unref(bus);
}

// Puts the elements of the chosen road into the pipeline, which link_path relies on. The two short
// roads return from inside the switch; the encodebin and Theora roads break out of it and share
// the code below.
void add_path_elements(capture_run& run, capture_path path) {
  GstElement* pipeline = run.pipeline;
  const element_table& elements = run.elements;
  switch (kind_of(path)) {
    case road_kind::capture_element:
      gst_bin_add_many(GST_BIN(pipeline), elements.h264capture_bin, elements.mysink, nullptr);
      console(gate::verbose, "gst_bin_add_many adding h264capture_bin, appsink\n");
      // No filter stands between the capture bin and the sink, so the caps on the appsink are what
      // hold the bin to the wanted H.264 form.
      gst_app_sink_set_caps(GST_APP_SINK(elements.mysink), run.h264_caps.get());
      return;
    case road_kind::camera:
      gst_bin_add_many(GST_BIN(pipeline), run.head(), elements.mysink, nullptr);
      console(gate::verbose, "gst_bin_add_many adding appsrc_webcam, appsink\n");
      return;
    case road_kind::encodebin:
    case road_kind::theora:
      break;
  }
  // gst_bin_add_many stops at the first null, so the elements listed before filter_JPEG have to
  // exist on these roads. One set serves both; which of them carry data is settled by link_path.
  gst_bin_add_many(GST_BIN(pipeline), run.head(), elements.conv, elements.myscale,
                   elements.myfilter, elements.enc, elements.identity, elements.mysink,
                   elements.filter_JPEG, nullptr);
  // Added whenever the camera offers MJPEG, even where the chain does not use it.
  if (run.plan.camera_mjpeg && elements.dec_jpeg != nullptr) {
    gst_bin_add(GST_BIN(pipeline), elements.dec_jpeg);
    console(gate::verbose, "gst_bin_add_many adding  jpegdec\n");
  }
  // The encodebin chains in link_path need ebin in the pipeline, while the Theora chains use enc,
  // added above.
  if (run.plan.useH264) {
    gst_bin_add(GST_BIN(pipeline), elements.ebin);
    console(gate::verbose, "gst_bin_add_many adding encodebin\n");
  } else {
    console(gate::verbose, "gst_bin_add_many not adding encodebin\n");
  }
}

// A camera source's "num-buffers": any negative limit means none, and the property
// takes -1 for that (a lower value would be refused with a warning).
int source_buffer_limit(const run_settings& settings) { return std::max(settings.num_buffers, -1); }

// The camera source, the Theora encoder and "identity" are made on the raw and JPEG
// roads alone (the encoder also wherever --debug reports its quality).
void set_element_properties(const capture_run& run) {
  const element_table& elements = run.elements;
  const run_settings& settings = run.settings;
  if (elements.v4l2src != nullptr)
    g_object_set(elements.v4l2src, "device", settings.input_device, "num-buffers",
                 source_buffer_limit(settings), "do-timestamp", TRUE, nullptr);
  if (elements.enc != nullptr) g_object_set(elements.enc, "quality", settings.quality, nullptr);
  // Asked for, a bitrate and a GOP hold on Theora too.
  if (elements.enc != nullptr && kind_of(run.path()) == road_kind::theora)
    apply_encoder_intent(elements.enc, settings.bitrate, settings.gop);
  if (console_on(gate::debug)) {
    int quality = 0;
    g_object_get(elements.enc, "quality", &quality, nullptr);
    console(gate::debug, "quality=%d\n", quality);
  }
  if (elements.identity != nullptr) g_object_set(elements.identity, "dump", TRUE, nullptr);
  g_object_set(elements.mysink, "sync", FALSE, nullptr);
  console(gate::debug, "G_BYTE_ORDER = %d\n", G_BYTE_ORDER);
  console(gate::debug, "geom = %dx%d\n", settings.width, settings.height);
  console(gate::debug, "rate = %d/%d\n", settings.frame_rate_numerator,
          settings.frame_rate_denominator);
}

// The raw and JPEG caps need sizes in multiples of 16; anything else falls back to
// 352x288. The H.264 caps and the profile were made before and keep the given size.
void apply_multiple_of_16_rule(capture_run& run) {
  // Width and height are replaced together: 640x360 fails because 360 is 22 * 16 + 8, and becomes
  // 352x288, not 640x352. Only run is changed, settings keep the size asked for, so caps built
  // from run.width and run.height must come after this.
  if (size_fits_raw_caps(run.width, run.height)) return;
  run.width = fallback_width;
  run.height = fallback_height;
  console(gate::either,
          "Width and Height are not in multiples of 16, setting default width and height\n");
}

// Points the capture element's camera source at the device. An element without a
// "source" object has no source to configure; it is linked all the same.
void configure_capture_bin_source(const capture_run& run) {
  GstElement* bin = run.elements.h264capture_bin;
  // Looked up first because g_object_get warns about a property that does not exist, and the type
  // is checked because the result is written into a GObject pointer.
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(bin), "source");
  if (property == nullptr || !G_IS_PARAM_SPEC_OBJECT(property)) return;
  GObject* source = nullptr;
  g_object_get(bin, "source", &source, nullptr);  // transfer full
  if (source == nullptr) return;
  // Gives back the reference from g_object_get on return; the bin goes on holding its source.
  object_holder<GObject> holder{source};
  g_object_set(source, "device", run.settings.input_device, "num-buffers",
               source_buffer_limit(run.settings), "do-timestamp", TRUE, nullptr);
}

bool link_chain(const std::vector<GstElement*>& chain) {
  for (std::size_t i = 0; i + 1 < chain.size(); ++i)
    if (!gst_element_link(chain[i], chain[i + 1])) return false;
  return true;
}

// The road's start up to the pictures its encoder takes. Where the road decision took a
// source, v4l2src is held to exactly it, and what the camera gives is decoded when it is
// no raw picture: MJPEG by the JPEG decoder, a node's H.264 by a parser and a decoder
// (added to the pipeline here). Otherwise, as the road always was: the JPEG caps and
// decoder on the MJPEG roads, and negotiation on the others.
std::vector<GstElement*> picture_chain(capture_run& run, capture_path path) {
  const element_handles& e = run.elements;
  GstElement* const head = run.head();
  if (!source_chosen(run)) {
    if (path == capture_path::encodebin_mjpeg_rate) return {head, e.dec_jpeg};
    if (path == capture_path::theora_mjpeg_rate) return {head, e.filter_JPEG, e.dec_jpeg};
    return {head};
  }
  // "filter_JPEG" holds v4l2src to the source, whatever its format.
  const camtap::source_caps& source = *run.choice->source;
  set_caps(e.filter_JPEG, chosen_source_caps(source));
  switch (camtap::kind_of_format(source.fourcc)) {
    case camtap::format_kind::mjpeg:
      return {head, e.filter_JPEG, e.dec_jpeg};
    case camtap::format_kind::h264: {
      const h264_decoder_pair decoder = make_h264_decoder();
      if (decoder.parser == nullptr) break;  // looked up before the choice: not expected
      gst_bin_add_many(GST_BIN(run.pipeline), decoder.parser, decoder.decoder, nullptr);
      return {head, e.filter_JPEG, decoder.parser, decoder.decoder};
    }
    case camtap::format_kind::raw:
    case camtap::format_kind::other:
      break;
  }
  return {head, e.filter_JPEG};
}

template <typename... Elements>
std::vector<GstElement*> then(std::vector<GstElement*> chain, Elements... more) {
  (chain.push_back(more), ...);
  return chain;
}

void link_path(capture_run& run, capture_path path) {
  const element_handles& e = run.elements;
  GstElement* const head = run.head();
  switch (path) {
    case capture_path::capture_bin_h264: {
      configure_capture_bin_source(run);
      run.chain = {e.h264capture_bin, e.mysink};
      const gboolean linked = link_chain(run.chain);
      console(gate::either, "gst_element_link_many  %s with h264capture_bin, appsink\n",
              outcome(linked));
      console(gate::either, "**************H264***************** \n");
      return;
    }
    case capture_path::camera_h264: {
      if (!run.reads_pipewire()) set_caps(e.appsrc_webcam, camera_h264_caps(run.camera.device));
      run.chain = {head, e.mysink};
      if (link_chain(run.chain)) {
        console(gate::either, "gst_element_link_many ret successfully with H264 support Camera \n");
        console(gate::either, "**************H264***************** \n");
      }
      if (!run.reads_pipewire()) run.camera.install(GST_APP_SRC(e.appsrc_webcam));
      return;
    }
    case capture_path::encodebin_raw_rate:
    case capture_path::encodebin_negotiated:
    case capture_path::encodebin_mjpeg_rate:
      run.chain = run.converts_ahead_of_encodebin ? then(picture_chain(run, path), e.conv, e.ebin, e.mysink)
                                                  : then(picture_chain(run, path), e.ebin, e.mysink);
      if (link_chain(run.chain)) {
        if (path == capture_path::encodebin_mjpeg_rate) {
          console(gate::either, "MJPEG suppors FrameRate\n");
          console(gate::either, "gst_element_link_many ret successfully with encodebin & dec_jpeg  \n");
        } else {
          console(gate::either, path == capture_path::encodebin_raw_rate
                                    ? "Raw Format supports FrameRate\n"
                                    : "Pipeline negotiation will decide the frame rate\n");
          console(gate::either, "gst_element_link_many ret successfully with encodebin \n");
        }
        console(gate::either, "**************H264***************** \n");
      }
      return;
    case capture_path::theora_raw_rate:
      run.chain = then(picture_chain(run, path), e.conv, e.myscale, e.myfilter, e.enc, e.mysink);
      link_chain(run.chain);
      console(gate::either, "Raw format supports FrameRate\n");
      console(gate::either, "**************Theora***************** \n");
      return;
    case capture_path::theora_mjpeg_rate: {
      // A chosen JPEG source may have another size than the picture: it is scaled.
      run.chain = source_chosen(run) ? then(picture_chain(run, path), e.conv, e.myscale, e.myfilter, e.enc, e.mysink)
                                     : then(picture_chain(run, path), e.enc, e.mysink);
      const gboolean linked = link_chain(run.chain);
      console(gate::either, "gst_element_link_many..... theoraenc && dec_jpeg %s\n",
              outcome(linked));
      console(gate::either, "MJPEG supports FrameRate\n");
      console(gate::either, "**************Theora***************** \n");
      return;
    }
    case capture_path::theora_negotiated:
      set_caps(e.myfilter, raw_caps_without_rate(run.width, run.height));
      run.chain = then(picture_chain(run, path), e.conv, e.myscale, e.myfilter, e.enc, e.mysink);
      link_chain(run.chain);
      console(gate::either, "Pipeline negotiation will decide the frame rate \n");
      console(gate::either, "**************Theora***************** \n");
      return;
  }
}

// A start that never completes (a capture element that produces nothing, say) must
// neither hang the process nor hide the hang-up: the wait goes in short steps, watching
// standard input, and gives up after start_timeout_s with an error on the bus, which
// ends the capture like any pipeline error.
constexpr int start_timeout_s = 10;

// Returns the state change result, with ASYNC meaning that time ran out. Each step waits up to 100
// ms, so ten seconds take about a hundred steps, and the deadline may be overrun by one step and
// one callback. while_starting is called unchecked and must hold a function.
GstStateChangeReturn wait_for_start(GstElement* pipeline, const std::function<void()>& while_starting) {
  const gint64 deadline = g_get_monotonic_time() + start_timeout_s * G_USEC_PER_SEC;
  for (;;) {
    while_starting();
    const GstStateChangeReturn reached =
        gst_element_get_state(pipeline, nullptr, nullptr, 100 * GST_MSECOND);
    if (reached != GST_STATE_CHANGE_ASYNC) return reached;
    // A hang-up ends the process with status 0, as a normal end. It is tested after the state, so
    // a start that has just completed is still returned.
    if (input_hung_up()) end_process(0);
    if (g_get_monotonic_time() >= deadline) return reached;
  }
}

void start_pipeline(capture_run& run, const std::function<void()>& while_starting) {
  GstElement* pipeline = run.pipeline;
  while_starting();
  // The result is only logged, since ASYNC is a usual answer here; the verdict comes from
  // wait_for_start.
  const GstStateChangeReturn set = gst_element_set_state(pipeline, GST_STATE_PLAYING);
  console(gate::debug, "gst_element_set_state returned %d (%s)\n", static_cast<int>(set),
          gst_element_state_change_return_get_name(set));
  const GstStateChangeReturn reached = wait_for_start(pipeline, while_starting);
  console(gate::debug, "gst_element_get_state returned %d (%s)\n", static_cast<int>(reached),
          gst_element_state_change_return_get_name(reached));
  if (reached == GST_STATE_CHANGE_ASYNC) {
    LOG_ERROR("'%s' did not start within %d s", GST_OBJECT_NAME(pipeline), start_timeout_s);
    // Posts to the bus on which install_bus_watch placed its watch, so on_bus gets this like an
    // error from an element.
    GST_ELEMENT_ERROR(pipeline, CORE, STATE_CHANGE,
                      ("The capture pipeline did not start within %d s", start_timeout_s),
                      ("no data came from the source"));
    run.start_failed = true;
  } else if (reached == GST_STATE_CHANGE_FAILURE) {
    LOG_ERROR("gst_element_get_state() failed for '%s'", GST_OBJECT_NAME(pipeline));
    run.start_failed = true;
  }
}

}  // namespace

// GStreamer's own console output of the pool's records, at the level camtap set for
// it: the warnings it lets through for its count of dropped frames stay unprinted.
void log_pool_as_before(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                        gint line, GObject* object, GstDebugMessage* message, gpointer data) {
  if (level == GST_LEVEL_WARNING && std::strcmp(gst_debug_category_get_name(category), "v4l2bufferpool") == 0) return;
  gst_debug_log_default(category, level, file, function, line, object, message, data);
}

void listen_for_v4l2_failures(bool count_drops) {
  // These errors only, and only where GST_DEBUG leaves the levels to camtap; with
  // --frame-info the pool's warnings too, for its dropped frames, which are then
  // printed no more than before.
  if (g_getenv("GST_DEBUG") == nullptr) {
    gst_debug_set_threshold_for_name("v4l2bufferpool", count_drops ? GST_LEVEL_WARNING : GST_LEVEL_ERROR);
    gst_debug_set_threshold_for_name("v4l2allocator", GST_LEVEL_ERROR);
    if (count_drops && gst_debug_remove_log_function(gst_debug_log_default) > 0)
      gst_debug_add_log_function(log_pool_as_before, nullptr, nullptr);
  }
  counting_pool_drops = count_drops;
  gst_debug_add_log_function(note_v4l2_failures, nullptr, nullptr);
}

int streamon_refusal() { return refused_streamon.load(); }
bool v4l2_camera_gone(GstElement* v4l2src, const char* device) {
  if (device_gone.exchange(false)) return true;
  // A camera unplugged while v4l2src waits in poll() fails the poll, not a dequeue: the
  // descriptor v4l2src still holds answers ENODEV then, and the node goes soon after.
  int fd = -1;
  g_object_get(v4l2src, "device-fd", &fd, nullptr);
  v4l2_capability caps;
  if (fd >= 0 && xioctl(fd, VIDIOC_QUERYCAP, &caps) == -1 && errno == ENODEV) return true;
  struct stat st;
  return stat(device, &st) != 0 && (errno == ENOENT || errno == ENODEV);
}

void stop_watching_source(capture_run& run) {
  stop_camera_controls(run);
  if (run.source_guard.watch != 0) g_source_remove(run.source_guard.watch);
  run.source_guard.watch = 0;
  end_reconnect(run);
}

void assemble_capture(capture_run& run, forwarder& output, GstBusFunc on_bus, gpointer bus_data,
                      const std::function<void()>& while_starting) {
  const run_settings& settings = run.settings;
  install_bus_watch(run.pipeline, on_bus, bus_data);
  const capture_path path = run.path();
  if (run.reads_pipewire()) {
    run.pipewire_head = GST_ELEMENT(gst_object_ref_sink(
        run.pipewire.make_source(path, settings.width, settings.height, settings.frame_rate_numerator,
                                 settings.frame_rate_denominator, source_buffer_limit(settings))));
  }
  add_path_elements(run, path);
  set_element_properties(run);
  apply_multiple_of_16_rule(run);
  if (source_chosen(run)) {
    // The rate the source gives, which the road decision found to be the asked one (an
    // interval the camera writes in its own terms, say 1001/30000 for 30000/1001).
    const camtap::fraction interval = run.choice->source->frame_interval;
    set_caps(run.elements.myfilter, raw_caps_with_rate(run.width, run.height, static_cast<int>(interval.denominator),
                                                       static_cast<int>(interval.numerator)));
  } else {
    set_caps(run.elements.myfilter, raw_caps_with_rate(run.width, run.height, settings.frame_rate_numerator,
                                                       settings.frame_rate_denominator));
    set_caps(run.elements.filter_JPEG, jpeg_caps(run.width, run.height, settings.frame_rate_numerator,
                                                 settings.frame_rate_denominator));
  }
  link_path(run, path);
  run.source_guard.held_up = [&output] { return output.holding_back(); };
  run.frame_count.flow_stopped_since = [&output](std::uint64_t since_us) { return output.flow_stopped_since(since_us); };
  guard_source(run);
  count_pipewire(run);
  if (run.head() == run.elements.v4l2src) listen_for_v4l2_failures(settings.frame_info != 0);
  prepare_reconnect(run, [&output] { output.describe_again(); });
  run.camera_back.on_reopen = [&run, &output] {
    output.describe_again();
    request_keyframe(run, [](const std::string&) {});
  };
  output.install(run.elements.mysink);
  // The camera's own frames need nothing of the pipeline on their way out when nothing
  // waits ahead of them: the feeder offers each to the forwarder first.
  if (path == capture_path::camera_h264 && !run.reads_pipewire() && settings.frame_info)
    run.camera.count_frames(run.frame_count.flow_stopped_since);
  if (path == capture_path::camera_h264 && !run.reads_pipewire()) {
    run.camera.set_outlet([&output](const guint8* bytes, size_t size, GstClockTime pts, bool idr) {
      return output.send_frame_at_once(bytes, size, pts, idr);
    });
  }
  console(gate::verbose, "Now reading %s\n", settings.input_device);
  start_camera_controls(run);
  start_pipeline(run, while_starting);
  console(gate::verbose, "Running\n");
}
