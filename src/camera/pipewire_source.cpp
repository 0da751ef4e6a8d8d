// SPDX-License-Identifier: MIT
#include "camera/pipewire_source.h"

#include <gst/video/video.h>
#include <pipewire/pipewire.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>

#include "base/diag.h"
#include "base/threads.h"
#include "link/sender.h"

// Tells when the node goes, or the daemon with it: pipewiresrc 0.3.65 posts nothing
// then and waits for ever. Where camtap connects by itself: a registry of its own, on a
// PipeWire thread of its own, whose connection dies with the daemon (GStreamer's device
// provider cannot serve here, as beside a running pipewiresrc it hangs or crashes it).
// Over a given descriptor there is one connection, pipewiresrc's: a second client on it
// would garble both, so only the descriptor's hang-up is watched, and nothing is read.
// The registry also knows every node of the camera's name, so that one made again under
// it (a camera plugged back in: another id and serial) is found for --reconnect.
// Asked for the camera's controls, it binds the node it follows, lists the node's
// controls whenever the node says its properties changed, and sets them there.
class pipewire_node_watch {
 public:
  using listing = std::function<void(std::vector<camtap::pipewire_control> controls)>;

  // `gone(message, details, node)` runs on the watch's thread, once (the node's going
  // and the daemon's each once, for a run that outlives the node's).
  using report = std::function<void(const std::string& message, const std::string& details, bool node)>;
  // Until report_to, what goes is kept, and told then.
  pipewire_node_watch(const camtap::pipewire_camera& camera, int fd)
      : name_(camera.name), serial_(camera.serial), where_(camtap::pipewire_connection_name(fd)) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("camtap-node-watch", nullptr);
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    if (fd >= 0) {
      hang_up_ = pw_loop_add_io(pw_thread_loop_get_loop(loop_), fd, SPA_IO_HUP | SPA_IO_ERR, false, on_hang_up, this);
    } else if ((context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0)) != nullptr &&
               (core_ = pw_context_connect(context_, nullptr, 0)) != nullptr) {
      pw_core_add_listener(core_, &core_listener_, &core_events, this);
      registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
      pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
      registry_sync_ = pw_core_sync(core_, PW_ID_CORE, 0);  // the globals there now come before it
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_start(loop_);
  }
  ~pipewire_node_watch() {
    if (loop_ != nullptr) pw_thread_loop_stop(loop_);
    forget_node();
    if (hang_up_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), hang_up_);
    if (registry_ != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    if (core_ != nullptr) pw_core_disconnect(core_);
    if (context_ != nullptr) pw_context_destroy(context_);
    if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  }
  pipewire_node_watch(const pipewire_node_watch&) = delete;
  pipewire_node_watch& operator=(const pipewire_node_watch&) = delete;

  // The main thread's, under the loop's lock (the watch thread holds it while it runs).
  void report_to(report gone) {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    gone_ = std::move(gone);
    for (const auto& [message, details, node] : std::exchange(untold_, {})) tell(message, details, node);
    pw_thread_loop_unlock(loop_);
  }
  // After the node went, the daemon's going is still told.
  void outlive_the_node() {
    if (loop_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    outlive_node_ = true;
    pw_thread_loop_unlock(loop_);
  }
  // The serial of a node of the camera's name there now, the newest; "" for none (and
  // always without a registry, over a given descriptor).
  std::string node_named() {
    if (registry_ == nullptr) return {};  // with a registry, a loop
    pw_thread_loop_lock(loop_);
    std::string serial;
    for (const auto& [id, named] : named_)
      if (serial.empty() || std::strtoull(named.c_str(), nullptr, 10) > std::strtoull(serial.c_str(), nullptr, 10))
        serial = named;
    pw_thread_loop_unlock(loop_);
    return serial;
  }
  // From now on the node with this serial is the one whose going is told.
  void follow(const std::string& serial) {
    if (registry_ == nullptr) return;
    pw_thread_loop_lock(loop_);
    serial_ = serial;
    node_told_ = false;
    node_id_ = SPA_ID_INVALID;
    for (const auto& [id, named] : named_)
      if (named == serial) node_id_ = id;
    forget_node();
    bind_node();
    pw_thread_loop_unlock(loop_);
  }

  // Only camtap's own connection reaches the node's controls.
  bool reaches_controls() const { return registry_ != nullptr; }
  // From now on each list of the node's controls goes to `listed`, on the watch's
  // thread: one when the node is bound, and one after each change it tells.
  void list_controls(listing listed) {
    if (!reaches_controls()) return;
    pw_thread_loop_lock(loop_);
    listed_ = std::move(listed);
    bind_node();
    pw_thread_loop_unlock(loop_);
  }
  // After list_controls: whether the list that follows every set asked before has gone
  // to `listed`; false when there is no node to ask (gone) or no such list comes within
  // `patience` (a silent daemon).
  bool controls_listed(std::chrono::seconds patience) {
    if (!reaches_controls()) return false;
    pw_thread_loop_lock(loop_);
    const bool nothing_to_ask = node_ == nullptr && registry_known_;
    // Sets still on their way list the controls once they are through.
    const std::uint64_t due = sets_in_flight_ ? listing_ + 1 : listing_after_now();
    const std::uint64_t sets = sets_asked_;
    pw_thread_loop_unlock(loop_);
    if (nothing_to_ask) return false;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock hold(results_lock_);
    const auto listed = [&] { return finished_ >= due && finished_covers_ >= sets; };
    wait_watching_input(hold, listed_again_,
                        [&] { return listed() || unbound_ || std::chrono::steady_clock::now() >= deadline; });
    return listed();
  }
  bool node_bound() {
    if (!reaches_controls()) return false;
    pw_thread_loop_lock(loop_);
    const bool bound = node_ != nullptr;
    pw_thread_loop_unlock(loop_);
    return bound;
  }
  // Asks the node to set one control; the list follows. False while no node is bound.
  // Sets go out one batch at a time, each control's newest value once, so a parent
  // that sends them faster than the daemon takes them fills no buffer of PipeWire's.
  bool set_control(const camtap::pipewire_control& control, std::int32_t value) {
    if (!reaches_controls()) return false;
    pw_thread_loop_lock(loop_);
    const bool bound = node_ != nullptr;
    if (bound) {
      waiting_sets_.insert_or_assign(control.property, std::pair{control, value});
      set_values_[control.property] = value;
      ++sets_asked_;
      if (!sets_in_flight_) send_sets();
    }
    pw_thread_loop_unlock(loop_);
    return bound;
  }

 private:
  // Under the loop's lock. Binds the followed node, when controls are asked for.
  void bind_node() {
    if (!listed_ || node_ != nullptr || node_id_ == SPA_ID_INVALID) return;
    node_ = static_cast<pw_node*>(pw_registry_bind(registry_, node_id_, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node_ == nullptr) return;
    pw_node_add_listener(node_, &node_listener_, &node_events, this);
    set_unbound(false);
    start_listing();
  }
  void set_unbound(bool unbound) {
    {
      std::lock_guard hold(results_lock_);
      unbound_ = unbound;
    }
    listed_again_.notify_all();
  }
  // The sets waiting, then a round trip that says the node has taken them.
  void send_sets() {
    for (const auto& [property, set] : std::exchange(waiting_sets_, {})) {
      std::uint8_t buffer[256];
      spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      pw_node_set_param(node_, SPA_PARAM_Props, 0, camtap::pipewire_control_setting(&builder, set.first, set.second));
    }
    sets_sent_ = sets_asked_;
    sets_in_flight_ = true;
    sets_sync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  }
  // A listing that starts after every request sent so far (one under way was asked for
  // before them): its number. Without a node, the one its binding starts.
  std::uint64_t listing_after_now() {
    if (node_ == nullptr) return listing_ + 1;
    if (!gathering_) {
      start_listing();
      return listing_;
    }
    again_ = true;
    return listing_ + 1;
  }
  void forget_node() {
    if (node_ == nullptr) return;
    spa_hook_remove(&node_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(node_));
    node_ = nullptr;
    gathering_ = again_ = sets_in_flight_ = false;  // its answers will not come
    waiting_sets_.clear();
    sets_sent_ = sets_asked_;  // the sets it did not take are over too
    param_flags_.clear();
    set_values_.clear();  // a camera back is at its own settings
    set_unbound(true);
  }
  // The node's PropInfo and Props params, then a round trip that says they are all in.
  void start_listing() {
    gathering_ = true;
    ++listing_;
    listing_covers_ = sets_sent_;
    gathered_ = {};
    pw_node_enum_params(node_, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(node_, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    listing_sync_ = pw_core_sync(core_, PW_ID_CORE, 0);
  }
  void finish_listing() {
    gathering_ = false;
    if (listed_) listed_(gathered_.controls(set_values_));
    {
      std::lock_guard hold(results_lock_);
      finished_ = listing_;
      finished_covers_ = listing_covers_;
    }
    listed_again_.notify_all();
    if (std::exchange(again_, false)) start_listing();
  }
  static void on_node_info(void* self, const pw_node_info* info) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PARAMS) == 0) return;
    bool changed = false;
    for (uint32_t i = 0; i < info->n_params; ++i) {
      const spa_param_info& param = info->params[i];
      if (param.id != SPA_PARAM_Props && param.id != SPA_PARAM_PropInfo) continue;
      // The flags' serial bit turns over with each change; their first sight is the
      // binding's, which lists the controls anyway.
      const auto [seen, first] = watch.param_flags_.try_emplace(param.id, param.flags);
      if (!first && std::exchange(seen->second, param.flags) != param.flags) changed = true;
    }
    if (changed && watch.node_ != nullptr) watch.listing_after_now();
  }
  static void on_node_param(void* self, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if (watch.gathering_) watch.gathered_.take(id, param);
  }
  static void on_core_done(void* self, uint32_t id, int seq) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if (id != PW_ID_CORE) return;
    if (seq == watch.registry_sync_ && !watch.registry_known_) {
      watch.registry_known_ = true;
      if (watch.node_ == nullptr) watch.set_unbound(true);  // the node went before it was seen
    }
    if (watch.sets_in_flight_ && seq == watch.sets_sync_) {
      watch.sets_in_flight_ = false;
      if (!watch.waiting_sets_.empty()) {
        watch.send_sets();
      } else {
        watch.listing_after_now();
      }
    }
    if (watch.gathering_ && seq == watch.listing_sync_) watch.finish_listing();
  }

  void tell(const std::string& message, const std::string& details, bool node) {
    if (!gone_) {
      untold_.push_back({message, details, node});
      return;
    }
    if (node && node_told_) return;
    gone_(message, details, node);
    if (node && outlive_node_) {
      node_told_ = true;
    } else {
      gone_ = [](const std::string&, const std::string&, bool) {};  // nothing more is told
    }
  }
  void daemon_gone(const std::string& how) {
    tell("The PipeWire daemon went away (" + where_ + ")",
         how + " while camera '" + name_ + "' (serial " + serial_ + ") was read", false);
  }
  static void on_global(void* self, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (serial != nullptr && name != nullptr && watch.name_ == name) watch.named_[id] = serial;
    if (serial != nullptr && watch.serial_ == serial) {
      watch.node_id_ = id;
      watch.bind_node();
    }
  }
  static void on_global_remove(void* self, uint32_t id) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    watch.named_.erase(id);
    if (id != watch.node_id_) return;
    watch.node_id_ = SPA_ID_INVALID;
    watch.forget_node();
    watch.tell("The PipeWire camera '" + watch.name_ + "' went away",
               "node " + watch.name_ + " (serial " + watch.serial_ + ") was removed", true);
  }
  // An error on the core itself is the connection's: the daemon closed it or died.
  static void on_core_error(void* self, uint32_t id, int, int res, const char* message) {
    if (id != PW_ID_CORE) return;
    static_cast<pipewire_node_watch*>(self)->daemon_gone(std::string("its connection failed: ") +
                                                         (message != nullptr ? message : "") + " (" +
                                                         g_strerror(-res) + ")");
  }
  static void on_hang_up(void* self, int, uint32_t) {
    auto& watch = *static_cast<pipewire_node_watch*>(self);
    // A hang-up stays: left in the loop, it would wake the watch for ever.
    pw_loop_destroy_source(pw_thread_loop_get_loop(watch.loop_), watch.hang_up_);
    watch.hang_up_ = nullptr;
    watch.daemon_gone("the daemon closed its end of the connection");
  }
  static constexpr pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, on_global, on_global_remove};
  static constexpr pw_core_events core_events = {PW_VERSION_CORE_EVENTS, nullptr, on_core_done, nullptr,
                                                 on_core_error, nullptr, nullptr, nullptr};
  static constexpr pw_node_events node_events = {PW_VERSION_NODE_EVENTS, on_node_info, on_node_param};

  std::string name_, serial_, where_;
  report gone_;  // the watch thread's
  struct loss {
    std::string message, details;
    bool node;
  };
  std::vector<loss> untold_;  // before report_to
  bool outlive_node_ = false, node_told_ = false;
  // The node's controls, under the loop's lock: the bound node, the listing being
  // gathered (and whether another is asked for after it), the values camtap set, and
  // the flags of the params whose change asks for a new list.
  listing listed_;
  pw_node* node_ = nullptr;
  spa_hook node_listener_{};
  bool gathering_ = false, again_ = false;
  int registry_sync_ = -1, listing_sync_ = -1, sets_sync_ = -1;
  // The sets not yet sent (the newest value of each property), whether a batch is on
  // its way, and the sets counted as asked, as sent, and as sent before the listing
  // under way started.
  std::map<std::uint32_t, std::pair<camtap::pipewire_control, std::int32_t>> waiting_sets_;
  bool sets_in_flight_ = false;
  std::uint64_t sets_asked_ = 0, sets_sent_ = 0, listing_covers_ = 0;
  bool registry_known_ = false;  // the globals there at the start have come
  std::uint64_t listing_ = 0;  // the number of the last listing started
  camtap::pipewire_control_listing gathered_;
  std::map<std::uint32_t, std::int32_t> set_values_;
  std::map<uint32_t, uint32_t> param_flags_;
  // The listings done, for controls_listed.
  std::mutex results_lock_;
  std::condition_variable listed_again_;
  std::uint64_t finished_ = 0;  // the number of the last listing done
  std::uint64_t finished_covers_ = 0;  // the sets sent before it
  bool unbound_ = false;         // no node is bound, and none will be by itself
  // Under the loop's lock: the nodes of the camera's name, by id (PipeWire gives a
  // freed id out again; serials only grow).
  std::map<uint32_t, std::string> named_;
  uint32_t node_id_ = SPA_ID_INVALID;
  pw_thread_loop* loop_ = nullptr;
  spa_source* hang_up_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook core_listener_{}, registry_listener_{};
};

