// SPDX-License-Identifier: MIT
#include "output/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/diag.h"
#include "base/threads.h"
#include "base/wire.h"
#include "link/sender.h"

// --- The output file ------------------------------------------------------------------

namespace {

// Why a file camtap makes could not be opened. No open of one follows a symbolic link
// in its place: whoever can plant one in the folder would have camtap write over the
// link's target.
std::string open_refusal(const char* name, int error_number) {
  struct stat link;
  if (error_number == ELOOP && lstat(name, &link) == 0 && S_ISLNK(link.st_mode))
    return "it is a symbolic link, which camtap does not write through";
  return g_strerror(error_number);
}

}  // namespace

// Written unbuffered from the forwarder, just before the parent gets the same bytes (and
// only when it gets them), so the file holds what the parent got and no exit has
// anything to flush.
class forwarder::output_copy {
 public:
  // Never blocks: a FIFO without a reader is opened later, by the forwarder.
  explicit output_copy(const char* name) : name_(name) {
    fd_ = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0 && errno == ENXIO) {
      defer_fifo();
      return;
    }
    if (fd_ < 0) {
      report_cannot_create(errno);
      return;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  }
  ~output_copy() {
    if (fd_ >= 0 && ::close(fd_) != 0) report_write_error(errno);
    if (fifo_ >= 0) ::close(fifo_);
  }
  output_copy(const output_copy&) = delete;
  output_copy& operator=(const output_copy&) = delete;

  const std::string& name() const { return name_; }
  // Whether there is a file to write (or one to open when the first buffer comes).
  bool made() const { return fd_ >= 0 || fifo_ >= 0; }

