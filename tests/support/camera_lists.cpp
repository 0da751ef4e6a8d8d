// SPDX-License-Identifier: MIT
#include "camera_lists.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config.h"

namespace test {

using camtap::camera_offers;

namespace {

// Turns camera format lists, written in the emulated camera's grammar, into the offers that
// camtap's source choice works on. camera() takes such a list or a name; it looks a name up in the
// table that listed_cameras() reads afresh on each call. Either way the text goes to offers_of(),
// which parses it and converts formats, sizes and intervals in turn. A list that does not parse,
// or a name the table lacks, records a test failure and yields empty offers.
camtap::fraction fraction_of(fakecam::Fraction f) { return {f.num, f.den}; }

std::vector<camtap::interval_offer> intervals_of(const fakecam::IntervalSet& set) {
  std::vector<camtap::interval_offer> out;
  if (set.kind == fakecam::IntervalSet::Kind::discrete) {
    // A discrete interval is its own minimum and maximum: 1/30 gives 1/30 twice and a default
    // step.
    for (fakecam::Fraction f : set.discrete) out.push_back({camtap::offer_type::discrete, fraction_of(f), fraction_of(f), {}});
    return out;
  }
  const auto type = set.kind == fakecam::IntervalSet::Kind::continuous ? camtap::offer_type::continuous
                                                                       : camtap::offer_type::stepwise;
  out.push_back({type, fraction_of(set.min), fraction_of(set.max), fraction_of(set.step)});
  return out;
}

}  // namespace

camera_offers offers_of(const std::string& list) {
  std::string error;
  const auto formats = fakecam::parse_formats(list, &error);
  EXPECT_TRUE(formats) << list << ": " << error;
  camera_offers offers;
  if (!formats) return offers;
  for (const fakecam::PixelFormat& f : *formats) {
    camtap::format_offer format{f.fourcc, {}};
    for (const fakecam::FrameSize& s : f.sizes) {
      // A single size keeps the default type and fills only intervals; a range sets its type,
      // largest size and steps, and fills range_intervals instead.
      camtap::size_offer size;
      size.width = static_cast<int>(s.width);
      size.height = static_cast<int>(s.height);
      if (!s.stepwise) {
        size.intervals = intervals_of(s.intervals);
      } else {
        size.type = camtap::offer_type::stepwise;
        size.max_width = static_cast<int>(s.max_width);
        size.max_height = static_cast<int>(s.max_height);
        size.step_width = static_cast<int>(s.step_width);
        size.step_height = static_cast<int>(s.step_height);
        size.range_intervals.push_back({size.max_width, size.max_height, intervals_of(s.intervals)});
      }
      format.sizes.push_back(size);
    }
    offers.formats.push_back(format);
  }
  return offers;
}

std::vector<listed_camera> listed_cameras() {
  std::vector<listed_camera> cameras;
  std::ifstream in(FAKECAM_CAMERAS);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream cells_in(line);
    for (std::string cell; std::getline(cells_in, cell, '\t');) cells.push_back(cell);
    // The name is the first cell and the node lists are the fourth. getline yields no cell after a
    // trailing tab, so a row whose fourth and last cell is empty is skipped too.
    if (cells.size() < 4) continue;
    listed_camera c{cells[0], {}};
    std::stringstream nodes_in(cells[3]);
    for (std::string list; std::getline(nodes_in, list, '|');) c.nodes.push_back(list);
    cameras.push_back(std::move(c));
  }
  return cameras;
}

camera_offers camera(const std::string& which) {
  if (which.find(':') != std::string::npos) return offers_of(which);
  const std::size_t hash = which.find('#');
  const std::string name = which.substr(0, hash);
  // Nodes count from 0: "NAME" alone is the first list, "NAME#2" the third.
  const std::size_t node = hash == std::string::npos ? 0 : std::stoul(which.substr(hash + 1));
  for (const listed_camera& c : listed_cameras())
    if (c.name == name && node < c.nodes.size()) return offers_of(c.nodes[node]);
  ADD_FAILURE() << "no camera " << which << " in " << FAKECAM_CAMERAS;
  return {};
}

}  // namespace test
