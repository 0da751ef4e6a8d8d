// SPDX-License-Identifier: MIT
// The format lists of real cameras (tests/fakecam/cameras.tsv), and any list in the
// emulated camera's grammar, as camtap's road decision reads them from that camera.
#pragma once

#include <string>
#include <vector>

#include "camtap/source_choice.h"

namespace test {

// A list in the emulated camera's grammar, as read_camera_offers would read it from that
// camera: a range's one list of intervals holds at every size, so it stands at the
// range's largest.
camtap::camera_offers offers_of(const std::string& list);

// One camera of cameras.tsv: its name, and the list of each of its nodes.
struct listed_camera {
  std::string name;
  std::vector<std::string> nodes;
};
std::vector<listed_camera> listed_cameras();

// "NAME" or "NAME#NODE" from cameras.tsv, or a list in the grammar itself.
camtap::camera_offers camera(const std::string& which);

}  // namespace test