  void write(const std::uint8_t* bytes, std::size_t size) {
    if (fifo_ >= 0) open_fifo();
    if (fd_ < 0 || failed_) return;
    while (size > 0) {
      const ssize_t n = ::write(fd_, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        report_write_error(n < 0 ? errno : ENOSPC);
        return;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
    }
  }

 private:
  // A FIFO nobody reads yet. The FIFO found now is the one written: it is held by a
  // descriptor that opens nothing (O_PATH), and opened for writing through it, so a
  // name swapped in the meantime (for a link, say) is never looked up.
  void defer_fifo() {
    fifo_ = ::open(name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat found;
    if (fifo_ >= 0 && fstat(fifo_, &found) == 0 && S_ISFIFO(found.st_mode)) return;
    if (fifo_ >= 0) ::close(fifo_);
    fifo_ = -1;
    report_cannot_create(ENXIO);
  }
  // Waits for the FIFO's reader, on the forwarder thread.
  void open_fifo() {
    g_autofree gchar* held = g_strdup_printf("/proc/self/fd/%d", fifo_);
    fd_ = ::open(held, O_WRONLY | O_CLOEXEC);
    const int error_number = errno;
    ::close(fifo_);
    fifo_ = -1;
    if (fd_ < 0) report_cannot_create(error_number);
  }
  void report_cannot_create(int error_number) {
    console_err(gate::always, "camtap: cannot create output file '%s': %s\n", name_.c_str(),
                open_refusal(name_.c_str(), error_number).c_str());
  }
  void report_write_error(int error_number) {
    if (failed_) return;
    failed_ = true;
    console_err(gate::always, "camtap: cannot write output file '%s': %s; nothing more is written to it\n",
                name_.c_str(), g_strerror(error_number));
  }

  std::string name_;
  int fd_ = -1;
  int fifo_ = -1;        // a FIFO to open when the first buffer comes
  bool failed_ = false;  // after a write error nothing more is written to it
};

namespace {

std::uint64_t to_ms(GstClockTime t) { return t / GST_MSECOND; }

struct mapped_read {
  GstBuffer* buffer;
  GstMapInfo info{};
  bool ok;
  explicit mapped_read(GstBuffer* b) : buffer(b), ok(gst_buffer_map(b, &info, GST_MAP_READ)) {}
  ~mapped_read() {
    if (ok) gst_buffer_unmap(buffer, &info);
  }
};

void write_caps_file(const std::string& stream_file, GstCaps* caps) {
  g_autofree gchar* name = g_strdup_printf("%s.caps", stream_file.c_str());
  g_autofree gchar* text = gst_caps_to_string(caps);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    console_err(gate::always, "camtap: cannot create caps file '%s': %s\n", name, open_refusal(name, errno).c_str());
    return;
  }
  g_autofree gchar* line = g_strdup_printf("caps = '%s'\n", text);
  const std::size_t length = std::strlen(line);
  const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length);
  const int write_error = errno;
  if (::close(fd) != 0 || !written)
    console_err(gate::always, "camtap: cannot write caps file '%s': %s\n", name,
                g_strerror(written ? errno : write_error));
}

// The time the parent gets: the capture's running time. A stamp means little without
// its segment (x264enc starts its stamps 1000 hours in and its segment maps them back);
// a stamp without a time segment (the camera's own road) is a running time already.
GstClockTime running_time_of(GstSample* sample, GstClockTime timestamp) {
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (segment == nullptr || segment->format != GST_FORMAT_TIME || !GST_CLOCK_TIME_IS_VALID(timestamp))
    return timestamp;
  return gst_segment_to_running_time(segment, GST_FORMAT_TIME, timestamp);
}

// The description the caps give; the profile and level where they carry them.
stream_info stream_info_of(GstCaps* caps, const forwarding_plan& plan) {
  stream_info info;
  info.codec = plan.codec;
  info.encoder = plan.encoder;
  info.bitrate = plan.bitrate;
  info.gop = plan.gop;
  if (caps == nullptr || gst_caps_is_empty(caps)) return info;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gst_structure_get_int(s, "width", &info.width);
  gst_structure_get_int(s, "height", &info.height);
  if (!gst_structure_get_fraction(s, "framerate", &info.framerate_numerator, &info.framerate_denominator)) {
    info.framerate_numerator = 0;
    info.framerate_denominator = 1;
  }
  if (plan.h264) {
    if (const gchar* profile = gst_structure_get_string(s, "profile")) info.profile = profile;
    if (const gchar* level = gst_structure_get_string(s, "level")) info.level = level;
  }
  return info;
}

}  // namespace

forwarder::forwarder() = default;

forwarder::~forwarder() {
  {
    std::lock_guard hold(lock_);
    quitting_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  for (GstSample* sample : leftovers_) gst_sample_unref(sample);
  for (GstSample* sample : held_headers_) gst_sample_unref(sample);
  if (source_ != nullptr) gst_object_unref(source_);
  if (plan_.decoder != nullptr) gst_object_unref(plan_.decoder);
}

void forwarder::open_output(const char* name) { output_ = std::make_unique<output_copy>(name); }

void forwarder::plan(const forwarding_plan& plan) {
  if (plan_.decoder != nullptr) gst_object_unref(plan_.decoder);
  plan_ = plan;
  if (plan_.decoder != nullptr) gst_object_ref(plan_.decoder);
}

void forwarder::handle_caps(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) {
    // Said once, and only to who asked for details.
    if (!no_caps_said_) console(gate::verbose, "no caps\n");
    no_caps_said_ = true;
  } else if (output_) {
    // Nothing beside a stream file that could not be made (an empty name, a directory).
    if (output_->made()) write_caps_file(output_->name(), caps);
    caps_handled_ = true;  // written, or reported once
  } else if (plan_.decoder != nullptr) {
    // The replay's decoder is made when the replay starts, not to load its plug-in on
    // every capture, so its factory answers: its sink template is what an unlinked sink
    // pad of it accepts.
    console(gate::debug, "looking for sink pad to set capabilities\n");
    console(gate::debug, "looking for pad\n");  // the factory's sink template stands for it
    // 1.x buffers carry no caps; the replay gets them from the pushed samples, so the
    // decoder is only asked whether it accepts them.
    if (gst_element_factory_can_sink_all_caps(plan_.decoder, caps)) {
      console(gate::debug, "caps set\n");
      caps_handled_ = true;
    } else {
      console(gate::debug, "caps not set\n");
    }
  }
}

