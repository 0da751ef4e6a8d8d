// SPDX-License-Identifier: MIT
#include "camtap/pipewire.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/utils/json.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace camtap {

// substr clips to the length of the text, so a device shorter than the scheme compares unequal and
// needs no length check of its own.
bool is_pipewire_input(std::string_view device) { return device.substr(0, pipewire_scheme.size()) == pipewire_scheme; }

// The result views the characters of `device`, so that text must outlive it. It is empty both for
// a device without the scheme and for the bare scheme, so only is_pipewire_input tells the two
// apart; choose_pipewire_camera reads an empty target as "no camera named".
std::string_view pipewire_target_of(std::string_view device) {
  return is_pipewire_input(device) ? device.substr(pipewire_scheme.size()) : std::string_view{};
}

// With PIPEWIRE_REMOTE unset and only XDG_RUNTIME_DIR=/run/user/1000 set, this gives
// /run/user/1000/pipewire-0. A remote that starts with a slash is taken as the whole path, and no
// folder is consulted.
std::string pipewire_socket_path() {
  // As PipeWire's clients find it: the remote's name, in the first runtime folder set.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  // An empty variable counts as unset, which also guarantees that name.front() below has a
  // character to read.
  const std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.front() == '/') return name;
  for (const char* variable : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* dir = std::getenv(variable);
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  }
  // The missing leading slash is how pipewire_reachable recognises that no folder was found.
  return name;  // no folder: PipeWire refuses to connect, and the text says what was tried
}

// Empty text means reachable; anything else is the reason, ready to show to a user. A descriptor
// of 0 or more is examined as it stands, while a negative one stands for the default daemon, which
// is tried with a short connection of its own.
std::string pipewire_reachable(int fd) {
  if (fd >= 0) {
    struct stat st;
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      return "descriptor " + std::to_string(fd) + " is no socket connected to PipeWire";
    // A socket keeps its peer's address after the peer closed; only the hang-up tells.
    pollfd connection{fd, POLLRDHUP, 0};
    // The timeout of 0 makes this a look at the present state, not a wait. POLLRDHUP has to be
    // requested in the events above; POLLHUP and POLLERR are reported unasked.
    if (poll(&connection, 1, 0) == 1 && (connection.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0)
      return "the PipeWire connection on descriptor " + std::to_string(fd) + " is closed (its peer hung up)";
    return {};
  }
  const std::string path = pipewire_socket_path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.front() != '/')
    return "no PipeWire socket (" + path + "): neither PIPEWIRE_RUNTIME_DIR nor XDG_RUNTIME_DIR is set";
  // The comparison is >= because the terminating null needs a byte too: with Linux's 108-byte
  // sun_path the longest path accepted has 107 characters, and the copy below then fills the field
  // exactly.
  if (path.size() >= sizeof address.sun_path) return "no PipeWire socket at " + path + ": the path is too long";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // This socket only finds out whether something accepts connections at the path. It is closed
  // straight after connect, with nothing sent over it.
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::string("socket: ") + std::strerror(errno);
  const int connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno is saved before close, which may overwrite it and so spoil the reason reported below.
  const int error_number = errno;
  close(probe);
  if (connected != 0) return "no PipeWire daemon at " + path + ": " + std::strerror(error_number);
  return {};
}

std::string pipewire_connection_name(int fd) {
  return fd >= 0 ? "descriptor " + std::to_string(fd) : pipewire_socket_path();
}

// Null when GStreamer has no such provider installed; otherwise the caller owns the reference
// returned. A negative fd leaves the property alone, so the provider makes its own connection.
GstDeviceProvider* make_pipewire_provider(int fd) {
  GstDeviceProvider* provider = gst_device_provider_factory_get_by_name("pipewiredeviceprovider");
  if (provider != nullptr && fd >= 0) g_object_set(provider, "fd", fd, nullptr);
  return provider;
}

