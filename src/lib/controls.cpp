// SPDX-License-Identifier: MIT
#include "camtap/camera.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace camtap {

namespace {

// As v4l2-ctl names the types.
const char* type_name(std::uint32_t type) {
  switch (type) {
    case V4L2_CTRL_TYPE_INTEGER:
      return "int";
    case V4L2_CTRL_TYPE_BOOLEAN:
      return "bool";
    case V4L2_CTRL_TYPE_MENU:
      return "menu";
    case V4L2_CTRL_TYPE_INTEGER_MENU:
      return "intmenu";
    case V4L2_CTRL_TYPE_BUTTON:
      return "button";
    case V4L2_CTRL_TYPE_INTEGER64:
      return "int64";
    case V4L2_CTRL_TYPE_BITMASK:
      return "bitmask";
    default:
      return nullptr;  // a class heading, a string, a compound control: nothing to set
  }
}

// Goes by the strings type_name returns, so a renamed menu type there has to be renamed here too.
bool has_menu(const camera_control& c) { return c.type == "menu" || c.type == "intmenu"; }

// Asks for each index from minimum to maximum in turn and keeps the index beside the name. Indices
// may have gaps, so an item's position in `menu` is not its index: with items 1 and 3 only,
// position 1 holds index 3.
void read_menu(int fd, const v4l2_query_ext_ctrl& query, camera_control* control) {
  for (std::int64_t index = query.minimum; index <= query.maximum; ++index) {
    v4l2_querymenu item{};
    item.id = query.id;
    item.index = static_cast<std::uint32_t>(index);
    if (xioctl(fd, VIDIOC_QUERYMENU, &item) != 0) continue;  // an item the menu skips
    std::string name;
    // The value and the name share one union in v4l2_querymenu, so the control's type decides
    // which of them may be read. strnlen stops at the array's end where no terminator comes first.
    if (query.type == V4L2_CTRL_TYPE_INTEGER_MENU)
      name = std::to_string(item.value);
    else
      name.assign(reinterpret_cast<const char*>(item.name), strnlen(reinterpret_cast<const char*>(item.name), sizeof item.name));
    control->menu.emplace_back(index, std::move(name));
  }
}

// Gives 0 for a control that has nothing to read, and the driver's default where the read fails,
// so one unreadable control does not end the listing.
std::int64_t current_value(int fd, const v4l2_query_ext_ctrl& query) {
  if ((query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) != 0 || query.type == V4L2_CTRL_TYPE_BUTTON) return 0;
  v4l2_ext_control one{};
  one.id = query.id;
  v4l2_ext_controls request{};
  request.which = V4L2_CTRL_WHICH_CUR_VAL;
  request.count = 1;
  request.controls = &one;
  if (xioctl(fd, VIDIOC_G_EXT_CTRLS, &request) != 0) return query.default_value;
  // The two fields overlap in a union; a 64-bit control read through `value` would lose its upper
  // half.
  return query.type == V4L2_CTRL_TYPE_INTEGER64 ? one.value64 : one.value;
}

std::string menu_item_name(const camera_control& c, std::int64_t index) {
  for (const auto& [i, name] : c.menu)
    if (i == index) return name;
  return {};
}

}  // namespace