// A buffer a decoder can start from: not a delta unit. Theora's three header packets
// are no picture; an H.264 IDR access unit carries its parameter sets, and h264parse
// flags it a header too.
bool forwarder::starts_keyframe(GstBuffer* buffer) const {
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return false;
  return plan_.h264 || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER);
}

// What goes to the output file with each buffer the parent gets.
data_copy forwarder::file_copy() const {
  output_copy* copy = output_.get();
  return [copy](const std::uint8_t* data, std::size_t length) {
    if (copy != nullptr) copy->write(data, length);
  };
}

// New caps, or another H.264 profile in the stream: the description (with
// --stream-info) goes out before the buffer, and a size or rate other than the asked
// one is told. Only the forwarder does that: at once, false with nothing done.
bool forwarder::tell_stream(GstSample* sample, bool at_once) {
  GstCaps* caps = gst_sample_get_caps(sample);
  const bool new_caps = caps != nullptr && (!last_caps_ || !gst_caps_is_equal(caps, last_caps_.get()));
  std::string text;
  if (plan_.stream_info) {
    stream_info info = stream_info_of(caps, plan_);
    if (info.codec == "h264" && info.profile.empty()) {
      // Where the caps say nothing, the stream's own parameter set does.
      mapped_read bytes(gst_sample_get_buffer(sample));
      if (bytes.ok) {
        if (const auto read = h264_profile_level_of(bytes.info.data, bytes.info.size)) {
          profile_ = read->profile;
          level_ = read->level;
        }
      }
      info.profile = profile_;
      info.level = level_;
    }
    text = format_stream_info(info);
  }
  if (describe_again_.exchange(false)) described_.clear();
  const bool describe_now = plan_.stream_info && text != described_;
  if (!new_caps && !describe_now) return true;
  if (at_once) return false;
  if (new_caps) {
    tell_fallbacks(caps);
    last_caps_.reset(gst_caps_ref(caps));
  }
  if (describe_now) {
    send_stream_info(text);
    described_ = text;
  }
  return true;
}

// The controls' list goes before the buffer, by the forwarder only: at once, false.
bool forwarder::tell_waiting_controls(bool at_once) {
  std::string text;
  {
    std::lock_guard hold(lock_);
    if (!controls_waiting_) return true;
    if (at_once) return false;
    text = std::move(*controls_waiting_);
    controls_waiting_.reset();
    controls_told_ = text;
  }
  send_controls(text);
  return true;
}

void forwarder::tell_controls(std::string text) {
  std::lock_guard hold(lock_);
  if (text == controls_told_ && !controls_waiting_) return;
  controls_waiting_ = std::move(text);
}

// A size or rate other than the asked one, on the console and, to a parent that asked
// for the stream's description, as a warning on descriptor 3; once per caps. A parent
// that did not ask gets the events it always got.
void forwarder::tell_fallbacks(GstCaps* caps) {
  if (gst_caps_is_empty(caps)) return;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  const bool to_parent = plan_.stream_info;
  const auto tell = [to_parent](const std::string& text) {
    console(gate::always, "%s\n", text.c_str());
    if (to_parent) send_error(text.c_str(), nullptr, false);
  };
  int width = 0, height = 0;
  if (gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height) &&
      (width != plan_.width || height != plan_.height)) {
    tell(fallback_text("size", std::to_string(width) + "x" + std::to_string(height),
                       std::to_string(plan_.width) + "x" + std::to_string(plan_.height), plan_.size_reason));
  }
  int numerator = 0, denominator = 1;
  if (gst_structure_get_fraction(s, "framerate", &numerator, &denominator) && numerator > 0 &&
      plan_.rate_numerator > 0 && plan_.rate_denominator > 0 &&
      std::int64_t{numerator} * plan_.rate_denominator != std::int64_t{plan_.rate_numerator} * denominator) {
    tell(fallback_text("rate", std::to_string(numerator) + "/" + std::to_string(denominator),
                       std::to_string(plan_.rate_numerator) + "/" + std::to_string(plan_.rate_denominator),
                       plan_.rate_reason));
  }
}