namespace {

// A null structure, a missing field and a field that is not a string all give empty text, so
// callers need no checks of their own. The text is copied and outlives the structure.
std::string text_field(const GstStructure* properties, const char* field) {
  const gchar* value = properties != nullptr ? gst_structure_get_string(properties, field) : nullptr;
  return value != nullptr ? value : "";
}

// The number is read from text: "1009" gives 1009, while a missing field or text without leading
// digits gives 0, the same as a priority of 0.
int int_field(const GstStructure* properties, const char* field) {
  const std::string text = text_field(properties, field);
  return text.empty() ? 0 : std::atoi(text.c_str());
}

}  // namespace

std::vector<pipewire_camera> pipewire_cameras_of(GstDeviceProvider* provider) {
  std::vector<pipewire_camera> cameras;
  GList* devices = gst_device_provider_get_devices(provider);
  for (GList* item = devices; item != nullptr; item = item->next) {
    GstDevice* device = GST_DEVICE(item->data);
    // Devices of other classes, such as microphones, are passed over; their references are still
    // released with the list at the end.
    if (!gst_device_has_classes(device, "Video/Source")) continue;
    GstStructure* properties = gst_device_get_properties(device);
    pipewire_camera camera;
    camera.name = text_field(properties, "node.name");
    camera.serial = text_field(properties, "object.serial");
    camera.description = text_field(properties, "node.description");
    if (camera.description.empty()) camera.description = camera.name;
    camera.priority = int_field(properties, "priority.session");
    // The camera takes over the reference that gst_device_get_caps returns. Where there is none,
    // empty caps stand in, so the format searches further down can loop over them without a null
    // check.
    camera.formats.reset(gst_device_get_caps(device));
    if (camera.formats == nullptr) camera.formats.reset(gst_caps_new_empty());
    if (properties != nullptr) gst_structure_free(properties);
    cameras.push_back(std::move(camera));
  }
  g_list_free_full(devices, gst_object_unref);
  // Sorting by node name makes the list read the same whatever order the provider reports. It also
  // decides which camera is met first in choose_pipewire_camera.
  std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return cameras;
}

namespace {

// One question to the daemon over a connection of its own, answered before its loop
// ends: the registry's globals are offered to `take` until one binds an object, whose
// answers to what it was asked come before the second round trip's end.
class registry_question {
 public:
  registry_question() = default;
  registry_question(const registry_question&) = delete;
  registry_question& operator=(const registry_question&) = delete;
  virtual ~registry_question() = default;

  // Blocks the calling thread until an answer, a core error or the timeout ends the loop. No
  // failure is reported: the subclass just keeps whatever arrived, possibly nothing. Ask once per
  // object, because bound_ and bound_synced_ are not reset afterwards.
  void ask() {
    pw_init(nullptr, nullptr);
    loop_ = pw_main_loop_new(nullptr);
    if (loop_ == nullptr) return;
    pw_context* context = pw_context_new(pw_main_loop_get_loop(loop_), nullptr, 0);
    if (context != nullptr) {
      core_ = pw_context_connect(context, nullptr, 0);
      if (core_ != nullptr) {
        pw_core_add_listener(core_, &core_listener_, &core_events, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registry_listener_, &registry_events, this);
        // A daemon that never answers must not hold up the start.
        timespec patience{2, 0};
        spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(loop_), on_timeout, this);
        // Two seconds from now (the false means relative), fired once because the interval is
        // null. The limit covers both round trips together, not each of them.
        pw_loop_update_timer(pw_main_loop_get_loop(loop_), timer, &patience, nullptr, false);
        sync_ = pw_core_sync(core_, PW_ID_CORE, 0);
        pw_main_loop_run(loop_);
        // Teardown runs from the inside out: the proxies live on the core's connection, the core
        // in the context, and the context on the loop. Another order would leave one of them using
        // something already freed.
        if (bound_ != nullptr) pw_proxy_destroy(bound_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        pw_core_disconnect(core_);
      }
      pw_context_destroy(context);
    }
    pw_main_loop_destroy(loop_);
  }

 protected:
  // The object bound for a global offered, its listener added and its questions sent;
  // null to let it pass.
  virtual pw_proxy* take(pw_registry* registry, uint32_t id, const char* type, const spa_dict* props) = 0;

