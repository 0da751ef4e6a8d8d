// SPDX-License-Identifier: MIT
#include "camera/pipewire_source.h"

#include <gst/video/video.h>
#include <pipewire/pipewire.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/diag.h"
#include "link/sender.h"

// Tells when the node goes: pipewiresrc 0.3.65 posts nothing then and waits for ever.
// A registry of its own, on a PipeWire thread of its own: GStreamer's device provider
// cannot serve here, as beside a running pipewiresrc it hangs or crashes it (0.3.65).
class pipewire_node_watch {
 public:
  // `gone` runs on the watch's thread, once.
  pipewire_node_watch(std::string serial, std::function<void()> gone)
      : serial_(std::move(serial)), gone_(std::move(gone)) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("camtap-node-watch", nullptr);
    if (loop_ == nullptr) return;
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (context_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ != nullptr) {
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      spa_zero(listener_);
      pw_registry_add_listener(registry_, &listener_, &events, this);
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }
  ~pipewire_node_watch() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  }
  pipewire_node_watch(const pipewire_node_watch&) = delete;
  pipewire_node_watch& operator=(const pipewire_node_watch&) = delete;

 private:
  static void on_global(void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    if (serial != nullptr && watch.serial_ == serial) watch.node_id_ = id;
  }
  static void on_global_remove(void* self, uint32_t id) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if (id != watch.node_id_ || !watch.gone_) return;
    watch.gone_();
    watch.gone_ = nullptr;
  }
  static constexpr pw_registry_events events = {PW_VERSION_REGISTRY_EVENTS, on_global, on_global_remove};

  std::string serial_;
  std::function<void()> gone_;  // the watch thread's
  uint32_t node_id_ = SPA_ID_INVALID;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook listener_{};
};

namespace {

// A failure to reach the node: said on standard error and as the fatal report.
[[noreturn]] void camera_failure(const std::string& text) {
  console_err(gate::always, "%s\n", text.c_str());
  fatal_exit(text);
}

}  // namespace

pipewire_source::pipewire_source() = default;

pipewire_source::~pipewire_source() {
  watch_.reset();  // before the element it reports on
  if (pipewiresrc_ != nullptr) gst_object_unref(pipewiresrc_);
}

void pipewire_source::open(const char* device, int fd) {
  fd_ = fd;
  GstElementFactory* source_factory = gst_element_factory_find("pipewiresrc");
  if (source_factory == nullptr) {
    // As for any element missing at start-up.
    console(gate::always, "Failed to create element of type '%s'\n", "pipewiresrc");
    flush_events();
    end_process(-1);
  }
  gst_object_unref(source_factory);
  const std::string unreachable = camtap::pipewire_reachable(fd);
  if (!unreachable.empty()) camera_failure(unreachable);

  // Probed once, before pipewiresrc connects: PipeWire 0.3.65's provider and source in
  // one process at once hang or crash (a started provider frees its registry twice when
  // it stops; a probe beside a running source spins in the source's thread).
  GstDeviceProvider* provider = camtap::make_pipewire_provider(fd);
  if (provider == nullptr) camera_failure("no PipeWire device provider (install gstreamer1.0-pipewire)");
  cameras_ = camtap::pipewire_cameras_of(provider);
  gst_object_unref(provider);
  const std::string target(camtap::pipewire_target_of(device));
  if (target.empty()) camtap::mark_session_default(cameras_, fd);  // a named node needs no default
  camera_ = camtap::choose_pipewire_camera(cameras_, target);
  if (camera_ == nullptr) {
    camera_failure("no PipeWire camera " + (target.empty() ? std::string("at all") : "'" + target + "'") +
                   "; the cameras: " + camtap::pipewire_camera_list(cameras_));
  }
  console(gate::verbose, "PipeWire camera %s (serial %s): %s\n", camera_->name.c_str(), camera_->serial.c_str(),
          camera_->description.c_str());
  if (console_on(gate::debug)) {
    g_autofree gchar* formats = gst_caps_to_string(camera_->formats.get());
    console(gate::debug, "PipeWire formats: %s\n", formats);
  }
}

camtap::camera_flags pipewire_source::probe(bool allow_native_h264, int width, int height,
                                            int frame_rate_numerator, int frame_rate_denominator) const {
  return camtap::probe_pipewire_camera(*camera_, allow_native_h264, width, height, frame_rate_numerator,
                                       frame_rate_denominator);
}

