// SPDX-License-Identifier: MIT
#include <linux/videodev2.h>
#include <spa/param/param.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <cstring>
#include <iterator>

#include "camtap/pipewire.h"

namespace camtap {

namespace {

// PipeWire's V4L2 source gives these eight controls PipeWire's own property ids, and
// every other one SPA_PROP_START_CUSTOM plus its V4L2 id.
struct named_property {
  std::uint32_t property;
  std::uint32_t control;
};
constexpr named_property named_properties[] = {
    {SPA_PROP_brightness, V4L2_CID_BRIGHTNESS}, {SPA_PROP_contrast, V4L2_CID_CONTRAST},
    {SPA_PROP_saturation, V4L2_CID_SATURATION}, {SPA_PROP_hue, V4L2_CID_HUE},
    {SPA_PROP_gamma, V4L2_CID_GAMMA},           {SPA_PROP_exposure, V4L2_CID_EXPOSURE},
    {SPA_PROP_gain, V4L2_CID_GAIN},             {SPA_PROP_sharpness, V4L2_CID_SHARPNESS},
};

// Undoes that numbering. The table goes first because a named property lies below
// SPA_PROP_START_CUSTOM and would otherwise come back as PipeWire's id: SPA_PROP_gain gives
// V4L2_CID_GAIN, and SPA_PROP_START_CUSTOM + n gives n. A property that is neither is returned
// unchanged.
std::uint32_t control_id_of_property(std::uint32_t property) {
  for (const named_property& named : named_properties)
    if (named.property == property) return named.control;
  return property >= SPA_PROP_START_CUSTOM ? property - SPA_PROP_START_CUSTOM : property;
}

// A camera's control, as against the node's own properties (its device path and such).
bool is_control_property(std::uint32_t property) {
  // Both bounds are exclusive, since the START values only mark where a block begins. The block
  // from SPA_PROP_START_Other up to SPA_PROP_START_CUSTOM is refused.
  return property >= SPA_PROP_START_CUSTOM || (property > SPA_PROP_START_Video && property < SPA_PROP_START_Other);
}

// The result points into the object itself, so it is valid only as long as the object is. Null
// means the object has no such key.
const spa_pod* value_of(const spa_pod* object, std::uint32_t key) {
  const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
  return prop != nullptr ? &prop->value : nullptr;
}

// A menu's items: the labels' (value, name) pairs.
void read_labels(const spa_pod* labels, camera_control* control) {
  if (labels == nullptr || !spa_pod_is_struct(labels)) return;
  std::int64_t index = 0;
  // Set while a number waits for its name: the items 0, "Off", 1, "On" give (0, "Off") and (1,
  // "On"). A string with no number before it is skipped, as is a second number before the name.
  bool have_index = false;
  const void* body = SPA_POD_BODY_CONST(labels);
  const uint32_t size = SPA_POD_BODY_SIZE(labels);
  // The inside check stops the walk at an item whose header or body would run past the struct's
  // end.
  for (auto* item = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, item);
       item = static_cast<const spa_pod*>(spa_pod_next(item))) {
    int32_t number = 0;
    const char* name = nullptr;
    if (!have_index && spa_pod_get_int(item, &number) == 0) {
      index = number;
      have_index = true;
    } else if (have_index && spa_pod_get_string(item, &name) == 0) {
      control->menu.emplace_back(index, name);
      have_index = false;
    }
  }
}

// The kind, range and default from the property's type: a number or a choice of them.
bool read_type(const spa_pod* type, camera_control* control) {
  uint32_t count = 0, choice = 0;
  // A plain value comes back as one value; a choice comes back as its array of values, with the
  // kind of choice in `choice`.
  const spa_pod* values = spa_pod_get_values(type, &count, &choice);
  // The count is checked before numbers[0] is read. Int and Bool bodies are both 32 bits wide, so
  // one int32_t pointer serves for either.
  if (count == 0 || (values->type != SPA_TYPE_Int && values->type != SPA_TYPE_Bool)) return false;
  const auto* numbers = static_cast<const int32_t*>(SPA_POD_BODY_CONST(values));
  // A choice puts its default first and its limits or alternatives after it.
  control->default_value = numbers[0];
  control->value = numbers[0];
  control->step = 1;
  if (values->type == SPA_TYPE_Bool) {
    control->type = "bool";
    control->maximum = 1;
    return true;
  }
  control->type = "int";
  control->minimum = control->maximum = numbers[0];
  // The order is default, minimum, maximum, then the step for a Step choice: a Range of 128, 0,
  // 255 gives default 128 and limits 0 to 255, with the step left at 1.
  if ((choice == SPA_CHOICE_Range || choice == SPA_CHOICE_Step) && count >= 3) {
    control->minimum = numbers[1];
    control->maximum = numbers[2];
    if (choice == SPA_CHOICE_Step && count >= 4) control->step = numbers[3];
  } else if (choice == SPA_CHOICE_Enum) {
    control->type = "menu";
    // Starts at 1 because entry 0 is the default, which the alternatives repeat. The digits serve
    // as names until labels replace them.
    for (uint32_t i = 1; i < count; ++i) control->menu.emplace_back(numbers[i], std::to_string(numbers[i]));
  }
  return true;
}

}  // namespace

