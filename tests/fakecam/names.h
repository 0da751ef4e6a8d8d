// SPDX-License-Identifier: MIT
// The names udev gives a camera beside its node: a stable link in /dev/v4l/by-id
// that points at the node, whatever number the node got. Pure, so tested directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fakecam {

inline constexpr std::string_view v4l_dir = "/dev/v4l";
inline constexpr std::string_view by_id_dir = "/dev/v4l/by-id";

// The link's name in by_id_dir for the device at `index` in FAKE_V4L2_DEVICE's list,
// as udev's 60-persistent-v4l rule names a USB camera's capture node:
// usb-VENDOR_MODEL_SERIAL-video-index0, the serial being the index.
std::string by_id_name(size_t index);
// The index behind a full by-id path, or nothing.
std::optional<size_t> by_id_index(std::string_view path);
// What the link holds for a node: ../../videoN for a node in /dev, as udev writes
// it; the node's own path for one anywhere else.
std::string link_target(std::string_view node);

enum class Directory { none, v4l, by_id };
// Which of the emulated directories `path` is, with or without a trailing '/'.
Directory directory_of(std::string_view path);

}  // namespace fakecam
