// SPDX-License-Identifier: MIT
// The controls the camera offers: an H.264 encoder's when it lists an H264 format, a
// webcam's user and camera controls when FAKE_V4L2_WEBCAM_CONTROLS asks for them; and
// the control events a V4L2 driver sends for them. The device keeps the values; this
// is the table and each open file's event queue.
#pragma once

#include "config.h"

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace fakecam {

struct ControlInfo {
  uint32_t id;
  const char* name;        // as QUERYCTRL reports it
  const char* trace_name;  // as v4l2-ctl spells it, for the trace
  uint32_t type;
  int32_t minimum, maximum, step, default_value;
  uint32_t flags;
  // A menu's item names by value, null for a value the menu skips; null otherwise.
  const char* const* menu = nullptr;
  // The automatic control that makes this one inactive while it holds `auto_on`
  // (white balance, exposure, focus); 0 for none.
  uint32_t automatic = 0;
  int32_t auto_on = 0;
  bool auto_is_not = false;  // inactive while the automatic control holds any other value
};

// VIDEO_BITRATE after plugging in, in bits a second.
inline constexpr int32_t bitrate_default = 2000000;

// The controls offered with these settings, by increasing id (the class control
// first): none without an H264 format or when FAKE_V4L2_CAPS took both away.
std::vector<const ControlInfo*> offered_controls(const Config& config);

// Whether `value` is one of a menu control's items (any value of another control).
bool menu_has(const ControlInfo& control, int32_t value);

// What VIDIOC_QUERY_EXT_CTRL reports for a control, with `flags` as they stand now.
void fill_query(const ControlInfo& control, uint32_t flags, v4l2_query_ext_ctrl* query);

// Control events of one open file: its subscriptions and the events waiting for it.
// As in the kernel, a control has at most one event waiting: a newer one takes its
// place at the back, keeping the changes of both.
class ControlEvents {
 public:
  ControlEvents();  // check ready(): the descriptor may not have been made
  ~ControlEvents();
  ControlEvents(const ControlEvents&) = delete;
  ControlEvents& operator=(const ControlEvents&) = delete;

  bool ready() const { return fd_ >= 0; }
  // An eventfd, readable exactly while an event waits: what POLLPRI waits on.
  int fd() const { return fd_; }

  // Flags of the subscription to control `id`, or nothing.
  const uint32_t* subscription(uint32_t id) const;
  void subscribe(uint32_t id, uint32_t flags);
  void unsubscribe(uint32_t id);  // drops its waiting event too
  void unsubscribe_all();
  void queue(const ControlInfo& control, int32_t value, uint32_t flags, uint32_t changes);
  bool dequeue(v4l2_event* event);
  // Readable for ever: the device is gone, and a wait for events must end.
  void hang_up();

 private:
  struct Subscription {
    uint32_t id, flags;
  };
  void update_fd();

  int fd_ = -1;
  bool signalled_ = false;
  uint32_t sequence_ = 0;
  std::vector<Subscription> subscriptions_;
  std::deque<v4l2_event> waiting_;
};

}  // namespace fakecam