// Theora's headers come again in mid-stream before the keyframe a keyframe request
// makes, with no time of their own: on the wire 0 and 0, the parent's clock taken back.
// They are held, and sent just before that keyframe with its start time.
bool forwarder::hold_repeated_header(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (plan_.h264 || !picture_sent_ || !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) ||
      GST_CLOCK_TIME_IS_VALID(GST_BUFFER_PTS(buffer)))
    return false;
  held_headers_.push_back(sample);
  return true;
}

void forwarder::send_held_headers(std::uint64_t start_ms) {
  const data_copy copy_out = file_copy();
  for (GstSample* header : held_headers_) {
    {
      const auto telling = frame_info_for(gst_sample_get_buffer(header));
      mapped_read bytes(gst_sample_get_buffer(header));
      if (bytes.ok)
        send_data(bytes.info.data, bytes.info.size, start_ms, 0, false, copy_out, telling ? &telling->info : nullptr);
    }
    gst_sample_unref(header);
  }
  held_headers_.clear();
}

// With --frame-info, what the parent is told of the buffer's frame: the capture's facts
// where the road's source gave them (a codec header has none: it is no frame), else
// camtap's own count and clock at the buffer's arrival. Only the sender of the buffer
// asks, just before it goes out, and keeps what it told once it went out (told()).
std::optional<forwarder::frame_telling> forwarder::frame_info_for(GstBuffer* buffer) const {
  if (!plan_.frame_info) return std::nullopt;
  frame_telling telling;
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER) && !plan_.h264) {
    telling.info.header = true;
    return telling;
  }
  std::optional<frame_facts> facts = frame_facts_of(buffer);
  if (!facts) {
    facts = frame_facts{};
    facts->sequence = unfacted_;
    facts->capture_us = static_cast<std::uint64_t>(g_get_monotonic_time());
    facts->wallclock_us = g_get_real_time();
    telling.counted_here = true;
  }
  telling.info = frame_info_of(*facts, last_facts_, starts_keyframe(buffer));
  telling.facts = facts;
  return telling;
}

void forwarder::told(const std::optional<frame_telling>& telling) {
  if (!telling || !telling->facts) return;
  last_facts_ = telling->facts;
  if (telling->counted_here) ++unfacted_;
}