 private:
  static void on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& question = *static_cast<registry_question*>(data);
    // The first object bound ends the search; globals offered after it are ignored, even if they
    // would match as well.
    if (question.bound_ == nullptr && props != nullptr) question.bound_ = question.take(question.registry_, id, type, props);
  }
  static void on_done(void* data, uint32_t id, int seq) {
    auto& question = *static_cast<registry_question*>(data);
    // Only the answer to the latest sync counts, since sync_ is replaced when the second round
    // trip starts.
    if (id != PW_ID_CORE || seq != question.sync_) return;
    // The registry's globals came before the first answer, the bound object's before
    // the second.
    if (question.bound_ != nullptr && !question.bound_synced_) {
      question.bound_synced_ = true;
      question.sync_ = pw_core_sync(question.core_, PW_ID_CORE, question.sync_);
      return;
    }
    pw_main_loop_quit(question.loop_);
  }
  static void on_error(void* data, uint32_t id, int, int, const char*) {
    // An error on another object does not end the question: the pending sync or the timer still
    // does.
    if (id == PW_ID_CORE) pw_main_loop_quit(static_cast<registry_question*>(data)->loop_);
  }
  static void on_timeout(void* data, uint64_t) { pw_main_loop_quit(static_cast<registry_question*>(data)->loop_); }

  static constexpr pw_core_events core_events = {PW_VERSION_CORE_EVENTS, nullptr, on_done, nullptr, on_error,
                                                 nullptr, nullptr, nullptr};
  static constexpr pw_registry_events registry_events = {PW_VERSION_REGISTRY_EVENTS, on_global, nullptr};

  pw_main_loop* loop_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_proxy* bound_ = nullptr;
  int sync_ = 0;
  bool bound_synced_ = false;
  spa_hook core_listener_{}, registry_listener_{};
};

// The value the "default" metadata holds for `key` on the whole session (subject 0).
class default_metadata_query : public registry_question {
 public:
  explicit default_metadata_query(const char* key) : key_(key) {}
  // Empty when the daemon cannot be reached, has no "default" metadata, does not hold the key, or
  // did not send it in time; the caller cannot tell these apart.
  std::string value() {
    ask();
    return value_;
  }

 private:
  // The type is tested before the name because only metadata objects are of interest, and a
  // session may hold several under other names. No request follows the bind: the listener receives
  // the properties that the daemon sends for a newly bound metadata object.
  pw_proxy* take(pw_registry* registry, uint32_t id, const char* type, const spa_dict* props) override {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0) return nullptr;
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::strcmp(name, "default") != 0) return nullptr;
    auto* metadata = static_cast<pw_metadata*>(pw_registry_bind(registry, id, type, PW_VERSION_METADATA, 0));
    if (metadata != nullptr) pw_metadata_add_listener(metadata, &listener_, &metadata_events, this);
    return reinterpret_cast<pw_proxy*>(metadata);
  }
  static int on_property(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto& query = *static_cast<default_metadata_query*>(data);
    // PW_ID_CORE is 0, which is also the subject for session-wide values. A null key or value
    // announces a removal and is skipped, so value_ keeps what it had.
    if (subject == PW_ID_CORE && key != nullptr && value != nullptr && query.key_ == key) query.value_ = value;
    return 0;
  }
  static constexpr pw_metadata_events metadata_events = {PW_VERSION_METADATA_EVENTS, on_property};

  std::string key_;
  std::string value_;
  spa_hook listener_{};
};

// The controls of the node with a serial: its PropInfo and Props params.
class node_controls_query : public registry_question {
 public:
  explicit node_controls_query(std::string serial) : serial_(std::move(serial)) {}
  // The controls are moved out of the listing, so this is meant to be called once per query, as
  // ask() is.
  std::vector<camera_control> controls() {
    ask();
    std::vector<camera_control> listed;
    for (pipewire_control& c : listing_.controls()) listed.push_back(std::move(c.control));
    return listed;
  }