// Gives nothing when the object does not parse or has no id, when the property is no control, or
// when the name is empty or the type unreadable. Name and description are optional to the parser,
// and the description wins when both are there.
std::optional<pipewire_control> pipewire_control_of(const spa_pod* prop_info) {
  uint32_t property = 0;
  const char* name = nullptr;
  const char* description = nullptr;
  if (prop_info == nullptr ||
      spa_pod_parse_object(prop_info, SPA_TYPE_OBJECT_PropInfo, nullptr, SPA_PROP_INFO_id, SPA_POD_Id(&property),
                           SPA_PROP_INFO_name, SPA_POD_OPT_String(&name), SPA_PROP_INFO_description,
                           SPA_POD_OPT_String(&description)) < 0 ||
      !is_control_property(property))
    return std::nullopt;
  // Taken as they are: the parser would give a choice's default alone.
  const spa_pod* type = value_of(prop_info, SPA_PROP_INFO_type);
  const spa_pod* labels = value_of(prop_info, SPA_PROP_INFO_labels);
  if (type == nullptr) return std::nullopt;
  pipewire_control found;
  found.property = property;
  camera_control& control = found.control;
  // The V4L2 source's description is the driver's name of the control.
  control.name = control_name_of(description != nullptr ? description : name != nullptr ? name : "");
  if (control.name.empty() || !read_type(type, &control)) return std::nullopt;  // a float: no value of ours
  control.id = control_id_of_property(property);
  if (labels != nullptr) {
    // read_type may have filled the menu with digits; without the clear, each item would be listed
    // twice.
    control.menu.clear();
    read_labels(labels, &control);
    if (!control.menu.empty()) {
      control.type = "menu";
      // The limits are the first and last items' values, so this relies on labels in ascending
      // order.
      control.minimum = control.menu.front().first;
      control.maximum = control.menu.back().first;
    }
  }
  // Until the node reports a value, the default stands in for it.
  control.unread = true;
  return found;
}

// Overwrites the value of each control whose property appears in the Props object and marks it
// read. Controls it does not mention keep their value and their unread mark; values neither Int
// nor Bool are passed over.
void take_pipewire_values(const spa_pod* props, std::vector<pipewire_control>& controls) {
  if (props == nullptr || !spa_pod_is_object_type(props, SPA_TYPE_OBJECT_Props)) return;
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(props), prop) {
    int32_t number = 0;
    bool truth = false;
    std::int64_t value = 0;
    if (spa_pod_get_int(&prop->value, &number) == 0) {
      value = number;
    } else if (spa_pod_get_bool(&prop->value, &truth) == 0) {
      value = truth ? 1 : 0;
    } else {
      continue;
    }
    for (pipewire_control& c : controls)
      if (c.property == prop->key) {
        c.control.value = value;
        c.control.unread = false;
      }
  }
}

// Collects parameters in whatever order they arrive, as controls() joins them later. Each usable
// PropInfo adds a control, while a new Props replaces the one before.
void pipewire_control_listing::take(std::uint32_t param_id, const spa_pod* param) {
  if (param == nullptr) return;
  if (param_id == SPA_PARAM_PropInfo) {
    if (auto control = pipewire_control_of(param)) controls_.push_back(std::move(*control));
  } else if (param_id == SPA_PARAM_Props) {
    const auto* bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(param));
    // SPA_POD_SIZE counts the header as well as the body, so the copy is a complete pod and does
    // not need `param` after the call.
    props_.assign(bytes, bytes + SPA_POD_SIZE(param));
  }
}

// Later sources win: the default, then the value in `set`, then the node's own report. With
// default 128, 140 in `set` and 150 in Props, the result is 150. A value from `set` alone leaves
// the control unread. The work is done on a copy, so the stored defaults survive for the next
// call.
std::vector<pipewire_control> pipewire_control_listing::controls(const std::map<std::uint32_t, std::int32_t>& set) const {
  std::vector<pipewire_control> listed = controls_;
  for (pipewire_control& c : listed)
    if (const auto value = set.find(c.property); value != set.end()) c.control.value = value->second;
  if (!props_.empty()) take_pipewire_values(reinterpret_cast<const spa_pod*>(props_.data()), listed);
  return listed;
}

// The pod is built in the builder's buffer, which must outlive its use; the result is null if that
// buffer was too small.
spa_pod* pipewire_control_setting(spa_pod_builder* builder, const pipewire_control& control, std::int32_t value) {
  spa_pod_frame frame{};
  spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  // Writes the key and flags only; the value has to follow directly.
  spa_pod_builder_prop(builder, control.property, 0);
  // The source reads a switch's value as the type its PropInfo gave.
  if (control.control.type == "bool")
    spa_pod_builder_bool(builder, value != 0);
  else
    spa_pod_builder_int(builder, value);
  return static_cast<spa_pod*>(spa_pod_builder_pop(builder, &frame));
}

}  // namespace camtap