// One sample to the output file and the parent; takes the sample's reference. At once
// (on the sink's streaming thread): only when that cannot wait; false, with the sample
// untouched and still the caller's, when it would.
bool forwarder::forward(GstSample* sample, bool at_once) {
  if (!tell_waiting_controls(at_once)) return false;
  if (!tell_stream(sample, at_once)) return false;
  if (hold_repeated_header(sample)) return true;
  if (at_once && !held_headers_.empty()) return false;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const gsize size = gst_buffer_get_size(buffer);
  const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
  const GstClockTime duration = GST_BUFFER_DURATION(buffer);
  if (!at_once) describe(sample);
  {
    mapped_read bytes(buffer);
    if (bytes.ok) {
      LOG_DEBUG("Writing READER_INPUT_DATA: %u bytes", static_cast<unsigned>(size));
      const data_times times = not_before(data_times_of(running_time_of(sample, timestamp), duration), last_start_ms_);
      const bool mark = keyframe_marks_ && starts_keyframe(buffer);
      const data_copy copy_out = file_copy();
      const auto telling = frame_info_for(buffer);
      const camtap::frame_info* info = telling ? &telling->info : nullptr;
      // Written straight from the buffer's memory: no copy of the payload.
      if (!at_once) {
        send_held_headers(times.start_ms);
        send_data(bytes.info.data, bytes.info.size, times.start_ms, times.end_ms, mark, copy_out, info);
      } else if (!send_data_at_once(bytes.info.data, bytes.info.size, times.start_ms, times.end_ms, mark, copy_out,
                                    info)) {
        return false;
      }
      told(telling);
      if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) picture_sent_ = true;
      last_start_ms_ = times.start_ms;
    }
  }
  if (at_once) describe(sample);

  if (!GST_CLOCK_TIME_IS_VALID(duration))
    console(gate::debug, "duration not set\n");
  else
    console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(duration)));
  console(gate::debug, "buffer size = %u\n", static_cast<unsigned>(size));
  gst_sample_unref(sample);
  if (plan_.num_buffers <= 0) console(gate::debug, "unref buffer %p\n", static_cast<void*>(buffer));
  return true;
}

// The sample's lines under --debug, and the stream's caps on its first stamped buffer.
void forwarder::describe(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstClockTime timestamp = GST_BUFFER_PTS(buffer);
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  if (!GST_CLOCK_TIME_IS_VALID(timestamp)) {
    console(gate::debug, "timestamp not set\n");
  } else {
    console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(timestamp)));
    if (!caps_handled_) handle_caps(sample);
  }
}

// --- The forwarder thread ---------------------------------------------------------------

bool forwarder::work_waiting() const {
  return !flow_stopped_ && (!leftovers_.empty() || (source_ != nullptr && announced_ > 0));
}

void forwarder::limit_queue() {
  if (source_ != nullptr)
    gst_app_sink_set_max_buffers(source_, flow_stopped_ ? held_buffers_limit : running_buffers_limit);
}

// A sample taken out of the sink joins the retained list at once, so the list is whole
// when the capture stops, whenever the flow lets the sample out.
bool forwarder::accept(GstSample* sample) {
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    gst_sample_unref(sample);
    console(gate::always, "empty buffer\n");
    return false;
  }
  if (plan_.num_buffers > 0) {
    retained_.emplace_back(gst_sample_ref(sample));
    console(gate::debug, "retained %zu, buffer=%p\n", retained_.size(), static_cast<void*>(buffer));
  }
  return true;
}

GstSample* forwarder::take_next() {
  if (!leftovers_.empty()) {
    GstSample* sample = leftovers_.front();
    leftovers_.pop_front();
    return sample;
  }
  --announced_;
  GstSample* sample = gst_app_sink_try_pull_sample(source_, 0);
  return sample != nullptr && accept(sample) ? sample : nullptr;
}

void forwarder::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    // forwarding_: the sink's thread may be sending a sample at once.
    changed_.wait(hold, [this] { return quitting_ || (!forwarding_ && work_waiting()); });
    if (quitting_) return;
    GstSample* sample = take_next();
    if (sample == nullptr) continue;
    forwarding_ = true;
    hold.unlock();
    forward(sample, false);
    hold.lock();
    forwarding_ = false;
    changed_.notify_all();
  }
}

// Under the lock: no sample is being sent, none waits, and the capture runs.
bool forwarder::nothing_ahead() const {
  return !forwarding_ && leftovers_.empty() && !output_ && source_ != nullptr;
}

// Under the lock: the pipeline would hand the frame on as it is. The sink's state is
// asked, since a paused pipeline holds its next frame back (the sink prerolls it).
bool forwarder::frame_may_skip_pipeline() const {
  if (!nothing_ahead() || announced_ != 0 || flow_stopped_ || finishing_ || plan_.num_buffers > 0 ||
      plan_.stream_info || plan_.frame_info || controls_waiting_ || !last_caps_ || !held_headers_.empty() ||
      console_on(gate::debug))
    return false;
  GST_OBJECT_LOCK(source_);
  const bool playing = GST_STATE(source_) == GST_STATE_PLAYING && GST_STATE_PENDING(source_) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK(source_);
  return playing;
}

