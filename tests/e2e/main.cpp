// SPDX-License-Identifier: MIT
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "support.h"

int main(int argc, char** argv) {
  // First: it changes the environment the children inherit, before any thread starts.
  ::testing::AddGlobalTestEnvironment(new test::sanitizer_reports);
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