 private:
  // The serial is compared as text. It identifies the node better than the global id, which
  // PipeWire may give to another object once the first is gone.
  pw_proxy* take(pw_registry* registry, uint32_t id, const char* type, const spa_dict* props) override {
    const char* serial = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || serial == nullptr || serial_ != serial) return nullptr;
    auto* node = static_cast<pw_node*>(pw_registry_bind(registry, id, type, PW_VERSION_NODE, 0));
    if (node == nullptr) return nullptr;
    pw_node_add_listener(node, &listener_, &node_events, this);
    // Starting at 0, with the largest count and no filter, asks for every param of the kind. Both
    // requests go out before the second sync, so their answers arrive before the loop ends.
    pw_node_enum_params(node, 0, SPA_PARAM_PropInfo, 0, UINT32_MAX, nullptr);
    pw_node_enum_params(node, 0, SPA_PARAM_Props, 0, UINT32_MAX, nullptr);
    return reinterpret_cast<pw_proxy*>(node);
  }
  static void on_param(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    static_cast<node_controls_query*>(data)->listing_.take(id, param);
  }
  static constexpr pw_node_events node_events = {PW_VERSION_NODE_EVENTS, nullptr, on_param};

  std::string serial_;
  pipewire_control_listing listing_;
  spa_hook listener_{};
};

// {"name": "NODE"}, as a session manager writes a default node.
std::string name_in(const std::string& json) {
  spa_json whole, object;
  spa_json_init(&whole, json.c_str(), json.size());
  if (spa_json_enter_object(&whole, &object) <= 0) return {};
  char key[64];
  while (spa_json_get_string(&object, key, sizeof key) > 0) {
    char name[512];
    if (std::strcmp(key, "name") == 0) return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
    const char* skipped = nullptr;
    // Steps over the value of a key that is not wanted; otherwise the next turn would read that
    // value as a key.
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return {};
}

}  // namespace

void mark_session_default(std::vector<pipewire_camera>& cameras, int fd) {
  // Over a given descriptor there is one connection, which the stream needs: no second
  // client goes over it, and the rule below chooses.
  if (fd >= 0 || cameras.empty()) return;
  const std::string name = name_in(default_metadata_query("default.video.source").value());
  // Each camera's mark is rewritten, so an old default does not survive a second call. The test
  // for an empty name keeps a camera without a node name from matching an unanswered question.
  for (pipewire_camera& camera : cameras) camera.session_default = !name.empty() && camera.name == name;
}

// An empty result may mean a given descriptor, a node without controls or a daemon that did not
// answer. The call can block for as long as registry_question waits.
std::vector<camera_control> pipewire_node_controls(const pipewire_camera& camera, int fd) {
  if (fd >= 0) return {};  // that one connection is the stream's
  return node_controls_query(camera.serial).controls();
}

// A named target either matches a node name or serial exactly or gives null; there is no falling
// back to another camera. The pointer leads into `cameras` and is valid only while that vector is
// unchanged. Call mark_session_default first if the session's choice is to count.
const pipewire_camera* choose_pipewire_camera(const std::vector<pipewire_camera>& cameras,
                                              std::string_view target) {
  const pipewire_camera* chosen = nullptr;
  for (const pipewire_camera& camera : cameras) {
    if (!target.empty()) {
      if (camera.name == target || camera.serial == target) return &camera;
      continue;
    }
    // The session's default wins over a higher priority, even one already held in `chosen`, hence
    // the immediate return.
    if (camera.session_default) return &camera;
    // Serials are compared as numbers because as text "9" would sort after "10". With equal
    // priorities, serial 58 beats 41: the node that appeared later.
    const auto newer = [](const pipewire_camera& a, const pipewire_camera& b) {
      return std::strtoull(a.serial.c_str(), nullptr, 10) > std::strtoull(b.serial.c_str(), nullptr, 10);
    };
    if (chosen == nullptr || camera.priority > chosen->priority ||
        (camera.priority == chosen->priority && newer(camera, *chosen)))
      chosen = &camera;
  }
  return chosen;
}

// Gives for example "cam0 (serial 41, Front camera), cam1 (serial 42)". The description is left
// out when it equals the name, as it does for a node that had none.
std::string pipewire_camera_list(const std::vector<pipewire_camera>& cameras) {
  std::string list;
  for (const pipewire_camera& camera : cameras) {
    if (!list.empty()) list += ", ";
    list += camera.name + " (serial " + camera.serial;
    if (camera.description != camera.name) list += ", " + camera.description;
    list += ")";
  }
  return list.empty() ? "none" : list;
}