namespace {

// A failure to reach the node: said on standard error and as the fatal report.
[[noreturn]] void camera_failure(const std::string& text) {
  console_err(gate::always, "%s\n", text.c_str());
  fatal_exit(text);
}

// How long a call that waits on the daemon may take, at the start or the end.
constexpr std::chrono::seconds daemon_patience{5};

// PipeWire 0.3.65 waits on the daemon with no bound (the device provider's probe) or
// a long one (pipewiresrc's stop). Such a call runs on a thread of its own while the
// main thread waits for it as for the senders, watching the hang-up (the stop signals
// have their own thread); past the patience camtap gives up with a fatal report that
// names the connection, and the thread is left behind as the process ends. The state
// the two share outlives whichever of them is done first.
template <typename Result>
Result within_patience(std::function<Result()> call, int fd) {
  struct exchange {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Result> result;  // guarded by lock
  };
  auto shared = std::make_shared<exchange>();
  const int refused = start_detached([shared, call] {
    Result result = call();
    std::lock_guard hold(shared->lock);
    shared->result = std::move(result);
    shared->changed.notify_all();
  });
  if (refused != 0) return call();  // no thread to spare: the call waits unbounded, as it would
  const auto deadline = std::chrono::steady_clock::now() + daemon_patience;
  std::unique_lock hold(shared->lock);
  wait_watching_input(hold, shared->changed,
                      [&] { return shared->result.has_value() || std::chrono::steady_clock::now() >= deadline; });
  if (!shared->result) {
    hold.unlock();
    const std::string who = fd >= 0 ? "the PipeWire connection on " + camtap::pipewire_connection_name(fd)
                                    : "the PipeWire daemon at " + camtap::pipewire_connection_name(fd);
    camera_failure(who + " did not answer within " + std::to_string(daemon_patience.count()) + " s");
  }
  return std::move(*shared->result);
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
  const std::string target(camtap::pipewire_target_of(device));
  cameras_ = within_patience<std::vector<camtap::pipewire_camera>>(
      [provider, fd, named = !target.empty()] {
        std::vector<camtap::pipewire_camera> found = camtap::pipewire_cameras_of(provider);
        gst_object_unref(provider);
        if (!named) camtap::mark_session_default(found, fd);  // a named node needs no default
        return found;
      },
      fd);
  camera_ = camtap::choose_pipewire_camera(cameras_, target);
  if (camera_ == nullptr) {
    // A connection that died meanwhile lists nothing: that is the fault, not the node.
    const std::string lost = camtap::pipewire_reachable(fd);
    if (!lost.empty()) camera_failure(lost);
    camera_failure("no PipeWire camera " + (target.empty() ? std::string("at all") : "'" + target + "'") +
                   "; the cameras: " + camtap::pipewire_camera_list(cameras_));
  }
  console(gate::verbose, "PipeWire camera %s (serial %s): %s\n", camera_->name.c_str(), camera_->serial.c_str(),
          camera_->description.c_str());
  if (console_on(gate::debug)) {
    g_autofree gchar* formats = gst_caps_to_string(camera_->formats.get());
    console(gate::debug, "PipeWire formats: %s\n", formats);
  }
  // After the probe: the device provider and this connection at once hang the daemon's
  // answers to one of them (see above).
  watch_ = std::make_unique<pipewire_node_watch>(*camera_, fd_);
}

bool pipewire_source::reaches_controls() const { return watch_->reaches_controls(); }

void pipewire_source::list_controls(std::function<void(std::vector<camtap::pipewire_control>)> listed) {
  watch_->list_controls(std::move(listed));
}

bool pipewire_source::controls_listed(bool must) const {
  if (watch_->controls_listed(daemon_patience)) return true;
  if (must)
    camera_failure("the PipeWire camera '" + camera_->name + "' did not list its controls within " +
                   std::to_string(daemon_patience.count()) + " s");
  return false;
}

bool pipewire_source::node_bound() const { return watch_->node_bound(); }

bool pipewire_source::set_control(const camtap::pipewire_control& control, std::int32_t value) {
  return watch_->set_control(control, value);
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
  num_buffers_ = num_buffers;
  target_ = camera_->serial;
  pipewiresrc_ = new_pipewiresrc();
  GstElement* filter = gst_element_factory_make("capsfilter", "pipewire_caps");
  GstElement* decoder = decode_jpeg ? gst_element_factory_make("jpegdec", "pipewire_jpegdec") : nullptr;
  if (filter == nullptr || (decode_jpeg && decoder == nullptr))
    fatal_call("gst_element_factory_make(pipewire source)", 1501);
  g_object_set(filter, "caps", caps.get(), nullptr);

  gst_bin_add_many(GST_BIN(bin), pipewiresrc_, filter, decoder, nullptr);
  if (!gst_element_link_many(pipewiresrc_, filter, decoder, nullptr))
    fatal_call("gst_element_link_many(pipewire source)", 1502);
  GstPad* out = gst_element_get_static_pad(decoder != nullptr ? decoder : filter, "src");
  gst_element_add_pad(bin, gst_ghost_pad_new("src", out));
  gst_object_unref(out);

  watch_->report_to([this](const std::string& message, const std::string& details, bool node) {
    (node ? node_gone_ : daemon_gone_) = true;
    // An unplugged V4L2 camera ends the capture with an error; so does this.
    std::lock_guard hold(source_lock_);
    GST_ELEMENT_ERROR(pipewiresrc_, RESOURCE, NOT_FOUND, ("%s", message.c_str()), ("%s", details.c_str()));
  });
  return bin;
}

// pipewiresrc for the node `target_` names, its frames watched (a reference of its own).
GstElement* pipewire_source::new_pipewiresrc() {
  GstElement* source = gst_element_factory_make("pipewiresrc", "pipewiresrc");
  if (source == nullptr) fatal_call("gst_element_factory_make(pipewire source)", 1501);
  gst_object_ref_sink(source);
  // WirePlumber links only a stream that says its media type (pipewiresrc says none),
  // and the serial names this node alone.
  GstStructure* stream = gst_structure_new("props", "media.type", G_TYPE_STRING, "Video", "media.role",
                                           G_TYPE_STRING, "Camera", nullptr);
  g_object_set(source, "target-object", target_.c_str(), "stream-properties", stream, "client-name", "camtap",
               "do-timestamp", TRUE, "num-buffers", num_buffers_, nullptr);
  gst_structure_free(stream);
  if (fd_ >= 0) g_object_set(source, "fd", fd_, nullptr);
  GstPad* produced = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(produced, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    on_source_data, this, nullptr);
  gst_object_unref(produced);
  return source;
}

void pipewire_source::outlive_node_loss() { watch_->outlive_the_node(); }

std::string pipewire_source::node_again() const { return watch_->node_named(); }

void pipewire_source::read_node(const std::string& target) {
  node_gone_ = false;
  target_ = target;
  watch_->follow(target);
  // A new pipewiresrc: 0.3.65's, started again, stamps its frames with its clock's
  // offset on top (the clock goes on counting from the last stream's time), so every
  // time after the restart would be as late again as the pipeline is old.
  GstElement* fresh = new_pipewiresrc();
  GstElement* bin = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(pipewiresrc_)));
  GstPad* produced = gst_element_get_static_pad(pipewiresrc_, "src");
  GstPad* taker = gst_pad_get_peer(produced);
  gst_object_unref(produced);
  GstElement* old = nullptr;
  {
    std::lock_guard hold(source_lock_);
    old = std::exchange(pipewiresrc_, fresh);
  }
  gst_bin_remove(GST_BIN(bin), old);
  gst_object_unref(old);
  gst_bin_add(GST_BIN(bin), fresh);
  GstPad* fresh_out = gst_element_get_static_pad(fresh, "src");
  if (taker == nullptr || gst_pad_link(fresh_out, taker) != GST_PAD_LINK_OK)
    fatal_call("gst_pad_link(pipewire source)", 1502);
  gst_object_unref(fresh_out);
  gst_object_unref(taker);
  gst_object_unref(bin);
}

GstStateChangeReturn pipewire_source::stop_pipeline(GstElement* pipeline) const {
  return within_patience<GstStateChangeReturn>([pipeline] { return gst_element_set_state(pipeline, GST_STATE_NULL); },
                                               fd_);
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
  if (change_said_.exchange(true)) return;
  g_autofree gchar* was = gst_caps_to_string(first_caps_.get());
  std::lock_guard hold(source_lock_);
  GST_ELEMENT_ERROR(pipewiresrc_, STREAM, FORMAT,
                    ("The PipeWire camera '%s' changed its format", camera_->name.c_str()),
                    ("from %s to %s", was, now.c_str()));
}
