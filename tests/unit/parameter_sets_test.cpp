// SPDX-License-Identifier: MIT
// The camera's own H.264: parameter sets kept from the units that carry them and put back
// in front of an IDR that comes without.
#include <gtest/gtest.h>

#include <vector>

#include "camera/camera.h"

namespace {

using bytes = std::vector<guint8>;

bytes cat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const bytes aud{0, 0, 0, 1, 0x09, 0xf0};
const bytes sps{0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0xaa};
const bytes pps{0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
const bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
const bytes slice{0, 0, 0, 1, 0x41, 0x9a, 0x02};

TEST(ParameterSets, KeptFromOneUnitAndPutBeforeTheNextIdrThatLacksThem) {
  const struct {
    const char* name;
    bytes unit;
    bool idr;
    bytes kept_before;
    bytes out;         // empty: the unit stays as it is
    bytes kept_after;
  } cases[] = {
      {"a unit with both is kept from", cat({aud, sps, pps, idr}), true, {}, {}, cat({sps, pps})},
      {"an IDR without them gets them after its delimiter", cat({aud, idr}), true, cat({sps, pps}),
       cat({aud, sps, pps, idr}), cat({sps, pps})},
      {"an IDR without a delimiter gets them first", idr, true, cat({sps, pps}), cat({sps, pps, idr}),
       cat({sps, pps})},
      {"a P slice stays as it is", cat({aud, slice}), false, cat({sps, pps}), {}, cat({sps, pps})},
      {"nothing to put back before the camera sent any", idr, true, {}, {}, {}},
      {"one set alone is not kept, and the kept ones go in", cat({sps, idr}), true, cat({sps, pps}),
       cat({sps, pps, sps, idr}), cat({sps, pps})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes kept = c.kept_before;
    EXPECT_EQ(with_parameter_sets(c.unit.data(), c.unit.size(), c.idr, &kept), c.out);
    EXPECT_EQ(kept, c.kept_after);
  }
}

}  // namespace