namespace {

// pipewire_source_caps compares these three by address, so a media variable there must be assigned
// from these constants and not from a literal with the same text.
constexpr const char* raw_media = "video/x-raw";
constexpr const char* jpeg_media = "image/jpeg";
constexpr const char* h264_media = "video/x-h264";

// Whether a structure's field holds `value`: the value itself, in its range or its list.
bool field_holds_int(const GstStructure* s, const char* field, int value) {
  const GValue* held = gst_structure_get_value(s, field);
  if (held == nullptr) return true;  // no constraint
  GValue wanted = G_VALUE_INIT;
  g_value_init(&wanted, G_TYPE_INT);
  g_value_set_int(&wanted, value);
  // An intersection handles a single value, a range and a list alike: 1280 meets the range 640 to
  // 1920, but not the list {640, 1920}. Only the yes or no is needed, so no result is stored.
  const bool holds = gst_value_intersect(nullptr, held, &wanted) != FALSE;
  g_value_unset(&wanted);
  return holds;
}

bool offers_size(const GstStructure* s, int width, int height) {
  return field_holds_int(s, "width", width) && field_holds_int(s, "height", height);
}

// The frame-interval rule of the V4L2 probe: a rate matches by the cross products in 32
// bits, and a range counts by its highest rate only.
bool offers_rate_in(const GValue* rates, int numerator, int denominator) {
  // A missing rate matches nothing, unlike a missing width or height, which matches any size.
  if (rates == nullptr) return false;
  if (GST_VALUE_HOLDS_FRACTION(rates)) {
    // Denominator and numerator are swapped because the rule works on intervals: 30/1 frames a
    // second is passed as 1 and 30, an interval of 1/30 second.
    return interval_matches(static_cast<std::uint32_t>(gst_value_get_fraction_denominator(rates)),
                            static_cast<std::uint32_t>(gst_value_get_fraction_numerator(rates)), numerator,
                            denominator);
  }
  // For a range of 5/1 to 30/1, a request for 30/1 matches and one for 15/1 does not, although it
  // lies inside.
  if (GST_VALUE_HOLDS_FRACTION_RANGE(rates)) return offers_rate_in(gst_value_get_fraction_range_max(rates), numerator, denominator);
  if (GST_VALUE_HOLDS_LIST(rates)) {
    for (guint i = 0; i < gst_value_list_get_size(rates); ++i)
      if (offers_rate_in(gst_value_list_get_value(rates, i), numerator, denominator)) return true;
  }
  return false;
}

bool offers_rate(const GstStructure* s, int numerator, int denominator) {
  return offers_rate_in(gst_structure_get_value(s, "framerate"), numerator, denominator);
}

// What was asked, as a test of one of the node's formats.
struct asked_format {
  int width, height, numerator, denominator;
  bool size(const GstStructure* s) const { return offers_size(s, width, height); }
  bool size_and_rate(const GstStructure* s) const { return size(s) && offers_rate(s, numerator, denominator); }
};

// The first structure of a media type that satisfies `fits`, or null.
template <typename Fits>
const GstStructure* find_format(const GstCaps* formats, const char* media, Fits fits) {
  // The node's own order is kept, so where several structures fit, the one it lists first is used.
  for (guint i = 0; i < gst_caps_get_size(formats); ++i) {
    const GstStructure* s = gst_caps_get_structure(formats, i);
    if (gst_structure_has_name(s, media) && fits(s)) return s;
  }
  return nullptr;
}

// The node's first format of a structure (a list gives its first entry).
std::string format_of(const GstStructure* s) {
  // The list {NV12, YUY2} gives NV12. A structure without a format, or with one that is not text,
  // gives an empty string, and the caller then leaves the format open.
  const GValue* held = gst_structure_get_value(s, "format");
  if (held != nullptr && GST_VALUE_HOLDS_LIST(held) && gst_value_list_get_size(held) > 0)
    held = gst_value_list_get_value(held, 0);
  return held != nullptr && G_VALUE_HOLDS_STRING(held) ? g_value_get_string(held) : "";
}

}  // namespace