bool forwarder::send_frame_at_once(const std::uint8_t* bytes, std::size_t size, GstClockTime pts, bool keyframe) {
  std::unique_lock hold(lock_);
  // An empty frame takes the pipeline, where the sink reports it.
  if (size == 0 || !frame_may_skip_pipeline()) return false;
  forwarding_ = true;
  hold.unlock();
  LOG_DEBUG("Writing READER_INPUT_DATA: %u bytes", static_cast<unsigned>(size));
  const data_times times = not_before(data_times_of(pts, GST_CLOCK_TIME_NONE), last_start_ms_);
  // The camera's own road is H.264: no Theora header waits for this frame's time.
  const bool sent = send_data_at_once(bytes, size, times.start_ms, times.end_ms, keyframe_marks_ && keyframe, {});
  if (sent) last_start_ms_ = times.start_ms;
  hold.lock();
  forwarding_ = false;
  if (finishing_) changed_.notify_all();
  return sent;
}

GstFlowReturn forwarder::cb_new_buffer(GstAppSink*, gpointer data) {
  auto* self = static_cast<forwarder*>(data);
  console(gate::debug, "new_buffer\n");
  std::unique_lock hold(self->lock_);
  ++self->announced_;
  if (self->flow_stopped_) {
    console(gate::debug, "buffer waiting for client\n");
    return GST_FLOW_OK;
  }
  // Nothing ahead of it, nobody sending, no file to write: the sample may go out from
  // this thread, without the forwarder's wake-up, when descriptor 4 takes it at once.
  if (self->nothing_ahead() && self->announced_ == 1) {
    --self->announced_;
    GstSample* sample = gst_app_sink_try_pull_sample(self->source_, 0);
    if (sample == nullptr || !self->accept(sample)) return GST_FLOW_OK;
    self->forwarding_ = true;
    hold.unlock();
    const bool sent = self->forward(sample, true);
    hold.lock();
    self->forwarding_ = false;
    // It would have waited: the forwarder takes it, before anything that came since.
    if (!sent) self->leftovers_.push_front(sample);
    // Sent: the forwarder has nothing to do, and a wake-up per frame for nothing is
    // what sending here saves. Only a finish waiting for this send hears of it.
    if (sent && !self->finishing_) return GST_FLOW_OK;
  }
  self->changed_.notify_all();
  return GST_FLOW_OK;
}

GstFlowReturn forwarder::cb_new_preroll_buffer(GstAppSink* sink, gpointer) {
  console(gate::debug, "new_preroll_buffer\n");
  sample_holder sample{gst_app_sink_pull_preroll(sink)};
  if (!sample) return GST_FLOW_ERROR;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) {
    console(gate::always, "empty preroll_buffer\n");
    return GST_FLOW_ERROR;
  }
  console(gate::debug, gst_sample_get_caps(sample.get()) != nullptr ? "preroll caps found\n" : "no preroll caps\n");
  console(gate::debug, "offset = %llu\n", static_cast<unsigned long long>(GST_BUFFER_OFFSET(buffer)));
  console(gate::debug, "timestamp = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_PTS(buffer))));
  console(gate::debug, "duration = %llu\n", static_cast<unsigned long long>(to_ms(GST_BUFFER_DURATION(buffer))));
  return GST_FLOW_OK;
}

void forwarder::cb_eos(GstAppSink*, gpointer) {
  // The end of stream reaches the parent through the bus watch at once; what the flow
  // still holds stays in the sink for the forwarder.
  console(gate::debug, "End of Stream\n");
}