GstElement* pipewire_source::make_source(camtap::capture_path path, int width, int height,
                                         int frame_rate_numerator, int frame_rate_denominator, int num_buffers) {
  bool decode_jpeg = false;
  const camtap::owned_caps caps = camtap::pipewire_source_caps(*camera_, path, width, height, frame_rate_numerator,
                                                                frame_rate_denominator, &decode_jpeg);
  {
    g_autofree gchar* text = gst_caps_to_string(caps.get());
    console(gate::verbose, "PipeWire asks %s for %s\n", camera_->name.c_str(), text);
  }
  GstElement* bin = gst_bin_new("pipewire_camera");
  pipewiresrc_ = gst_element_factory_make("pipewiresrc", "pipewiresrc");
  if (pipewiresrc_ != nullptr) gst_object_ref_sink(pipewiresrc_);
  GstElement* filter = gst_element_factory_make("capsfilter", "pipewire_caps");
  GstElement* decoder = decode_jpeg ? gst_element_factory_make("jpegdec", "pipewire_jpegdec") : nullptr;
  if (pipewiresrc_ == nullptr || filter == nullptr || (decode_jpeg && decoder == nullptr))
    fatal_call("gst_element_factory_make(pipewire source)", 1501);

  // WirePlumber links only a stream that says its media type (pipewiresrc says none),
  // and the serial names this node alone.
  GstStructure* stream = gst_structure_new("props", "media.type", G_TYPE_STRING, "Video", "media.role",
                                           G_TYPE_STRING, "Camera", nullptr);
  g_object_set(pipewiresrc_, "target-object", camera_->serial.c_str(), "stream-properties", stream, "client-name",
               "camtap", "do-timestamp", TRUE, "num-buffers", num_buffers, nullptr);
  gst_structure_free(stream);
  if (fd_ >= 0) g_object_set(pipewiresrc_, "fd", fd_, nullptr);
  g_object_set(filter, "caps", caps.get(), nullptr);

  gst_bin_add_many(GST_BIN(bin), pipewiresrc_, filter, decoder, nullptr);
  if (!gst_element_link_many(pipewiresrc_, filter, decoder, nullptr))
    fatal_call("gst_element_link_many(pipewire source)", 1502);
  GstPad* out = gst_element_get_static_pad(decoder != nullptr ? decoder : filter, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
  gst_object_unref(out);

  GstPad* produced = gst_element_get_static_pad(pipewiresrc_, "src");
  gst_pad_add_probe(produced, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_source_data, this, nullptr);
  gst_object_unref(produced);

  // Over a descriptor there is one connection, pipewiresrc's: a second client on it
  // would garble both, so the node is watched only where camtap connects by itself.
  if (fd_ < 0) {
    GstElement* reporter = pipewiresrc_;
    const std::string name = camera_->name;
    const std::string serial = camera_->serial;
    watch_ = std::make_unique<pipewire_node_watch>(serial, [reporter, name, serial] {
      // An unplugged V4L2 camera ends the capture with an error; so does this.
      GST_ELEMENT_ERROR(reporter, RESOURCE, NOT_FOUND, ("The PipeWire camera '%s' went away", name.c_str()),
                        ("node %s (serial %s) was removed", name.c_str(), serial.c_str()));
    });
  }
  return bin;
}

// On the streaming thread. The road was chosen for the node's first format; a change
// of format would stop it with a bare "not negotiated", or (PipeWire 0.3.65, which
// sends no new caps) feed the encoder frames of another size under the old caps, so it
// is said plainly instead. A raw frame smaller than the first format's frame is such a
// change; a compressed format has no size to hold it to.
GstPadProbeReturn pipewire_source::on_source_data(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto& source = *static_cast<pipewire_source*>(self);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    const gsize size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    if (source.frame_size_ == 0 || size >= source.frame_size_) return GST_PAD_PROBE_OK;
    source.node_format_changed("a frame of " + std::to_string(size) + " bytes where one of " +
                               std::to_string(source.frame_size_) + " was due");
    return GST_PAD_PROBE_DROP;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (source.first_caps_ == nullptr) {
    source.first_caps_.reset(gst_caps_ref(caps));
    GstVideoInfo video;
    if (gst_structure_has_name(gst_caps_get_structure(caps, 0), "video/x-raw") &&
        gst_video_info_from_caps(&video, caps))
      source.frame_size_ = GST_VIDEO_INFO_SIZE(&video);
    return GST_PAD_PROBE_OK;
  }
  if (gst_caps_is_equal(caps, source.first_caps_.get())) return GST_PAD_PROBE_OK;
  g_autofree gchar* now = gst_caps_to_string(caps);
  source.node_format_changed(now);
  return GST_PAD_PROBE_DROP;
}

// Said once: what follows the error is dropped until the capture ends.
void pipewire_source::node_format_changed(const std::string& now) {
  if (change_said_) return;
  change_said_ = true;
  g_autofree gchar* was = gst_caps_to_string(first_caps_.get());
  GST_ELEMENT_ERROR(pipewiresrc_, STREAM, FORMAT,
                    ("The PipeWire camera '%s' changed its format", camera_->name.c_str()),
                    ("from %s to %s", was, now.c_str()));
}