camera_flags probe_pipewire_camera(const pipewire_camera& camera, bool allow_native_h264, int width, int height,
                                   int frame_rate_numerator, int frame_rate_denominator) {
  const GstCaps* formats = camera.formats.get();
  const asked_format asked{width, height, frame_rate_numerator, frame_rate_denominator};
  const auto at_size = [&](const GstStructure* s) { return asked.size(s); };
  const auto at_size_and_rate = [&](const GstStructure* s) { return asked.size_and_rate(s); };
  camera_flags flags;
  // Size and rate must fit in the same structure: 1280x720 at 10/1 next to 640x480 at 30/1 does
  // not make 1280x720 at 30/1 possible.
  flags.raw_rate_ok = find_format(formats, raw_media, at_size_and_rate) != nullptr;
  flags.mjpeg_rate_ok = find_format(formats, jpeg_media, at_size_and_rate) != nullptr;
  flags.camera_mjpeg = find_format(formats, jpeg_media, [](const GstStructure*) { return true; }) != nullptr;
  // H.264 is matched by size alone, so a rate the camera does not list does not rule it out here;
  // pipewire_source_caps searches for it the same way.
  flags.camera_h264 = allow_native_h264 && find_format(formats, h264_media, at_size) != nullptr;
  return flags;
}

// Returns caps with one structure for the chosen path, fixing only what the matching format
// offers. `decode_jpeg` must not be null; it becomes true only where a raw path has to be fed from
// MJPEG.
owned_caps pipewire_source_caps(const pipewire_camera& camera, capture_path path, int width, int height,
                                int frame_rate_numerator, int frame_rate_denominator, bool* decode_jpeg) {
  *decode_jpeg = false;
  const GstCaps* formats = camera.formats.get();
  const asked_format asked{width, height, frame_rate_numerator, frame_rate_denominator};
  const auto at_size = [&](const GstStructure* s) { return asked.size(s); };
  const auto at_size_and_rate = [&](const GstStructure* s) { return asked.size_and_rate(s); };
  const auto any = [](const GstStructure*) { return true; };

  const char* media = raw_media;
  const GstStructure* chosen = nullptr;
  switch (path) {
    case capture_path::camera_h264:
      media = h264_media;
      chosen = find_format(formats, media, at_size);
      break;
    case capture_path::encodebin_mjpeg_rate:
    case capture_path::theora_mjpeg_rate:
      media = jpeg_media;
      chosen = find_format(formats, media, at_size_and_rate);
      break;
    default: {
      // Raw pictures: the node's raw format that fits best, else its MJPEG decoded.
      const auto best = [&](const char* wanted) {
        const GstStructure* found = find_format(formats, wanted, at_size_and_rate);
        if (found == nullptr) found = find_format(formats, wanted, at_size);
        return found != nullptr ? found : find_format(formats, wanted, any);
      };
      chosen = best(raw_media);
      if (chosen == nullptr && (chosen = best(jpeg_media)) != nullptr) {
        media = jpeg_media;
        *decode_jpeg = true;
      }
      break;
    }
  }
  owned_caps caps{gst_caps_new_empty_simple(media)};
  GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  // These two fields are set even when no format matched, so the H.264 stream has one fixed shape
  // either way.
  if (media == h264_media)
    gst_structure_set(s, "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "au", nullptr);
  // With no match the caps still name the media type, and the rest is left to negotiation.
  if (chosen == nullptr) return caps;
  if (media == raw_media) {
    const std::string format = format_of(chosen);
    if (!format.empty()) gst_structure_set(s, "format", G_TYPE_STRING, format.c_str(), nullptr);
  }
  // A size the chosen format cannot give is left out, since fixing it would make the caps
  // impossible for the node to meet.
  if (at_size(chosen)) gst_structure_set(s, "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr);
  // The test includes the size, so a rate is never fixed without a width and height beside it.
  if (at_size_and_rate(chosen))
    gst_structure_set(s, "framerate", GST_TYPE_FRACTION, frame_rate_numerator, frame_rate_denominator, nullptr);
  return caps;
}

}  // namespace camtap
