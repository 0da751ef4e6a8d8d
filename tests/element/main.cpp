// SPDX-License-Identifier: MIT
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "base/diag.h"

// Readies GoogleTest, GStreamer and the debug category, then runs the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  init_debug_category();
  return RUN_ALL_TESTS();
}