void forwarder::install(GstElement* mysink) {
  static GstAppSinkCallbacks callbacks = {cb_eos, cb_new_preroll_buffer, cb_new_buffer, nullptr, {}};
  // A 1.x appsink holds end of stream until its queue is empty; held samples must not
  // keep the parent from hearing of it.
  gst_app_sink_set_wait_on_eos(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_drop(GST_APP_SINK(mysink), FALSE);
  gst_app_sink_set_callbacks(GST_APP_SINK(mysink), &callbacks, this, nullptr);
  {
    std::lock_guard hold(lock_);
    if (source_ != nullptr) gst_object_unref(source_);
    source_ = GST_APP_SINK(gst_object_ref(mysink));
    announced_ = 0;
    limit_queue();
  }
  if (thread_.joinable()) return;
  // Without the forwarder no buffer that must wait could reach the parent.
  if (const int refused = start_thread(thread_, &forwarder::run, this); refused != 0)
    fatal_exit(fatal_text("forwarder thread", refused));
}

bool forwarder::holding_back() {
  std::lock_guard hold(lock_);
  return flow_stopped_ || forwarding_ || !leftovers_.empty() || announced_ > 0;
}

void forwarder::set_flow_stopped(bool stopped) {
  std::lock_guard hold(lock_);
  if (flow_stopped_ && !stopped) resumed_at_us_ = g_get_monotonic_time();
  flow_stopped_ = stopped;
  limit_queue();
  changed_.notify_all();
}

void forwarder::end_capture() {
  std::lock_guard hold(lock_);
  if (source_ != nullptr) {
    while (GstSample* sample = gst_app_sink_try_pull_sample(source_, 0))
      if (accept(sample)) leftovers_.push_back(sample);
    gst_object_unref(source_);
    source_ = nullptr;
    announced_ = 0;
  }
  changed_.notify_all();
}

std::vector<sample_holder> forwarder::take_retained() {
  std::lock_guard hold(lock_);
  return std::move(retained_);
}

void forwarder::finish() {
  std::unique_lock hold(lock_);
  finishing_ = true;
  wait_watching_input(hold, changed_, [this] { return !forwarding_ && (flow_stopped_ || leftovers_.empty()); });
  finishing_ = false;
  const std::size_t dropped = leftovers_.size();
  for (GstSample* sample : leftovers_) gst_sample_unref(sample);
  leftovers_.clear();
  quitting_ = true;
  changed_.notify_all();
  hold.unlock();
  if (dropped > 0)
    console_err(gate::always, "camtap: %zu buffers held back by flow control were not sent\n", dropped);
  if (thread_.joinable()) thread_.join();
  // Headers sent again that no keyframe followed: with the last time sent, if the flow runs.
  if (!flow_stopped_ && !held_headers_.empty()) send_held_headers(last_start_ms_);
  hold.lock();
  quitting_ = false;
  if (source_ != nullptr) gst_object_unref(source_);
  source_ = nullptr;
  std::unique_ptr<output_copy> file = std::move(output_);
  hold.unlock();
  file.reset();  // its close may report an error: not under the lock
}

GstPad* find_pad(GstIterator* iterator) {
  console(gate::debug, "looking for pad\n");
  GValue item = G_VALUE_INIT;
  for (;;) {
    switch (gst_iterator_next(iterator, &item)) {
      case GST_ITERATOR_OK: {
        auto* pad = GST_PAD(g_value_dup_object(&item));
        g_value_unset(&item);
        return pad;
      }
      case GST_ITERATOR_DONE:
        return nullptr;
      case GST_ITERATOR_RESYNC:
        console(gate::debug, "rollback changes to items\n");
        gst_iterator_resync(iterator);
        break;
      case GST_ITERATOR_ERROR:
        console(gate::debug, "wrong parameters were given\n");
        return nullptr;
      default:
        console(gate::always, "unexpected return from gst_iterator_next()\n");
        break;
    }
  }
}
