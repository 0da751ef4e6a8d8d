// SPDX-License-Identifier: MIT
#include "controls.h"

#include "real.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace fakecam {
namespace {

// Holds the fixed tables of controls, picks those a configuration offers, and keeps one open
// file's queue of control events. The offered list holds pointers into the static tables, so the
// device can keep them without owning anything; current values and flags come from the caller.
// Each change to the waiting queue ends in update_fd(), which keeps the eventfd's readability in
// step with it. The event class has no lock of its own: the ioctl and producer paths use it under
// the device's lock.
struct ControlRow {
  ControlInfo info;
  unsigned removed_by;  // the FAKE_V4L2_CAPS bit that takes it away; 0 for the class
};

constexpr uint32_t inactive = V4L2_CTRL_FLAG_INACTIVE;
// Carried by the three automatic controls, because a write to one can change the inactive flag of
// the manual control it governs.
constexpr uint32_t updates = V4L2_CTRL_FLAG_UPDATE;
// Indexed directly by control value, so a menu needs an entry, null or not, for each value up to
// its row's maximum: here four for 0 to 3, and the default 2 is "60 Hz".
const char* const power_line_items[] = {"Disabled", "50 Hz", "60 Hz", "Auto"};
// As uvcvideo offers it: only the modes a UVC camera has.
const char* const exposure_items[] = {nullptr, "Manual Mode", nullptr, "Aperture Priority Mode"};

// A webcam's controls, as uvcvideo names them, with a USB webcam's ranges, by class
// and increasing id; a class control heads each class.
const ControlInfo user_rows[] = {
    {V4L2_CID_USER_CLASS, "User Controls", "user_controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0,
     V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_BRIGHTNESS, "Brightness", "brightness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0},
    {V4L2_CID_CONTRAST, "Contrast", "contrast", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0},
    {V4L2_CID_SATURATION, "Saturation", "saturation", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance, Automatic", "white_balance_automatic", V4L2_CTRL_TYPE_BOOLEAN, 0,
     1, 1, 1, updates},
    {V4L2_CID_GAIN, "Gain", "gain", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 0, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, "Power Line Frequency", "power_line_frequency", V4L2_CTRL_TYPE_MENU, 0, 3, 1,
     2, 0, power_line_items},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature", "white_balance_temperature",
     V4L2_CTRL_TYPE_INTEGER, 2000, 6500, 1, 4000, 0, nullptr, V4L2_CID_AUTO_WHITE_BALANCE, 1},
    {V4L2_CID_SHARPNESS, "Sharpness", "sharpness", V4L2_CTRL_TYPE_INTEGER, 0, 255, 1, 128, 0},
};
// Exposure time uses the inverted test: it is inactive while auto exposure is anything but manual,
// so at the default of 3 it starts inactive. Focus may stand before its automatic control because
// that link is looked up by id, not by position.
const ControlInfo camera_rows[] = {
    {V4L2_CID_CAMERA_CLASS, "Camera Controls", "camera_controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0,
     V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", "auto_exposure", V4L2_CTRL_TYPE_MENU, 0, 3, 1, 3, updates,
     exposure_items},
    {V4L2_CID_EXPOSURE_ABSOLUTE, "Exposure Time, Absolute", "exposure_time_absolute", V4L2_CTRL_TYPE_INTEGER, 3,
     2047, 1, 250, 0, nullptr, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL, true},
    {V4L2_CID_PAN_ABSOLUTE, "Pan, Absolute", "pan_absolute", V4L2_CTRL_TYPE_INTEGER, -36000, 36000, 3600, 0, 0},
    {V4L2_CID_TILT_ABSOLUTE, "Tilt, Absolute", "tilt_absolute", V4L2_CTRL_TYPE_INTEGER, -36000, 36000, 3600, 0, 0},
    {V4L2_CID_FOCUS_ABSOLUTE, "Focus, Absolute", "focus_absolute", V4L2_CTRL_TYPE_INTEGER, 0, 250, 5, 0, 0, nullptr,
     V4L2_CID_FOCUS_AUTO, 1},
    {V4L2_CID_FOCUS_AUTO, "Focus, Automatic Continuous", "focus_automatic_continuous", V4L2_CTRL_TYPE_BOOLEAN, 0, 1,
     1, 1, updates},
    {V4L2_CID_ZOOM_ABSOLUTE, "Zoom, Absolute", "zoom_absolute", V4L2_CTRL_TYPE_INTEGER, 100, 500, 1, 100, 0},
};

// Names, types and flags as the kernel's control framework gives them; the bitrate
// range is a webcam encoder's.
const ControlRow rows[] = {
    {{V4L2_CID_CODEC_CLASS, "Codec Controls", "codec_controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0,
      V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
     0},
    {{V4L2_CID_MPEG_VIDEO_BITRATE, "Video Bitrate", "video_bitrate", V4L2_CTRL_TYPE_INTEGER, 64000, 20000000, 1,
      bitrate_default, 0},
     cap_bitrate},
    {{V4L2_CID_MPEG_VIDEO_FORCE_KEY_FRAME, "Force Key Frame", "force_key_frame", V4L2_CTRL_TYPE_BUTTON, 0, 0, 0, 0,
      V4L2_CTRL_FLAG_WRITE_ONLY | V4L2_CTRL_FLAG_EXECUTE_ON_WRITE},
     cap_keyframe},
};

// The encoder's, headed by their class control.
std::vector<const ControlInfo*> codec_controls(const Config& config) {
  std::vector<const ControlInfo*> offered;
  bool h264 = std::any_of(config.formats.begin(), config.formats.end(),
                          [](const PixelFormat& f) { return f.fourcc == V4L2_PIX_FMT_H264; });
  if (!h264) return offered;
  // The class row has removed_by 0 and is skipped here, to be put in front afterwards. With only
  // cap_bitrate removed the result is the class and the key frame button; with both bits removed
  // it stays empty.
  for (const auto& row : rows)
    if (row.removed_by != 0 && !(config.caps_removed & row.removed_by)) offered.push_back(&row.info);
  // A class control heads the controls of its class, and only when there are some.
  if (!offered.empty()) offered.insert(offered.begin(), &rows[0].info);
  return offered;
}

}  // namespace

// The order user, codec, camera follows the class ids upwards. NEXT_CTRL enumeration takes the
// first control with a greater id, so a list out of order would make it skip controls.
std::vector<const ControlInfo*> offered_controls(const Config& config) {
  std::vector<const ControlInfo*> offered;
  if (config.webcam_controls)
    for (const ControlInfo& control : user_rows) offered.push_back(&control);
  std::vector<const ControlInfo*> codec = codec_controls(config);
  offered.insert(offered.end(), codec.begin(), codec.end());
  if (config.webcam_controls)
    for (const ControlInfo& control : camera_rows) offered.push_back(&control);
  return offered;
}

bool menu_has(const ControlInfo& control, int32_t value) {
  if (control.menu == nullptr) return true;
  // The range test must come first, as it keeps the index inside the array. For auto exposure 1 is
  // an item, while 2 is in range but null and so refused.
  return value >= control.minimum && value <= control.maximum && control.menu[value] != nullptr;
}

void fill_query(const ControlInfo& control, uint32_t flags, v4l2_query_ext_ctrl* query) {
  // This wipes the caller's id as well, so the control has to be looked up before the call. The id
  // written back is the plain one, without NEXT flags, from which an enumeration can go on.
  std::memset(query, 0, sizeof *query);
  query->id = control.id;
  query->type = control.type;
  std::snprintf(query->name, sizeof query->name, "%s", control.name);
  query->minimum = control.minimum;
  query->maximum = control.maximum;
  query->step = static_cast<uint64_t>(control.step);
  query->default_value = control.default_value;
  query->flags = flags;
  query->elem_size = sizeof(int32_t);
  query->elems = 1;
}

// Starts at count 0, so not readable. Non-blocking, so no read or write of it can stall a caller
// that holds the device's lock.
ControlEvents::ControlEvents() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ControlEvents::~ControlEvents() {
  if (fd_ >= 0) real::close(fd_);
}

// A pointer rather than the flags, since a subscription with flags 0 is valid too. It points into
// the vector: use it before the next subscribe or unsubscribe.
const uint32_t* ControlEvents::subscription(uint32_t id) const {
  for (const auto& s : subscriptions_)
    if (s.id == id) return &s.flags;
  return nullptr;
}

void ControlEvents::subscribe(uint32_t id, uint32_t flags) {
  // A repeated subscription changes nothing; the first one's flags stay.
  if (subscription(id) == nullptr) subscriptions_.push_back(Subscription{id, flags});
}

void ControlEvents::unsubscribe(uint32_t id) {
  std::erase_if(subscriptions_, [id](const Subscription& s) { return s.id == id; });
  std::erase_if(waiting_, [id](const v4l2_event& e) { return e.id == id; });
  update_fd();
}

void ControlEvents::unsubscribe_all() {
  subscriptions_.clear();
  waiting_.clear();
  update_fd();
}

// Doesn't look at subscriptions; the callers decide who is told.
void ControlEvents::queue(const ControlInfo& control, int32_t value, uint32_t flags, uint32_t changes) {
  v4l2_event event{};
  event.type = V4L2_EVENT_CTRL;
  event.id = control.id;
  // Counts events queued, not delivered: when event 1 replaces a waiting event 0, the reader sees
  // only 1.
  event.sequence = sequence_++;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  event.timestamp = now;
  auto& ctrl = event.u.ctrl;
  ctrl.changes = changes;
  ctrl.type = control.type;
  ctrl.value = value;
  ctrl.flags = flags;
  ctrl.minimum = control.minimum;
  ctrl.maximum = control.maximum;
  ctrl.step = control.step;
  ctrl.default_value = control.default_value;
  auto older = std::find_if(waiting_.begin(), waiting_.end(), [&](const v4l2_event& e) { return e.id == control.id; });
  if (older != waiting_.end()) {
    // Merged before the erase, which ends the iterator's life. A waiting value change (1) followed
    // by a flags change (2) is delivered as 3, with the newer value and flags.
    ctrl.changes |= older->u.ctrl.changes;
    waiting_.erase(older);
  }
  waiting_.push_back(event);
  update_fd();
}

bool ControlEvents::dequeue(v4l2_event* event) {
  if (waiting_.empty()) return false;
  *event = waiting_.front();
  waiting_.pop_front();
  // Counted after the pop, so it is what remains: with three waiting, the first dequeue reports 2.
  event->pending = static_cast<uint32_t>(waiting_.size());
  update_fd();
  return true;
}

// Leaves signalled_ alone, so update_fd() doesn't know of this count, yet a later drain would take
// it too. The file must therefore be marked dead first: its ioctls then fail before reaching the
// queue, and no new events are sent to it.
void ControlEvents::hang_up() {
  uint64_t value = 1;
  ssize_t done = fd_ >= 0 ? ::write(fd_, &value, sizeof value) : 0;
  (void)done;
}

void ControlEvents::update_fd() {
  // Acts only when the queue turns empty or stops being so. Two events queued make one write; the
  // first dequeue does nothing and the second reads the counter back to 0.
  if (fd_ < 0 || signalled_ == !waiting_.empty()) return;
  uint64_t value = 1;
  ssize_t done = signalled_ ? real::read(fd_, &value, sizeof value) : ::write(fd_, &value, sizeof value);
  (void)done;
  signalled_ = !waiting_.empty();
}

}  // namespace fakecam