// Walks the driver's controls by id: with the NEXT_CTRL flag set, the driver answers with the
// first control above the given id and writes that control's id into the query. The walk ends at
// the first query that fails, so a device without controls gives an empty list.
std::vector<camera_control> query_controls(int fd) {
  std::vector<camera_control> controls;
  v4l2_query_ext_ctrl query{};
  query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
  while (xioctl(fd, VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
    const char* type = type_name(query.type);
    if (type != nullptr && (query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_HAS_PAYLOAD)) == 0) {
      camera_control c;
      c.name = control_name_of(std::string_view(query.name, strnlen(query.name, sizeof query.name)));
      c.id = query.id;
      c.type = type;
      c.minimum = query.minimum;
      c.maximum = query.maximum;
      c.step = static_cast<std::int64_t>(query.step);
      c.default_value = query.default_value;
      c.value = current_value(fd, query);
      c.inactive = (query.flags & V4L2_CTRL_FLAG_INACTIVE) != 0;
      c.read_only = (query.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0;
      // Comes after the type is set, since has_menu reads it.
      if (has_menu(c)) read_menu(fd, query, &c);
      controls.push_back(std::move(c));
    }
    // The answer replaced the id and with it the flag. Without setting it again the next query
    // would return the same control for ever. Skipped controls pass here too.
    query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
  }
  return controls;
}

// The pointer goes into the caller's vector, and holds only as long as that vector lives and is
// not changed.
const camera_control* control_named(const std::vector<camera_control>& controls, std::string_view name) {
  for (const camera_control& c : controls)
    if (c.name == name) return &c;
  return nullptr;
}

const camera_control* control_with_id(const std::vector<camera_control>& controls, std::uint32_t id) {
  for (const camera_control& c : controls)
    if (c.id == id) return &c;
  return nullptr;
}

// An empty text means the value may be set. For a range of 0 to 255 in steps of 1, 300 gives "NAME
// takes 0 to 255, not 300".
std::string control_value_problem(const camera_control& c, std::int64_t value) {
  const std::string not_given = ", not " + std::to_string(value);
  if (c.read_only) return c.name + " is read-only";
  if (c.type == "button") return {};
  if (has_menu(c)) {
    // The lookup goes by the items read, not by minimum and maximum, so an index the menu skips is
    // refused even inside the range.
    if (!menu_item_name(c, value).empty()) return {};
    std::string items;
    for (const auto& [index, name] : c.menu) items += (items.empty() ? "" : ", ") + std::to_string(index) + " (" + name + ")";
    return c.name + " takes " + items + not_given;
  }
  if (value >= c.minimum && value <= c.maximum) return {};  // the driver rounds to its step
  std::string range = c.name + " takes " + std::to_string(c.minimum) + " to " + std::to_string(c.maximum);
  if (c.step > 1) range += " in steps of " + std::to_string(c.step);
  return range + not_given;
}

// Returns 0 or the errno of the failed call.
int set_control(int fd, std::uint32_t id, std::int32_t value) {
  v4l2_control control{id, value};
  return xioctl(fd, VIDIOC_S_CTRL, &control) == -1 ? errno : 0;
}

std::string controls_listing(const std::vector<camera_control>& controls) {
  std::string text;
  for (const camera_control& c : controls) {
    char head[160];
    // The widths only pad: a longer name pushes the columns right, and snprintf cuts the head at
    // the buffer's size.
    std::snprintf(head, sizeof head, "%31s 0x%08x %-9s: ", c.name.c_str(), static_cast<unsigned>(c.id),
                  ("(" + c.type + ")").c_str());
    text += head;
    if (c.type == "button") {
      text += "value=0";
    } else if (c.type == "bool") {
      text += "default=" + std::to_string(c.default_value) + " value=" + std::to_string(c.value);
    } else {
      text += "min=" + std::to_string(c.minimum) + " max=" + std::to_string(c.maximum);
      if (!has_menu(c)) text += " step=" + std::to_string(c.step);
      text += " default=" + std::to_string(c.default_value) + " value=" + std::to_string(c.value);
      if (has_menu(c)) text += " (" + menu_item_name(c, c.value) + ")";
    }
    if (const std::string flags = control_flags(c, ", "); !flags.empty()) text += " flags=" + flags;
    text += "\n";
    for (const auto& [index, name] : c.menu) text += "\t\t\t\t" + std::to_string(index) + ": " + name + "\n";
  }
  return text;
}

std::string control_names(const std::vector<camera_control>& controls) {
  std::string names;
  for (const camera_control& c : controls) names += (names.empty() ? "" : ", ") + c.name;
  return names.empty() ? "none" : names;
}

// Only these three words are known; any other text, "50Hz" included, gives nothing.
std::optional<int> power_line_index(std::string_view word) {
  if (word == "50") return V4L2_CID_POWER_LINE_FREQUENCY_50HZ;
  if (word == "60") return V4L2_CID_POWER_LINE_FREQUENCY_60HZ;
  if (word == "auto") return V4L2_CID_POWER_LINE_FREQUENCY_AUTO;
  return std::nullopt;
}

// Splits at the first equals sign, so "a=b=c" gives "a" and "b=c". An empty name is refused, but
// "a=" passes with an empty value.
std::optional<control_setting> parse_control_setting(std::string_view text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) return std::nullopt;
  return control_setting{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// A number wins over a menu name: "100" is index 100 even where an item is called "100". Text that
// is a number only in part, or too large for 64 bits, is looked up among the names. The range is
// not checked here; control_value_problem does that.
std::optional<std::int64_t> control_setting_value(const camera_control& control, std::string_view value) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!value.empty() && error == std::errc() && end == value.data() + value.size()) return number;
  for (const auto& [index, name] : control.menu)
    if (name == value) return index;
  return std::nullopt;
}

}  // namespace camtap
